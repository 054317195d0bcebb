// The four kinds of call against the test server: responses with their metadata, failures with
// the server's status, the checks made before anything is sent, client streams with texts that
// do not read, and calls that end while the other side is still busy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <iostream>
#include <mutex>
#include <numeric>
#include <thread>

#include "quib/codec/json.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/plugins/async.hpp"
#include "support/grpc_test_server.hpp"
#include "support/runtime.hpp"

namespace quib::grpc {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;
using codec::Json;
using test_support::Runtime;
using test_support::TempDir;
using test_support::test_protoc;
using test_support::TestServer;

// A client stream fed by the test: texts pushed, then closed; every outcome kept. The call's
// writer may still take a text as the test ends, so what it uses is shared with it.
struct FedStream {
  struct Outcomes {
    std::mutex mutex;
    std::vector<ClientMessageOutcome> seen;
  };
  FedStream() {
    auto [tx, rx] = async::make_queue<std::string>(16);
    sender = std::move(tx);
    receiver = std::make_shared<async::Receiver<std::string>>(std::move(rx));
  }
  static asio::awaitable<std::optional<std::string>> take(std::shared_ptr<async::Receiver<std::string>> from) {
    auto next = co_await from->receive();
    co_return next;
  }
  static asio::awaitable<void> keep(std::shared_ptr<Outcomes> into, ClientMessageOutcome outcome) {
    const std::lock_guard lock(into->mutex);
    into->seen.push_back(std::move(outcome));
    co_return;
  }
  ClientStream stream() {
    return ClientStream{[rx = receiver] { return take(rx); },
                        [into = outcomes](ClientMessageOutcome outcome) { return keep(into, std::move(outcome)); }};
  }
  void push(std::string text) { ASSERT_EQ(sender.try_send(std::move(text)), async::Offer::Sent); }
  void close() { sender = async::Sender<std::string>(); }
  std::vector<ClientMessageOutcome> seen() {
    const std::lock_guard lock(outcomes->mutex);
    return outcomes->seen;
  }

  async::Sender<std::string> sender;
  std::shared_ptr<async::Receiver<std::string>> receiver;
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
};

std::string text_of(const std::string& json) { return Json::parse(json).value("text", ""); }

class Calls : public ::testing::Test {
 protected:
  Calls() : handle_(test_protoc()) {}

  GrpcClientConnection connect(std::vector<std::filesystem::path> proto_files = {}, MetadataMap metadata = {}) {
    auto connection =
        handle_.connect(PoolRequest{"gr_1", server_.url(), std::move(proto_files), std::move(metadata), 0, true, {}});
    EXPECT_TRUE(connection) << connection.error().message();
    return std::move(*connection);
  }
  std::string json(GrpcClientConnection& connection, const std::string& bytes) {
    auto text = connection.message_to_json("quib.test.EchoReply", bytes, {});
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : "";
  }
  // Every message of a stream, then its end (none) or its status.
  std::vector<std::string> drain(GrpcClientConnection& connection, ResponseStream& stream,
                                 std::optional<GrpcStatus>& failure) {
    std::vector<std::string> texts;
    while (true) {
      auto next = runtime_.run(stream.next());
      if (!next) {
        failure = next.error();
        return texts;
      }
      if (!*next) return texts;
      texts.push_back(text_of(json(connection, **next)));
    }
  }

  TestServer server_;
  GrpcHandle handle_;
  Runtime runtime_;
};

TEST_F(Calls, UnaryGivesTheResponseWithHeadersAndTrailersAndFailsWithTheStatus) {
  auto connection = connect();
  auto said = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"text": "hi", "big": 9007199254740993,
                                                                          "tags": ["metadata"]})",
                                            {{"x-sent", "1"}}, {}));
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(Json::parse(json(connection, said->message))["big"], Json::parse("9007199254740993"));
  const MetadataMap metadata = metadata_to_map(said->metadata);
  EXPECT_EQ(metadata.at("x-header"), "h");
  EXPECT_EQ(metadata.at("x-trailer"), "t");
  EXPECT_EQ(metadata.at("x-data-bin"), "b\"hi\\n\\xff\"");
  // The headers come first.
  ASSERT_FALSE(said->metadata.empty());
  EXPECT_LT(std::ranges::find(said->metadata, std::pair<std::string, std::string>{"x-header", "h"}),
            std::ranges::find(said->metadata, std::pair<std::string, std::string>{"x-trailer", "t"}));

  auto failed = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"text": "fail"})", {}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::GrpcStatusError);
  EXPECT_EQ(failed.error().message(), "NotFound (5): no such echo");
  EXPECT_EQ(failed.error().grpc_status()->metadata.at("x-reason"), "said");

  // An empty message travels as an empty, valid buffer.
  auto pinged = runtime_.run(connection.unary("quib.test.Health", "Ping", "{}", {}, {}));
  ASSERT_TRUE(pinged) << pinged.error().message();
  EXPECT_EQ(pinged->message, "");
}

// One message of megabytes arrives whole, both ways, before the stream's window has grown to it.
TEST_F(Calls, AMessageOfMegabytesCrossesWhole) {
  auto connection = connect();
  const std::string text(3 * 1024 * 1024, 'w');
  auto said = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"text": ")" + text + R"("})", {}, {}));
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(text_of(json(connection, said->message)), text);
}

TEST_F(Calls, NothingIsSentWhenTheMethodTextOrMetadataIsRefused) {
  auto connection = connect();
  struct Case {
    std::string name, service, method, text;
    MetadataMap metadata;
    std::string error;
  };
  const Case cases[] = {
      {"unknown service", "quib.test.Nope", "Say", "{}", {}, "GRPC error: Failed to find service"},
      {"unknown method", "quib.test.Echo", "Shout", "{}", {}, "GRPC error: Failed to find method"},
      {"text after the value", "quib.test.Echo", "Say", "{} {}", {}, "trailing characters at line 1 column 4"},
      {"binary key", "quib.test.Echo", "Say", "{}", {{"x-data-bin", "aGk="}}, "invalid gRPC metadata key name"},
      {"empty key", "quib.test.Echo", "Say", "{}", {{"", "v"}}, "invalid gRPC metadata key name"},
      {"control byte", "quib.test.Echo", "Say", "{}", {{"x-a", "a\nb"}}, "failed to parse metadata value"},
      // The method comes before the text, the text before the metadata.
      {"order", "quib.test.Echo", "Nope", "{", {{"x-data-bin", ""}}, "GRPC error: Failed to find method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runtime_.run(connection.unary(c.service, c.method, c.text, c.metadata, {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    auto stream = runtime_.run(connection.server_streaming(c.service, c.method, c.text, c.metadata));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), c.error);
  }
}

TEST_F(Calls, AUnaryCallAnsweredWithoutAMessageIsMissingItsResponse) {
  // The client's file calls the server's stream of replies a unary method.
  TempDir dir;
  const auto file = dir.write("proto/echo.proto", R"(syntax = "proto3";
package quib.test;
message EchoRequest { string text = 1; int64 big = 2; }
message EchoReply { string text = 1; int64 big = 2; }
service Echo { rpc Count(EchoRequest) returns (EchoReply); }
)");
  auto connection = connect({file});
  auto none = runtime_.run(connection.unary("quib.test.Echo", "Count", R"({"big": 0})", {}, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Internal (13): Missing response message.");
  // One message is the response; the trailers are read behind it.
  auto one = runtime_.run(connection.unary("quib.test.Echo", "Count", R"({"text": "x", "big": 1})", {}, {}));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(metadata_to_map(one->metadata).at("x-counted"), "yes");
  // A second one fails the call.
  auto two = runtime_.run(connection.unary("quib.test.Echo", "Count", R"({"text": "x", "big": 2})", {}, {}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Internal (13): The server sent more than one message.");
}

TEST_F(Calls, AServerStreamGivesEachMessageThenItsTrailersOrItsStatus) {
  auto connection = connect();
  auto stream = runtime_.run(connection.server_streaming("quib.test.Echo", "Count", R"({"text": "n", "big": 3})", {}));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(metadata_to_map(stream->headers()).at("x-count"), "3");
  std::optional<GrpcStatus> failure;
  EXPECT_EQ(drain(connection, *stream, failure), (std::vector<std::string>{"n", "n", "n"}));
  EXPECT_FALSE(failure);
  EXPECT_EQ(metadata_to_map(stream->trailers()).at("x-counted"), "yes");

  auto broken =
      runtime_.run(connection.server_streaming("quib.test.Echo", "Count", R"({"text": "fail", "big": 2})", {}));
  ASSERT_TRUE(broken) << broken.error().message();
  EXPECT_EQ(drain(connection, *broken, failure).size(), 2u);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, 10);
  EXPECT_EQ(failure->message, "stream broke");
  EXPECT_EQ(failure->metadata.at("x-counted"), "yes");
}

// Messages come ahead of a slow reader, up to a bound, and the reading goes on when it takes
// them: every message in order, then the trailers or the status.
TEST_F(Calls, AStreamReadSlowerThanItArrivesGivesEveryMessageInOrder) {
  auto connection = connect();
  for (const std::string text : {"n", "fail"}) {
    SCOPED_TRACE(text);
    auto stream = runtime_.run(
        connection.server_streaming("quib.test.Echo", "Count", R"({"text": ")" + text + R"(", "big": 300})", {}));
    ASSERT_TRUE(stream) << stream.error().message();
    std::vector<std::int64_t> seen;
    std::optional<GrpcStatus> failure;
    while (true) {
      auto next = runtime_.run(stream->next());
      if (!next) {
        failure = next.error();
        break;
      }
      if (!*next) break;
      seen.push_back(Json::parse(json(connection, **next)).value("big", std::int64_t{0}));
      // Pauses that let the messages behind fill what is read ahead, and stop there.
      if (seen.size() == 1 || seen.size() == 150) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<std::int64_t> expected(300);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(seen, expected);
    if (text == "fail") {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, "stream broke");
    } else {
      EXPECT_FALSE(failure);
      EXPECT_EQ(metadata_to_map(stream->trailers()).at("x-counted"), "yes");
    }
  }
}

// Calls of one handle with the same settings go over one kept channel, so one connection, even
// when the connection of the one before is gone.
TEST_F(Calls, CallsWithTheSameSettingsShareAConnection) {
  const std::string peer_request = R"({"tags": ["peer"]})";
  auto peer_of = [&](GrpcClientConnection& connection) {
    auto said = runtime_.run(connection.unary("quib.test.Echo", "Say", peer_request, {}, {}));
    EXPECT_TRUE(said) << said.error().message();
    return said ? text_of(json(connection, said->message)) : std::string();
  };
  std::string peer;
  {
    auto first = connect();
    peer = peer_of(first);
  }
  EXPECT_FALSE(peer.empty());
  // The first connection is gone; its channel, and so its connection, stayed.
  auto second = connect();
  EXPECT_EQ(peer_of(second), peer);
}

// A kept channel that lost its server is not reused while it waits to connect again: a server
// started again on the same port answers the next call at once.
TEST_F(Calls, AServerStartedAgainAnswersTheNextCallAtOnce) {
  auto server = std::make_unique<TestServer>();
  const std::string port = std::to_string(server->port());
  const std::string url = server->url();
  auto connect_to = [&] {
    auto connection = handle_.connect(PoolRequest{"gr_restart", url, {}, {}, 0, true, {}});
    EXPECT_TRUE(connection) << connection.error().message();
    return std::move(*connection);
  };
  auto before = connect_to();
  EXPECT_TRUE(runtime_.run(before.unary("quib.test.Echo", "Say", R"({"text": "a"})", {}, {})));
  server.reset();
  auto gone = connect_to();
  auto failed = runtime_.run(gone.unary("quib.test.Echo", "Say", R"({"text": "b"})", {}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().grpc_status()->code, 14);
  server = std::make_unique<TestServer>(std::vector<std::string>{"--port", port});
  ASSERT_EQ(std::to_string(server->port()), port);
  auto again = connect_to();
  auto said = runtime_.run(again.unary("quib.test.Echo", "Say", R"({"text": "c"})", {}, {}));
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(text_of(json(again, said->message)), "c");
}

TEST_F(Calls, AClientStreamSendsWhatReadsAndTellsOfWhatDoesNot) {
  auto connection = connect();
  FedStream fed;
  fed.push(R"({"text": "a"})");
  fed.push("{not json");
  fed.push(R"({"text": "b"} and then some)");  // read up to its first value
  fed.close();
  auto gathered = runtime_.run(connection.client_streaming("quib.test.Echo", "Gather", fed.stream(), {}, {}));
  ASSERT_TRUE(gathered) << gathered.error().message();
  EXPECT_EQ(text_of(json(connection, gathered->message)), "ab");
  const auto seen = fed.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (ClientMessageOutcome{true, R"({"text": "a"})"}));
  EXPECT_FALSE(seen[1].sent);
  EXPECT_EQ(seen[1].text, "key must be a string at line 1 column 2");
  EXPECT_TRUE(seen[2].sent);

  FedStream failing;
  failing.push(R"({"text": "fail"})");
  failing.close();
  auto failed = runtime_.run(connection.client_streaming("quib.test.Echo", "Gather", failing.stream(), {}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::GrpcStreamError);
  EXPECT_EQ(failed.error().text(), "no such echo");
  EXPECT_EQ(failed.error().grpc_status()->code, 5);
  EXPECT_EQ(failed.error().grpc_status()->metadata.at("x-reason"), "gathered");

  // A server that answers before the client stream ends: the call ends with its answer.
  FedStream open;
  open.push(R"({"text": "e", "tags": ["early"]})");
  auto early = runtime_.run(connection.client_streaming("quib.test.Echo", "Gather", open.stream(), {}, {}));
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(text_of(json(connection, early->message)), "e");
}

TEST_F(Calls, ABidirectionalCallReadsWhileItSendsAndEndsWhenTheServerDoes) {
  auto connection = connect();
  FedStream fed;
  // The server sends its headers with its first answer.
  fed.push(R"({"text": "one"})");
  auto stream = runtime_.run(connection.streaming("quib.test.Echo", "Chat", fed.stream(), {}, {}));
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = runtime_.run(stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(text_of(json(connection, **first)), "one");
  fed.push(R"({"text": "bye"})");
  fed.push(R"({"text": "never read"})");
  // The client stream stays open; the server's end ends the call.
  std::optional<GrpcStatus> failure;
  EXPECT_EQ(drain(connection, *stream, failure), (std::vector<std::string>{"bye"}));
  EXPECT_FALSE(failure);
}

TEST_F(Calls, TheLargestFloatRoundTripsThroughARequest) {
  auto connection = connect();
  auto said = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"ratio": 3.4028235e38})", {}, {}));
  ASSERT_TRUE(said) << said.error().message();
  const std::string text = json(connection, said->message);
  EXPECT_NE(text.find("3.4028235e+38"), std::string::npos) << text;
  // The text written reads back, as the same float.
  auto again = runtime_.run(connection.unary("quib.test.Echo", "Say", text, {}, {}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(json(connection, again->message), text);

  // Past the midpoint between the largest float and 2^128 a float would overflow.
  auto refused = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"ratio": 3.5e38})", {}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid value: floating point `3.5e38`, expected f32 at field `ratio`");
}

TEST_F(Calls, TheUserAgentRowTravelsAsTheChannelsUserAgent) {
  const MetadataMap mine = {{"user-agent", "my-agent/1"}};
  auto connection = connect({}, mine);
  auto agent = [&](const MetadataMap& metadata) {
    auto said = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"tags": ["agent"]})", metadata, {}));
    EXPECT_TRUE(said) << said.error().message();
    return said ? text_of(json(connection, said->message)) : "";
  };
  // Ahead of gRPC's own.
  EXPECT_TRUE(agent(mine).starts_with("my-agent/1 grpc-c++/")) << agent(mine);
  // A call whose metadata names another one has a channel of its own; the later key of two that
  // differ in case is the one sent.
  EXPECT_TRUE(agent({{"User-Agent", "a/1"}, {"user-agent", "b/2"}}).starts_with("b/2 grpc-c++/"));
  EXPECT_TRUE(agent({}).starts_with("grpc-c++/")) << agent({});
  // More agents than one server's channels kept, then the first again: each goes as its own,
  // the channels let go made again when named.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "agent-" + std::to_string(i) + "/1";
      EXPECT_TRUE(agent({{"user-agent", name}}).starts_with(name + " grpc-c++/")) << name;
    }
  }
  EXPECT_TRUE(agent(mine).starts_with("my-agent/1 grpc-c++/")) << agent(mine);
}

TEST(BrokenCalls, AnAnswerThatDoesNotDecodeEndsTheReadingWithInternal) {
  TestServer server({"--broken"});
  GrpcHandle handle(test_protoc());
  Runtime runtime;
  auto connection = handle.connect(PoolRequest{"gr_1", server.url(), {}, {}, 0, true, {}});
  ASSERT_TRUE(connection) << connection.error().message();
  const std::string why = "failed to decode a quib.test.EchoReply message";
  auto said = runtime.run(connection->unary("quib.test.Broken", "Say", "{}", {}, {}));
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().kind(), ErrorKind::GrpcStatusError);
  EXPECT_EQ(said.error().grpc_status(), (GrpcStatus{13, why, {}}));

  auto stream = runtime.run(connection->server_streaming("quib.test.Broken", "Count", "{}", {}));
  ASSERT_TRUE(stream) << stream.error().message();
  for (int i = 0; i < 2; ++i) {
    auto next = runtime.run(stream->next());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), (GrpcStatus{13, why, {}}));
  }
}

// What a client that stopped reading a server stream has taken in: the message it took, the 32
// read ahead, and what the stream's HTTP/2 receive window lets in (gRPC's bandwidth probing
// grows it to 16 MiB on loopback; its window updates let in at most twice that, one message
// more), then the server's writes wait. A kill of the process loses at most that and what the
// recorder holds, so this is the bound the recording promises. The server's writes stop
// without an event to wait on: its count is read until it stays the same; a slow machine can
// only make it smaller.
TEST_F(Calls, AStalledServerStreamHoldsNoMoreThanItsWindowAndReadAhead) {
  constexpr std::int64_t kWindowBytes = std::int64_t{16} * 1024 * 1024;
  constexpr std::int64_t kReadAhead = 32;
  auto connection = connect();
  for (const std::size_t size : {std::size_t{16}, std::size_t{1000}}) {
    SCOPED_TRACE(size);
    const std::int64_t before = server_.written();
    const std::string text(size, 'x');
    auto stream = runtime_.run(connection.server_streaming(
        "quib.test.Echo", "Count", R"({"text": ")" + text + R"(", "big": 10000000})", {}));
    ASSERT_TRUE(stream) << stream.error().message();
    auto first = runtime_.run(stream->next());
    ASSERT_TRUE(first && *first);
    // On the wire a reply is its bytes and the 5-byte gRPC prefix.
    const auto wire = static_cast<std::int64_t>(first->value().size()) + 5;
    std::int64_t written = server_.written() - before;
    for (int same = 0; same < 5;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::int64_t now = server_.written() - before;
      same = now == written ? same + 1 : 0;
      written = now;
    }
    const std::int64_t bound = 1 + kReadAhead + 2 * kWindowBytes / wire + 1;
    std::cout << "replies of " << wire << " bytes on the wire written to a stalled reader: " << written
              << " (bound " << bound << ")\n";
    EXPECT_GT(written, kReadAhead);
    EXPECT_LE(written, bound);
  }
}

// What a reader that stopped has read ahead, in the host and here, whatever the order of the
// messages' sizes: the read-ahead's 4 MiB and one message. Credits sized by the largest message
// so far let a small first one bring 31 more of any size in behind it (31 MiB here); every
// message still comes once the reader reads on. The read-ahead filling is waited for; its reads
// then stop without an event to wait on: the bytes held are read until they stay the same (a
// slow machine can only make them smaller).
TEST_F(Calls, AStreamReadsAheadWithinItsBytesWhateverTheOrderOfSizes) {
  constexpr std::size_t kReadAheadBytes = std::size_t{4} << 20;
  constexpr int kReplies = 40;
  auto connection = connect();
  const std::string text(std::size_t{1} << 20, 'x');
  const std::size_t message = text.size() + 16;  // a reply's bytes: its text and its fields
  for (const char* tags : {R"(["small-first"])", "[]"}) {
    SCOPED_TRACE(tags);
    auto stream = runtime_.run(connection.server_streaming(
        "quib.test.Echo", "Count",
        R"({"text": ")" + text + R"(", "big": )" + std::to_string(kReplies) + R"(, "tags": )" + tags + "}", {}));
    ASSERT_TRUE(stream) << stream.error().message();
    auto first = runtime_.run(stream->next());
    ASSERT_TRUE(first && *first);
    for (int i = 0; i < 6000 && stream->held_ahead() < kReadAheadBytes - message; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::size_t held = stream->held_ahead();
    ASSERT_GE(held, kReadAheadBytes - message) << "it reads ahead";
    for (int same = 0; same < 5;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now = stream->held_ahead();
      same = now == held ? same + 1 : 0;
      held = now;
    }
    EXPECT_LE(held, kReadAheadBytes + message);
    int read = 1;
    while (true) {
      auto next = runtime_.run(stream->next());
      ASSERT_TRUE(next) << next.error().message;
      if (!*next) break;
      ++read;
    }
    EXPECT_EQ(read, kReplies);
  }
}

TEST_F(Calls, ADroppedCallIsCancelledAndAnUnreachableServerIsUnavailable) {
  auto connection = connect();
  // A unary call the server holds until it is cancelled, dropped after 200 ms.
  auto held = runtime_.run(async::until(connection.unary("quib.test.Echo", "Say", R"({"tags": ["hold"]})", {}, {}),
                                        std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_FALSE(held);
  // A server stream held open, dropped before its end.
  {
    auto stream =
        runtime_.run(connection.server_streaming("quib.test.Echo", "Count", R"({"big": 1, "tags": ["hold"]})", {}));
    ASSERT_TRUE(stream);
    auto first = runtime_.run(stream->next());
    ASSERT_TRUE(first && *first);
  }
  // The connection still serves other calls.
  auto said = runtime_.run(connection.unary("quib.test.Echo", "Say", R"({"text": "after"})", {}, {}));
  ASSERT_TRUE(said) << said.error().message();

  // With proto files no traffic is needed to connect; the call finds nobody.
  const std::filesystem::path echo = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  auto nobody = handle_.connect(PoolRequest{"gr_2", "http://127.0.0.1:1", {echo}, {}, 0, true, {}});
  ASSERT_TRUE(nobody) << nobody.error().message();
  auto unreachable = runtime_.run(nobody->unary("quib.test.Echo", "Say", "{}", {}, {}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::GrpcStatusError);
  EXPECT_EQ(unreachable.error().grpc_status()->code, 14);
}

}  // namespace
}  // namespace quib::grpc
