// The gRPC reflection command end to end over the IPC server, against our test gRPC server, and
// the metadata a request carries with a fake authentication plugin in place of the real ones.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "app_fixture.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/grpc_auth.hpp"
#include "support/grpc_test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using grpc::test_support::TempDir;
using grpc::test_support::TestServer;

// Answers the scheme "test-auth" with an authorization header holding its "token" setting, and
// keeps what it was asked.
struct FakeAuthPlugin {
  std::mutex mutex;
  std::vector<GrpcAuthCall> calls;

  GrpcAuthenticator authenticator() {
    return [this](GrpcAuthCall call) -> boost::asio::awaitable<std::expected<std::vector<plugins::HttpHeader>, std::string>> {
      {
        const std::lock_guard lock(mutex);
        calls.push_back(call);
      }
      if (call.scheme != "test-auth") co_return std::unexpected("Auth plugin not found: " + call.scheme);
      const Json token = codec::to_json_value(call.values.at("token"));
      if (!token.is_string()) co_return std::unexpected(std::string("Plugin error: no token"));
      co_return std::vector<plugins::HttpHeader>{{"authorization", token.get<std::string>()}};
    };
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return calls.size();
  }
};

class GrpcApp : public AppFixture {
 public:
  GrpcApp() {
    app().manage(GrpcAuthentication{plugin.authenticator()});
    // The compiler laid out beside the program, as the set-up finds it among the resources.
    const std::filesystem::path program_dir = std::filesystem::path(QUIB_PROGRAM).parent_path();
    app().manage_shared(std::make_shared<grpc::GrpcHandle>(
        grpc::ProtocPaths{program_dir / "vendored/protoc/include", program_dir / "vendored/protoc/quibprotoc"}));
    start();
    client_.emplace(client());
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  }

  std::string request(Json fields) {
    Json model = {{"model", "grpc_request"}, {"workspaceId", workspace_}, {"name", "G"}};
    model.update(fields);
    return new_id(*client_, model);
  }

  std::expected<std::string, std::string> reflect(const std::string& request_id, Json proto_files = Json::array()) {
    return client_->rpc("cmd_grpc_reflect", Json{{"requestId", request_id}, {"protoFiles", proto_files}}.dump());
  }

  std::expected<grpc::MetadataMap, std::string> metadata(const models::GrpcRequest& rendered) {
    auto window = app().get_window("main_0");
    auto future = boost::asio::co_spawn(app().runtime().executor(),
                                        authentication_metadata(*window, rendered, "gr_context"), boost::asio::use_future);
    auto result = future.get();
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
  }

  FakeAuthPlugin plugin;

 private:
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
};

TEST(GrpcReflectCommand, ListsServicesWithTheRowsAndThePluginsHeaderSent) {
  TestServer server({"--require", "authorization=test-token", "--require", "x-row=1"});
  GrpcApp app;
  const std::string typed_url = "127.0.0.1:" + std::to_string(server.port());
  const std::string id = app.request({{"url", typed_url},
                                      {"metadata", Json::array({{{"enabled", true}, {"name", "x-row"}, {"value", "1"}},
                                                                {{"enabled", false}, {"name", "x-off"}, {"value", "0"}}})},
                                      {"authenticationType", "test-auth"},
                                      {"authentication", {{"token", "test-token"}}}});
  auto reply = app.reflect(id);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->starts_with(R"([{"name":"quib.test.Echo","methods":[{"name":"Say","schema":"{\n  \"type\": \"object\",)"))
      << reply->substr(0, 120);
  const Json services = Json::parse(*reply);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1]["name"], "quib.test.Health");
  EXPECT_EQ(services[0]["methods"][3],
            (Json{{"name", "Chat"}, {"schema", services[0]["methods"][3]["schema"]}, {"clientStreaming", true},
                  {"serverStreaming", true}}));

  ASSERT_EQ(app.plugin.count(), 1u);
  const GrpcAuthCall& call = app.plugin.calls.front();
  EXPECT_EQ(call.auth_context_id, id);
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.url, typed_url);  // as rendered, before the default scheme
  // The workspace's default headers are inherited rows too.
  EXPECT_EQ(call.headers,
            (std::vector<plugins::HttpHeader>{{"Accept", "*/*"}, {"User-Agent", "quib"}, {"x-row", "1"}}));
  EXPECT_EQ(call.context.label, "main_0");

  // Without the plugin's header the server refuses every reflection request.
  const std::string plain = app.request({{"url", typed_url}});
  EXPECT_EQ(app.reflect(plain).error(), "GRPC error: Authentication failed");
  EXPECT_EQ(app.reflect("gr_missing").error(), "Model not found: table \"grpc_requests\" id == \"gr_missing\"");
}

TEST(GrpcReflectCommand, CompilesTheRequestsProtoFiles) {
  GrpcApp app;
  TempDir dir;
  const auto file = dir.write("proto/shop.proto", R"(syntax = "proto3";
package shop;
message Item { int64 id = 1; }
service Orders { rpc Place(Item) returns (Item); }
service Audit { rpc Log(stream Item) returns (Item); }
)");
  const std::string id = app.request({{"url", "http://127.0.0.1:1"}});
  auto reply = app.reflect(id, Json::array({file.string()}));
  ASSERT_TRUE(reply) << reply.error();
  const Json services = Json::parse(*reply);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0]["name"], "shop.Orders");
  EXPECT_EQ(services[1]["name"], "shop.Audit");
  EXPECT_TRUE(services[0]["methods"][0]["schema"].is_string());
  EXPECT_EQ(Json::parse(services[0]["methods"][0]["schema"].get<std::string>())["properties"]["id"],
            (Json{{"type", "string"}, {"format", "int64"}}));

  dir.write("proto/shop.proto", "syntax = \"proto3\";\nmessage {\n");
  auto broken = app.reflect(id, Json::array({file.string()}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("GRPC error: protoc failed with status 1: ")) << broken.error();
}

models::GrpcRequest rendered_request(std::vector<models::HttpRequestHeader> rows, std::optional<std::string> scheme,
                                     models::AuthenticationMap authentication = {}) {
  models::GrpcRequest request;
  request.url = "localhost:50051";
  request.metadata = std::move(rows);
  request.authentication_type = std::move(scheme);
  request.authentication = std::move(authentication);
  return request;
}

TEST(GrpcAuthenticationMetadata, RowsThenTheSchemesHeaders) {
  GrpcApp app;
  const std::vector<models::HttpRequestHeader> rows = {
      {true, "x-a", "1", {}},       {false, "x-off", "0", {}}, {true, "", "", {}},
      {true, "", "nameless", {}},   {true, "x-a", "2", {}},    {true, "Authorization", "row", {}},
  };
  struct Case {
    std::string name;
    std::optional<std::string> scheme;
    models::AuthenticationMap authentication;
    std::expected<grpc::MetadataMap, std::string> expected;
    std::size_t plugin_calls;
  };
  const grpc::MetadataMap row_map = {{"", "nameless"}, {"Authorization", "row"}, {"x-a", "2"}};
  grpc::MetadataMap with_header = row_map;
  with_header["authorization"] = "t";
  const Case cases[] = {
      {"no scheme", std::nullopt, {}, row_map, 0},
      {"none", "none", {{"token", "t"}}, row_map, 0},
      {"None is a scheme", "None", {}, std::unexpected("Auth plugin not found: None"), 1},
      {"disabled", "test-auth", {{"disabled", true}, {"token", "t"}}, row_map, 0},
      {"disabled as text", "test-auth", {{"disabled", "true"}, {"token", "t"}}, with_header, 1},
      {"applied", "test-auth", {{"token", "t"}}, with_header, 1},
      {"plugin error", "test-auth", {{"token", 5}}, std::unexpected("Plugin error: no token"), 1},
      {"not a primitive", "test-auth", {{"token", Json::array({"t"})}},
       std::unexpected("JSON error: data did not match any variant of untagged enum JsonPrimitive"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = app.plugin.count();
    EXPECT_EQ(app.metadata(rendered_request(rows, c.scheme, c.authentication)), c.expected);
    EXPECT_EQ(app.plugin.count() - before, c.plugin_calls);
  }
  // The plugin sees the rows' headers in byte order of their names.
  const auto& last = app.plugin.calls.back();
  EXPECT_EQ(last.headers, (std::vector<plugins::HttpHeader>{{"", "nameless"}, {"Authorization", "row"}, {"x-a", "2"}}));
  EXPECT_EQ(last.auth_context_id, "gr_context");
}

}  // namespace
}  // namespace quib::app_client
