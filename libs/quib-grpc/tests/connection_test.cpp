// Connections made from the handle: the cached pool reused without traffic, a channel that
// connects lazily, and Any payload types fetched by reflection into the call's own pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quib/codec/json.hpp"
#include "quib/grpc/handle.hpp"
#include "support/grpc_test_server.hpp"

namespace quib::grpc {
namespace {

using codec::Json;
using test_support::LogCapture;
using test_support::TestServer;
using test_support::test_protoc;

constexpr std::string_view kWithOrder =
    R"({"text": "hi", "extra": {"@type": "type.googleapis.com/quib.extra.Order", "id": "o-1", "total": "12"}})";

PoolRequest call_request(std::string uri) {
  return PoolRequest{"gr_1", std::move(uri), {}, {}, 67108864, true, std::nullopt};
}

TEST(Connection, ACachedPoolIsReusedAndTheChannelFailsOnlyOnUse) {
  GrpcHandle handle(test_protoc());
  std::string url;
  {
    TestServer server;
    url = server.url();
    // Nothing cached yet: the cache alone cannot connect, and does not try to build.
    EXPECT_FALSE(handle.connect_cached(call_request(url)));
    EXPECT_FALSE(handle.get_pool("gr_1", url, {}));
    ASSERT_TRUE(handle.reflect(call_request(url)));
  }
  // The server is gone: connect needs no traffic, from the cache alone too; the first use fails.
  auto cached = handle.connect_cached(call_request(url));
  ASSERT_TRUE(cached);
  ASSERT_TRUE(*cached) << cached->error().message();
  EXPECT_TRUE((*cached)->use_reflection());
  auto connection = handle.connect(call_request(url));
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_TRUE(connection->use_reflection());
  EXPECT_EQ(connection->max_message_size(), 67108864u);
  auto used = connection->fetch_descriptor_for_type(kWithOrder, {});
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(),
            "GRPC error: Error sending reflection request for @type \"quib.extra.Order\": "
            "GenericError(\"Failed to connect to endpoint\")");
}

TEST(Connection, AnyTypesOfARequestAreFetchedOnceIntoTheCallsOwnPool) {
  TestServer server;
  GrpcHandle handle(test_protoc());
  auto connection = handle.connect(call_request(server.url()));
  ASSERT_TRUE(connection) << connection.error().message();

  auto before = connection->encode_message("quib.test.EchoRequest", kWithOrder, JsonInput::Whole);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().message().find("quib.extra.Order"), std::string::npos) << before.error().message();

  LogCapture reflection_log("quib_grpc::reflection");
  ASSERT_TRUE(connection->fetch_descriptor_for_type(kWithOrder, {}));
  ASSERT_TRUE(connection->fetch_descriptor_for_type(kWithOrder, {}));
  EXPECT_EQ(reflection_log.count("Adding file descriptor for quib.extra.Order from reflection"), 1) << reflection_log.text();
  auto bytes = connection->encode_message("quib.test.EchoRequest", kWithOrder, JsonInput::Whole);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The cache never sees what a call fetched.
  EXPECT_FALSE(handle.get_pool("gr_1", server.url(), {})->has_message("quib.extra.Order"));

  // A received message on a fresh connection: its Any type is fetched before it is written.
  auto fresh = handle.connect(call_request(server.url()));
  ASSERT_TRUE(fresh);
  auto text = fresh->message_to_json("quib.test.EchoRequest", *bytes, {});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(Json::parse(*text).at("extra"),
            Json::parse(R"({"@type": "type.googleapis.com/quib.extra.Order", "id": "o-1", "total": 12})"));
  EXPECT_EQ(reflection_log.count("Adding response file descriptor for quib.extra.Order from reflection"), 1);

  // Names without "/" or text that is not JSON ask for nothing.
  EXPECT_TRUE(fresh->fetch_descriptor_for_type(R"({"extra": {"@type": "quib.extra.Order"}})", {}));
  EXPECT_TRUE(fresh->fetch_descriptor_for_type("not json", {}));
  EXPECT_EQ(reflection_log.count("Adding file descriptor"), 1);
}

TEST(Connection, ReadersOfTheCallsPoolRunWhileFetchedFilesAreAdded) {
  TestServer server;
  GrpcHandle handle(test_protoc());
  auto source = handle.connect(call_request(server.url()));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->fetch_descriptor_for_type(kWithOrder, {}));
  auto bytes = source->encode_message("quib.test.EchoRequest", kWithOrder, JsonInput::Whole);
  ASSERT_TRUE(bytes);

  // One thread writes a received message (fetching its Any type) while others encode and look up.
  auto connection = handle.connect(call_request(server.url()));
  ASSERT_TRUE(connection);
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (!connection->encode_message("quib.test.EchoRequest", R"({"text": "x"})", JsonInput::Whole)) ++failures;
        if (!connection->method("quib.test.Echo", "Say")) ++failures;
      }
    });
  }
  auto text = connection->message_to_json("quib.test.EchoRequest", *bytes, {});
  done = true;
  for (auto& reader : readers) reader.join();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(failures, 0);
}

TEST(Connection, WithoutReflectionAnUnknownAnyFailsTheWriter) {
  TestServer server;
  GrpcHandle handle(test_protoc());
  auto with_reflection = handle.connect(call_request(server.url()));
  ASSERT_TRUE(with_reflection);
  ASSERT_TRUE(with_reflection->fetch_descriptor_for_type(kWithOrder, {}));
  auto bytes = with_reflection->encode_message("quib.test.EchoRequest", kWithOrder, JsonInput::Whole);
  ASSERT_TRUE(bytes);

  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "proto");
  std::filesystem::copy_file(std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto",
                             dir.path() / "proto/echo.proto");
  PoolRequest compiled{"gr_2", server.url(), {dir.path() / "proto/echo.proto"}, {}, 0, true, std::nullopt};
  auto without = handle.connect(compiled);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_TRUE(without->fetch_descriptor_for_type(kWithOrder, {}));  // nothing to do
  auto text = without->message_to_json("quib.test.EchoRequest", *bytes, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::GenericError);
  EXPECT_NE(text.error().message().find("quib.extra.Order"), std::string::npos) << text.error().message();
  EXPECT_EQ(without->message_to_json("quib.test.Nope", *bytes, {}).error().message(),
            "GRPC error: Failed to find message quib.test.Nope");
}

}  // namespace
}  // namespace quib::grpc
