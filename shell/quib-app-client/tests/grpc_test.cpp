// The gRPC commands end to end over the IPC server, against our test gRPC server, with the test
// plugins in our plugin runtime: reflection, the metadata a request carries (its rows and the
// headers of its authentication scheme's plugin), and calls of every kind with the events and
// connection records they leave, client messages from the front end included.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <iostream>
#include <mutex>
#include <numeric>
#include <thread>

#include "app_fixture.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/services.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/digest/digest.hpp"
#include "support/grpc_test_server.hpp"
#include "support/h2_frame_server.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using grpc::test_support::TempDir;
using grpc::test_support::TestServer;
using models::GrpcConnection;
using models::GrpcConnectionState;
using models::GrpcEvent;
using models::GrpcEventType;
using namespace std::chrono_literals;

class GrpcApp : public AppFixture {
 public:
  // `reads_broadcasts` false: the test's client hears only its own calls (AppFixture::caller).
  explicit GrpcApp(bool reads_broadcasts = true) {
    // The compiler laid out beside the program, as the set-up finds it among the resources.
    const std::filesystem::path program_dir = std::filesystem::path(QUIB_PROGRAM).parent_path();
    app().manage_shared(std::make_shared<grpc::GrpcHandle>(
        grpc::ProtocPaths{program_dir / "vendored/protoc/include", program_dir / "vendored/protoc/quibprotoc"}));
    start();
    client_.emplace(reads_broadcasts ? client() : caller());
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  }

  shell::IpcClient& ipc() { return *client_; }

  std::string request(Json fields) {
    Json model = {{"model", "grpc_request"}, {"workspaceId", workspace_}, {"name", "G"}};
    model.update(fields);
    return new_id(*client_, model);
  }
  // A request to the echo service's `method` with `message`.
  std::string echo_request(const TestServer& server, const std::string& method, const std::string& message) {
    return request({{"url", "127.0.0.1:" + std::to_string(server.port())},
                    {"service", "quib.test.Echo"},
                    {"method", method},
                    {"message", message}});
  }

  std::expected<std::string, std::string> reflect(const std::string& request_id, Json proto_files = Json::array()) {
    return client_->rpc("cmd_grpc_reflect", Json{{"requestId", request_id}, {"protoFiles", proto_files}}.dump());
  }
  // The connection id cmd_grpc_go answers, or its error.
  std::expected<std::string, std::string> go(const std::string& request_id, Json proto_files = Json::array()) {
    auto reply = client_->rpc("cmd_grpc_go", Json{{"requestId", request_id}, {"protoFiles", proto_files}}.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply).get<std::string>();
  }
  // A front-end event for the call.
  void send(const std::string& connection_id, const Json& message) {
    app().trigger("grpc_client_msg_" + connection_id, message.dump());
  }

  std::optional<GrpcConnection> connection(const std::string& id) {
    auto db = query_manager_db(app());
    if (!db) return std::nullopt;
    auto found = models::get_grpc_connection(*db, id);
    if (!found) return std::nullopt;
    return *found;
  }
  // The call's record once `closed` (waiting up to 10 s).
  GrpcConnection closed(const std::string& id) {
    for (int i = 0; i < 400; ++i) {
      auto found = connection(id);
      if (found && found->state == GrpcConnectionState::Closed) return *found;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "connection " << id << " did not close";
    return {};
  }
  // The call's events, oldest first.
  std::vector<GrpcEvent> events(const std::string& id) {
    auto reply = client_->rpc("models_grpc_events", Json{{"connectionId", id}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    auto listed = codec::from_json_text<std::vector<GrpcEvent>>(reply ? *reply : "[]");
    EXPECT_TRUE(listed);
    std::vector<GrpcEvent> out = listed ? std::move(*listed) : std::vector<GrpcEvent>{};
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Waits until the call has `count` events of `type`.
  std::vector<GrpcEvent> events_once(const std::string& id, GrpcEventType type, std::size_t count) {
    std::vector<GrpcEvent> all;
    for (int i = 0; i < 400; ++i) {
      all = events(id);
      if (static_cast<std::size_t>(std::ranges::count(all, type, &GrpcEvent::event_type)) >= count) return all;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "connection " << id << " has no " << count << " events of that type";
    return all;
  }

  std::expected<grpc::MetadataMap, std::string> metadata(const models::GrpcRequest& rendered) {
    auto window = app().get_window("main_0");
    auto future = boost::asio::co_spawn(
        app().runtime().executor(), authentication_metadata(*window, rendered, "gr_context"), boost::asio::use_future);
    auto result = future.get();
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
  }

  const std::string& workspace() const { return workspace_; }

 private:
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
};

// The events' types and contents in order.
std::vector<std::pair<GrpcEventType, std::string>> timeline(const std::vector<GrpcEvent>& events) {
  std::vector<std::pair<GrpcEventType, std::string>> out;
  for (const auto& event : events) {
    std::string content = event.content;
    if (event.event_type == GrpcEventType::ServerMessage) content = Json::parse(content).value("text", "");
    out.emplace_back(event.event_type, content);
  }
  return out;
}

using Timeline = std::vector<std::pair<GrpcEventType, std::string>>;
constexpr auto kStart = GrpcEventType::ConnectionStart;
constexpr auto kClient = GrpcEventType::ClientMessage;
constexpr auto kInfo = GrpcEventType::Info;
constexpr auto kServer = GrpcEventType::ServerMessage;
constexpr auto kEnd = GrpcEventType::ConnectionEnd;
constexpr auto kError = GrpcEventType::Error;

TEST(GrpcReflectCommand, ListsServicesWithTheRowsAndThePluginsHeaderSent) {
  TestServer server({"--require", "x-test-token=test-token", "--require", "x-row=1"});
  GrpcApp app;
  const std::string typed_url = "127.0.0.1:" + std::to_string(server.port());
  const std::string id =
      app.request({{"url", typed_url},
                   {"metadata", Json::array({{{"enabled", true}, {"name", "x-row"}, {"value", "1"}},
                                             {{"enabled", false}, {"name", "x-off"}, {"value", "0"}}})},
                   {"authenticationType", "test-token"},
                   {"authentication", {{"token", "test-token"}}}});
  auto reply = app.reflect(id);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(
      reply->starts_with(R"([{"name":"quib.test.Echo","methods":[{"name":"Say","schema":"{\n  \"type\": \"object\",)"))
      << reply->substr(0, 120);
  const Json services = Json::parse(*reply);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1]["name"], "quib.test.Health");
  EXPECT_EQ(services[0]["methods"][3], (Json{{"name", "Chat"},
                                             {"schema", services[0]["methods"][3]["schema"]},
                                             {"clientStreaming", true},
                                             {"serverStreaming", true}}));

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

TEST(GrpcAuthenticationMetadata, RowsThenTheSchemesHeadersFromItsPlugin) {
  GrpcApp app;
  const std::vector<models::HttpRequestHeader> rows = {
      {true, "x-a", "1", {}},     {false, "x-off", "0", {}}, {true, "", "", {}},
      {true, "", "nameless", {}}, {true, "x-a", "2", {}},    {true, "x-test-token", "row", {}},
  };
  const grpc::MetadataMap row_map = {{"", "nameless"}, {"x-a", "2"}, {"x-test-token", "row"}};
  // The test plugin's headers: the token, what it saw and the MD5 of the context id.
  grpc::MetadataMap with_headers = row_map;
  with_headers["X-Test-Token"] = "t";
  with_headers["X-Test-Seen"] = "POST localhost:50051";
  with_headers["X-Test-Context"] = digest::hex_digest("gr_context", digest::Algorithm::md5);
  struct Case {
    std::string name;
    std::optional<std::string> scheme;
    models::AuthenticationMap authentication;
    std::expected<grpc::MetadataMap, std::string> expected;
  };
  const Case cases[] = {
      {"no scheme", std::nullopt, {}, row_map},
      {"none", "none", {{"token", "t"}}, row_map},
      {"None is a scheme", "None", {},
       std::unexpected("Auth plugin not found: None. The authentication types the plugins provide are test-token")},
      // The plugin would fail without a token: it is not asked.
      {"disabled", "test-token", {{"disabled", true}}, row_map},
      {"disabled as text", "test-token", {{"disabled", "true"}, {"token", "t"}}, with_headers},
      {"applied", "test-token", {{"token", "t"}}, with_headers},
      {"plugin error", "test-token", {{"account", "a"}}, std::unexpected("Plugin error: No token given")},
      {"not a primitive",
       "test-token",
       {{"token", Json::array({"t"})}},
       std::unexpected("JSON error: data did not match any variant of untagged enum JsonPrimitive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.metadata(rendered_request(rows, c.scheme, c.authentication)), c.expected);
  }
}

TEST(GrpcCalls, UnaryAndServerStreamingRecordTheirExchange) {
  TestServer server;
  GrpcApp app;
  // A template in the message is rendered and its comments go.
  const std::string unary =
      app.echo_request(server, "Say", R"({"text": "${[ 'hi' ]}", /* why */ "tags": ["metadata"]})");
  auto id = app.go(unary);
  ASSERT_TRUE(id) << id.error();
  GrpcConnection record = app.closed(*id);
  EXPECT_EQ(record.status, 0);
  EXPECT_EQ(record.url, "127.0.0.1:" + std::to_string(server.port()));  // as typed, no scheme added
  auto events = app.events(*id);
  EXPECT_EQ(timeline(events), (Timeline{{kStart, "Connecting to " + record.url},
                                        {kClient, R"({"text": "hi", "tags": ["metadata"]})"},
                                        {kInfo, "Received response with metadata"},
                                        {kServer, "hi"},
                                        {kEnd, "Connection complete"}}));
  ASSERT_EQ(events.size(), 5u);
  // The headers with the trailers merged in.
  EXPECT_EQ(events[2].metadata.at("x-header"), "h");
  EXPECT_EQ(events[2].metadata.at("x-trailer"), "t");
  EXPECT_EQ(events[2].metadata.at("x-data-bin"), "b\"hi\\n\\xff\"");
  EXPECT_EQ(events[4].status, 0);

  const std::string counting = app.echo_request(server, "Count", R"({"text": "n", "big": 3})");
  id = app.go(counting);
  ASSERT_TRUE(id) << id.error();
  record = app.closed(*id);
  EXPECT_EQ(record.status, 0);
  events = app.events(*id);
  EXPECT_EQ(timeline(events), (Timeline{{kStart, "Connecting to " + record.url},
                                        {kClient, R"({"text": "n", "big": 3})"},
                                        {kInfo, "Received response with metadata"},
                                        {kServer, "n"},
                                        {kServer, "n"},
                                        {kServer, "n"},
                                        {kEnd, "Connection complete"}}));
  EXPECT_EQ(events.back().metadata, (std::map<std::string, std::string>{{"x-counted", "yes"}}));
  EXPECT_EQ(events.back().status, 0);

  // An empty message goes as "{}", an empty answer reads as one.
  id = app.go(app.request({{"url", record.url}, {"service", "quib.test.Health"}, {"method", "Ping"}}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.closed(*id).status, 0);
  events = app.events(*id);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].content, "{}");
  EXPECT_EQ(events[3].content, "{}");
}

TEST(GrpcCalls, FailuresRecordTheStatusAsEachKindReportsIt) {
  TestServer server;
  GrpcApp app;
  // A unary call keeps the error's text under the status it gives; a client stream the
  // server's status.
  auto id = app.go(app.echo_request(server, "Say", R"({"text": "fail"})"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.closed(*id).status, 5);
  const GrpcEvent unary_end = app.events(*id).back();
  EXPECT_EQ(unary_end.content, "Request failed");
  EXPECT_EQ(unary_end.error, "NotFound (5): no such echo");

  id = app.go(app.echo_request(server, "Gather", "{}"));
  ASSERT_TRUE(id) << id.error();
  app.send(*id, {{"Message", R"({"text": "fail"})"}});
  app.send(*id, "Commit");
  EXPECT_EQ(app.closed(*id).status, 5);
  const GrpcEvent gathered_end = app.events(*id).back();
  EXPECT_EQ(gathered_end.content, "Request failed");
  EXPECT_EQ(gathered_end.error, "no such echo");
  EXPECT_EQ(gathered_end.metadata.at("x-reason"), "gathered");

  // A stream that breaks after two messages.
  id = app.go(app.echo_request(server, "Count", R"({"text": "fail", "big": 2})"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.closed(*id).status, 10);
  EXPECT_EQ(timeline(app.events(*id)).back(), (std::pair{kEnd, std::string("Stream failed")}));

  // Nobody listens: the transport's failure is Unavailable (14) on every kind of call, recorded
  // with the status its text gives (a unary call's was Unknown, 2).
  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  for (const char* method : {"Say", "Count", "Gather", "Chat"}) {
    SCOPED_TRACE(method);
    const std::string nobody =
        app.request({{"url", "http://127.0.0.1:1"}, {"service", "quib.test.Echo"}, {"method", method}});
    id = app.go(nobody, Json::array({echo_proto.string()}));
    ASSERT_TRUE(id) << id.error();
    if (std::string_view(method) == "Gather" || std::string_view(method) == "Chat") app.send(*id, "Commit");
    EXPECT_EQ(app.closed(*id).status, 14);
    const GrpcEvent end = app.events(*id).back();
    EXPECT_EQ(end.status, 14);
    if (std::string_view(method) == "Say") {
      EXPECT_TRUE(end.error->starts_with("Unavailable (14)")) << *end.error;
    }
  }
}

TEST(GrpcCalls, TheUserAgentRowReachesTheServerAndAnswersThatDoNotDecodeFail) {
  TestServer server({"--broken"});
  GrpcApp app;
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  auto id = app.go(app.request({{"url", url},
                                {"service", "quib.test.Echo"},
                                {"method", "Say"},
                                {"message", R"({"tags": ["agent"]})"},
                                {"metadata", Json::array({{{"enabled", true}, {"name", "user-agent"}, {"value", "my-agent/1"}}})}}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.closed(*id).status, 0);
  const std::string agent = Json::parse(app.events(*id)[3].content).value("text", "");
  EXPECT_TRUE(agent.starts_with("my-agent/1 ")) << agent;

  // The codec ends the reading with Internal: the unary call fails, the stream breaks.
  id = app.go(app.request({{"url", url}, {"service", "quib.test.Broken"}, {"method", "Say"}}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.closed(*id).status, 13);
  GrpcEvent end = app.events(*id).back();
  EXPECT_EQ(end.content, "Request failed");
  EXPECT_EQ(end.error, "Internal (13): failed to decode a quib.test.EchoReply message");
  EXPECT_EQ(end.status, 13);

  id = app.go(app.request({{"url", url}, {"service", "quib.test.Broken"}, {"method", "Count"}}));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.closed(*id).status, 13);
  end = app.events(*id).back();
  EXPECT_EQ(end.content, "Stream failed");
  EXPECT_EQ(end.error, "failed to decode a quib.test.EchoReply message");
  EXPECT_EQ(end.status, 13);
}

TEST(GrpcCalls, ClientMessagesAreRenderedQueuedCommittedAndCancelled) {
  TestServer server;
  GrpcApp app;
  auto id = app.go(app.echo_request(server, "Gather", ""));
  ASSERT_TRUE(id) << id.error();
  app.send(*id, {{"Message", R"({"text": "${[ 'a' ]}" /* rendered when received */})"}});
  app.send(*id, "Message");                   // not a message: logged and ignored
  app.send(*id, {{"Mesage", "{}"}});          // misspelt: the same
  app.send(*id, {{"Message", "{not json"}});  // refused by the call, which goes on
  app.send(*id, {{"Message", R"({"text": "b"})"}});
  app.send(*id, {{"Commit", nullptr}});
  app.send(*id, "Cancel");  // after a Commit: ignored
  GrpcConnection record = app.closed(*id);
  EXPECT_EQ(record.status, 0);
  auto events = app.events(*id);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[1].content, R"({"text": "a"})");
  EXPECT_EQ(events[2].event_type, kError);
  EXPECT_EQ(events[2].content, "Failed to send message: key must be a string at line 1 column 2");
  EXPECT_EQ(timeline({events.begin() + 3, events.end()}), (Timeline{{kClient, R"({"text": "b"})"},
                                                                    {kInfo, "Received response"},
                                                                    {kServer, "ab"},
                                                                    {kEnd, "Connection complete"}}));

  // A bidirectional call answers each message as it comes; a Cancel ends it where it stands.
  id = app.go(app.echo_request(server, "Chat", ""));
  ASSERT_TRUE(id) << id.error();
  app.send(*id, {{"Message", R"({"text": "one"})"}});
  app.events_once(*id, kServer, 1);
  app.send(*id, "Cancel");
  record = app.closed(*id);
  EXPECT_EQ(record.status, 1);
  EXPECT_EQ(timeline(app.events(*id)), (Timeline{{kStart, "Connecting to " + record.url},
                                                 {kClient, R"({"text": "one"})"},
                                                 {kInfo, "Received response"},
                                                 {kServer, "one"},
                                                 {kEnd, "Cancelled"}}));
  // A message for a call that has ended changes nothing.
  app.send(*id, {{"Message", R"({"text": "late"})"}});
  EXPECT_EQ(app.events(*id).size(), 5u);
}

// The server's count of running calls, once it has dropped to zero (waiting up to a minute on a loaded machine).
int open_calls_settled(TestServer& server) {
  int open = server.open_calls();
  for (int i = 0; i < 2400 && open != 0; ++i) {
    std::this_thread::sleep_for(25ms);
    open = server.open_calls();
  }
  return open;
}

TEST(GrpcCalls, EveryCancelOfAServerStreamReachesTheServer) {
  TestServer server;
  GrpcApp app;
  // Streams the server holds open after 0, 1 or 300 messages, and one that goes on (a message
  // every 2 ms): a cancel may come before the stream has its headers, while a message is being
  // recorded, or between two reads.
  const std::string held[] = {app.echo_request(server, "Count", R"({"big": 0, "tags": ["hold"]})"),
                              app.echo_request(server, "Count", R"({"big": 1, "tags": ["hold"]})"),
                              app.echo_request(server, "Count", R"({"tags": ["tick"]})"),
                              app.echo_request(server, "Count", R"({"big": 300, "tags": ["hold"]})")};
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> ids;
    for (int j = 0; j < 20; ++j) {
      const int i = round * 20 + j;
      const int kind = i % 4;
      auto id = app.go(held[kind]);
      ASSERT_TRUE(id) << id.error();
      ids.push_back(*id);
      if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
      if (i % 3 == 2 && kind != 0) app.events_once(*id, kServer, 1);
      app.send(*id, "Cancel");
    }
    for (const auto& id : ids) EXPECT_EQ(app.closed(id).status, 1);
    ASSERT_EQ(open_calls_settled(server), 0) << "round " << round;
  }
}

TEST(GrpcCalls, AClientMessagesPromptIsAnsweredThroughTheSameConnection) {
  TestServer server;
  GrpcApp app;
  app.app().get_window("main_0")->set_url("/workspaces/" + app.workspace());
  auto id = app.go(app.echo_request(server, "Chat", ""));
  ASSERT_TRUE(id) << id.error();
  // The message asks the front end through a plugin while it renders; the prompt's answer comes
  // on the connection that delivered the message.
  const Json prompt = {{"id", "p1"}, {"title", "T"}, {"label", "L"}};
  const std::string text =
      R"({"text": "asked" /* ${[ test.host(type='prompt_text_request', body=')" + prompt.dump() + R"(') ]} */})";
  ASSERT_TRUE(app.ipc().send_text(Json{{"event", "grpc_client_msg_" + *id}, {"payload", {{"Message", text}}}}.dump()));
  std::optional<Json> shown;
  for (int i = 0; i < 100 && !shown; ++i) {
    auto message = app.ipc().receive();
    ASSERT_TRUE(message);
    const Json event = Json::parse(*message);
    if (event.value("event", "") == "plugin_event") shown = event["payload"];
  }
  ASSERT_TRUE(shown);
  Json answer = *shown;
  answer["payload"] = {{"type", "prompt_text_response"}, {"value", "typed"}};
  ASSERT_TRUE(app.ipc().send_text(Json{{"event", (*shown)["id"]}, {"payload", answer}}.dump()));
  const auto events = app.events_once(*id, kServer, 1);
  EXPECT_EQ(timeline(events).back(), (std::pair{kServer, std::string("asked")}));
  app.send(*id, "Cancel");
  EXPECT_EQ(app.closed(*id).status, 1);
}

TEST(GrpcCalls, TheCommandAnswersAtOnceAndNeverLeavesARecordInitialized) {
  TestServer server;
  GrpcApp app;
  // A call the server holds: the command has answered while it runs.
  auto id = app.go(app.echo_request(server, "Say", R"({"tags": ["hold"]})"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(app.connection(*id)->state, GrpcConnectionState::Initialized);
  app.send(*id, "Cancel");
  EXPECT_EQ(app.closed(*id).status, 1);

  struct Case {
    std::string name;
    Json fields;
    std::string error;
  };
  const std::string url = "127.0.0.1:" + std::to_string(server.port());
  const Case cases[] = {
      {"no method", {{"url", url}, {"service", "quib.test.Echo"}}, "Service and method are required"},
      {"unknown method",
       {{"url", url}, {"service", "quib.test.Echo"}, {"method", "Shout"}},
       "GRPC error: Failed to find method"},
      {"message template",
       {{"url", url}, {"service", "quib.test.Echo"}, {"method", "Say"}, {"message", "${[ nope() ]}"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = app.request(c.fields);
    auto failed = app.go(request);
    ASSERT_FALSE(failed);
    if (!c.error.empty()) {
      EXPECT_EQ(failed.error(), c.error);
    }
    auto db = query_manager_db(app.app());
    ASSERT_TRUE(db);
    auto connections = models::list_grpc_connections(*db, app.workspace());
    ASSERT_TRUE(connections);
    auto of_request = std::ranges::find(*connections, request, &GrpcConnection::request_id);
    ASSERT_NE(of_request, connections->end());
    EXPECT_EQ(of_request->state, GrpcConnectionState::Closed);
    EXPECT_EQ(of_request->error, failed.error());
    EXPECT_TRUE(app.events(of_request->id).empty());
  }

  // A connect that fails is the record's, not the command's.
  const std::string unreachable =
      app.request({{"url", "http://127.0.0.1:1"}, {"service", "quib.test.Echo"}, {"method", "Say"}});
  id = app.go(unreachable);
  ASSERT_TRUE(id) << id.error();
  const GrpcConnection record = *app.connection(*id);
  EXPECT_EQ(record.state, GrpcConnectionState::Closed);
  EXPECT_EQ(record.error, "GRPC error: Failed to connect to endpoint");
  EXPECT_EQ(record.status, -1);
  EXPECT_TRUE(app.events(*id).empty());
}

// A cancel while the channel still connects (the server takes the connection and never answers
// the preface) ends the call at once, not at the connect's time limit: its record closes as
// cancelled, with nothing recorded after.
TEST(GrpcCalls, ACancelWhileTheChannelConnectsClosesTheRecordAtOnce) {
  grpc::test_support::H2FrameServer silent;
  GrpcApp app;
  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  auto id = app.go(app.request({{"url", silent.url()}, {"service", "quib.test.Echo"}, {"method", "Say"}}),
                   Json::array({echo_proto.string()}));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(silent.wait_for_connections(1)) << "the call never connected";
  const auto cancelled = std::chrono::steady_clock::now();
  app.send(*id, "Cancel");
  auto service = app.app().try_state<GrpcCallService>();
  ASSERT_TRUE(service->tasks->wait_idle(std::chrono::steady_clock::now() + 30s)) << "the cancelled call did not end";
  const auto took = std::chrono::steady_clock::now() - cancelled;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const GrpcConnection record = *app.connection(*id);
  EXPECT_EQ(record.state, GrpcConnectionState::Closed);
  EXPECT_EQ(record.status, 1);
  EXPECT_EQ(timeline(app.events(*id)), (Timeline{{kStart, "Connecting to " + record.url}, {kEnd, "Cancelled"}}));
}

// Calls and reflections whose server never answers hold no thread that another call needs: with
// more of them waiting on its reflection than the copy keeps threads for, a request's own .proto
// files still reflect while they wait. Each waiting one then ends cancelled by its caller: a call
// with its record closed as cancelled, a reflection with its error.
TEST(GrpcCalls, StartsWaitingOnASilentServerHoldUpNoOtherRequest) {
  grpc::test_support::H2FrameServer silent;
  GrpcApp app;
  constexpr std::size_t kWaiting = shell::Runtime::kOutsideThreads + 4;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    requests.push_back(app.request({{"url", silent.url()}, {"service", "quib.test.Echo"}, {"method", "Say"}}));
  }
  const auto cancel_event = [](std::size_t i) { return "quib://cancel-call/waiting-" + std::to_string(i); };
  std::vector<std::expected<std::string, std::string>> replies(kWaiting);
  std::atomic<int> answered = 0;
  std::vector<std::jthread> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i, client = app.cancelled_by(cancel_event(i))]() mutable {
      replies[i] = client.rpc(i % 2 == 0 ? "cmd_grpc_go" : "cmd_grpc_reflect",
                              Json{{"requestId", requests[i]}, {"protoFiles", Json::array()}}.dump());
      ++answered;
    });
  }
  // Each start waiting on the server holds a thread of its own.
  auto& outside = app.app().runtime().outside();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (outside.threads() < kWaiting && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GE(outside.threads(), kWaiting);

  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  auto reflected = app.reflect(app.request({{"url", silent.url()}}), Json::array({echo_proto.string()}));
  ASSERT_TRUE(reflected) << reflected.error();
  EXPECT_EQ(Json::parse(*reflected)[0]["name"], "quib.test.Echo");
  EXPECT_EQ(answered, 0) << "the reflection waited for calls of a silent server";

  for (std::size_t i = 0; i < kWaiting; ++i) app.app().trigger(cancel_event(i), "null");
  waiting.clear();
  for (std::size_t i = 0; i < kWaiting; ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(replies[i], std::unexpected(std::string("GRPC error: Cancelled")));
      continue;
    }
    ASSERT_TRUE(replies[i]) << replies[i].error();
    EXPECT_EQ(app.closed(Json::parse(*replies[i]).get<std::string>()).status, 1);
  }
}

// A reply whose Any holds a type the copy must ask the server for, and a request or client
// message naming one, wait on that reflection on threads of their own: with more of them waiting
// on a server that never answers it than the blocking pool has threads, the copy's database work
// goes on. Each waiting call then ends at once on its cancel, its record closed as cancelled.
TEST(GrpcCalls, MessagesWaitingOnTheReflectionOfTheirTypesHoldUpNoDatabaseWork) {
  TestServer server({"--stall-symbol", "quib.extra.Order"});
  GrpcApp app;
  const std::string reply_order = R"({"text": "x", "big": 2, "tags": ["order"]})";
  const std::string order = R"({"extra": {"@type": "type.googleapis.com/quib.extra.Order", "id": "o"}})";
  struct Waiting {
    std::string method;
    std::string message;
    std::string client_message;
  };
  const std::vector<Waiting> kinds{{"Count", reply_order, ""}, {"Say", reply_order, ""}, {"Say", order, ""},
                                   {"Chat", "", order}};
  const std::size_t waiting = AppFixture::kBlockingThreads + kinds.size();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < waiting; ++i) {
    const Waiting& kind = kinds[i % kinds.size()];
    auto id = app.go(app.echo_request(server, kind.method, kind.message));
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
    if (!kind.client_message.empty()) app.send(*id, {{"Message", kind.client_message}});
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server.held_reflections() < static_cast<int>(waiting) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server.held_reflections(), static_cast<int>(waiting));

  EXPECT_FALSE(app.request({{"name", "written while they wait"}}).empty());
  EXPECT_EQ(server.held_reflections(), static_cast<int>(waiting)) << "the database waited for the reflections";

  for (const std::string& id : ids) app.send(id, "Cancel");
  for (const std::string& id : ids) {
    const GrpcConnection record = app.closed(id);
    EXPECT_EQ(record.status, 1);
    EXPECT_EQ(app.events(id).back().content, "Cancelled");
  }
}

// Once the call's tasks are done: its record closed with status 2 (Unknown), its end event too,
// the end's error holding `text`.
void expect_failed_as_unknown(GrpcApp& app, const std::string& id, std::string_view text) {
  auto service = app.app().try_state<GrpcCallService>();
  ASSERT_TRUE(service->tasks->wait_idle(std::chrono::steady_clock::now() + 30s));
  const GrpcConnection record = *app.connection(id);
  EXPECT_EQ(record.state, GrpcConnectionState::Closed);
  EXPECT_EQ(record.status, 2);
  const GrpcEvent end = app.events(id).back();
  EXPECT_EQ(end.event_type, kEnd);
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.error.value_or("").find(text), std::string::npos) << end.error.value_or("");
}

// A server that ends its answer without a status: the call is recorded as failed, saying so.
TEST(GrpcCalls, AnAnswerWithoutAStatusIsRecordedAsAFailedCall) {
  namespace h2 = grpc::test_support::h2;
  grpc::test_support::H2FrameServer server([](grpc::test_support::H2Peer& peer, std::uint32_t stream) {
    peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message("\x0a\x01x")) +
               h2::headers(stream, {{"x-other", "1"}}, true));
  });
  GrpcApp app;
  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  for (const std::string method : {"Say", "Count"}) {
    SCOPED_TRACE(method);
    auto id = app.go(app.request({{"url", server.url()}, {"service", "quib.test.Echo"}, {"method", method}}),
                     Json::array({echo_proto.string()}));
    ASSERT_TRUE(id) << id.error();
    expect_failed_as_unknown(app, *id, "No status received");
  }
}

// A status outside gRPC's codes is recorded as Unknown with what the server sent, on every kind
// of call: -1 is the status of a record whose call has not ended.
TEST(GrpcCalls, AStatusOutsideGrpcsCodesIsRecordedAsUnknownWithTheServersText) {
  namespace h2 = grpc::test_support::h2;
  grpc::test_support::H2FrameServer server;
  GrpcApp app;
  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  const std::pair<std::string, std::string> statuses[] = {{"-1", "Unknown status code -1 (-1): minus"},
                                                           {"99", "Unknown status code 99 (99): minus"}};
  for (const auto& [status, text] : statuses) {
    server.play([status](grpc::test_support::H2Peer& peer, std::uint32_t stream) {
      peer.write(h2::headers(stream, h2::grpc_head(), false) + h2::data(stream, h2::message("\x0a\x01x")) +
                 h2::headers(stream, h2::grpc_trailers(status, "minus"), true));
    });
    for (const std::string method : {"Say", "Count", "Gather"}) {
      SCOPED_TRACE(status + ", " + method);
      auto id = app.go(app.request({{"url", server.url()}, {"service", "quib.test.Echo"}, {"method", method}}),
                       Json::array({echo_proto.string()}));
      ASSERT_TRUE(id) << id.error();
      if (method == "Gather") app.send(*id, "Commit");
      expect_failed_as_unknown(app, *id, text);
    }
  }
}

// A status message is bytes on the wire: those that are not UTF-8 are stored as U+FFFD, so the
// listening window stays connected and the call's history reads back; the record keeps the
// text too. An event an earlier version stored with the raw bytes reads back the same way.
TEST(GrpcCalls, AStatusMessageThatIsNotUtf8IsStoredAsReplacementsAndReadsBack) {
  namespace h2 = grpc::test_support::h2;
  std::mutex mutex;
  std::string said;
  grpc::test_support::H2FrameServer server([&](grpc::test_support::H2Peer& peer, std::uint32_t stream) {
    std::string message;
    {
      const std::lock_guard lock(mutex);
      message = said;
    }
    peer.write(h2::headers(stream, h2::grpc_head(), false) +
               h2::headers(stream, {{"grpc-status", "2"}, {"grpc-message", message}}, true));
  });
  GrpcApp app;
  const auto echo_proto = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/echo.proto";
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string sent;
    std::string stored;
  };
  const Case cases[] = {
      {"%C3", replacement}, {"%FF", replacement}, {"a\xff", "a" + replacement}, {"caf%C3%A9", "caf\xC3\xA9"}};
  std::string last_id;
  for (const Case& c : cases) {
    for (const std::string method : {"Say", "Count"}) {
      SCOPED_TRACE(c.sent + " " + method);
      {
        const std::lock_guard lock(mutex);
        said = c.sent;
      }
      auto id = app.go(app.request({{"url", server.url()}, {"service", "quib.test.Echo"}, {"method", method}}),
                       Json::array({echo_proto.string()}));
      ASSERT_TRUE(id) << id.error();
      const GrpcConnection record = app.closed(*id);
      EXPECT_EQ(record.status, 2);
      const GrpcEvent end = app.events(*id).back();
      EXPECT_EQ(end.event_type, kEnd);
      const std::string shown = method == "Say" ? "Unknown (2): " + c.stored : c.stored;
      EXPECT_EQ(end.error, shown);
      EXPECT_EQ(record.error, shown);
      // As stored, past the readers' own repair of what earlier versions left.
      auto connection = query_manager_state(app.app()).write_pool().get();
      ASSERT_TRUE(connection);
      auto statement = connection->get().prepare("SELECT error FROM grpc_events WHERE connection_id = '" + *id +
                                                 "' AND event_type = '\"connection_end\"'");
      ASSERT_TRUE(statement);
      ASSERT_TRUE(statement->step().value_or(false));
      EXPECT_EQ(statement->row().text(0), shown);
      last_id = *id;
    }
  }

  // Raw bytes written straight into the file, as an earlier version left them.
  {
    auto connection = query_manager_state(app.app()).write_pool().get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->get().execute("UPDATE grpc_events SET error = CAST(X'41FF42' AS TEXT) WHERE "
                                          "connection_id = '" + last_id + "' AND event_type = '\"connection_end\"'"));
  }
  EXPECT_EQ(app.events(last_id).back().error, "A" + replacement + "B");
  EXPECT_TRUE(app.ipc().rpc("models_grpc_events", Json{{"connectionId", last_id}}.dump()));  // still connected
}

TEST(GrpcCalls, ASecondCallReusesThePoolAndTheTwentyFirstPrunesTheOldest) {
  TestServer server;
  GrpcApp app;
  const std::string request = app.echo_request(server, "Say", R"({"text": "x"})");
  std::vector<std::string> ids;
  {
    grpc::test_support::LogCapture reflection("quib_grpc::reflection");
    for (int i = 0; i < 2; ++i) {
      auto id = app.go(request);
      ASSERT_TRUE(id) << id.error();
      ids.push_back(*id);
      EXPECT_EQ(app.closed(*id).status, 0);
    }
    EXPECT_EQ(reflection.count("Fetching descriptors for quib.test.Echo"), 1) << reflection.text();
  }
  while (ids.size() < 21) {
    auto id = app.go(request);
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
    app.closed(*id);
  }
  auto db = query_manager_db(app.app());
  ASSERT_TRUE(db);
  auto kept = models::list_grpc_connections(*db, app.workspace());
  ASSERT_TRUE(kept);
  std::vector<std::string> kept_ids;
  for (const auto& c : *kept) kept_ids.push_back(c.id);
  std::ranges::sort(kept_ids);
  std::vector<std::string> expected(ids.begin() + 1, ids.end());
  std::ranges::sort(expected);
  EXPECT_EQ(kept_ids, expected);
}

TEST(GrpcCalls, ACallWhoseRecordsAreDeletedEndsAndAFullQueueSaysSo) {
  TestServer server;
  GrpcApp app;
  // A unary call never reads its client messages: the texts wait until there is no more room.
  const std::string held = app.echo_request(server, "Say", R"({"tags": ["hold"]})");
  auto id = app.go(held);
  ASSERT_TRUE(id) << id.error();
  for (int i = 0; i < 40; ++i) app.send(*id, {{"Message", "{}"}});
  const auto events = app.events_once(*id, kError, 1);
  EXPECT_EQ(std::ranges::find(events, kError, &GrpcEvent::event_type)->content,
            "Failed to send message: 16 messages are already waiting to be sent; this one was dropped");

  // Deleting the request's connections ends the call; its record does not come back.
  ASSERT_TRUE(app.ipc().rpc("cmd_delete_all_grpc_connections", Json{{"requestId", held}}.dump()));
  auto service = app.app().try_state<GrpcCallService>();
  EXPECT_TRUE(service->tasks->wait_idle(std::chrono::steady_clock::now() + 60s));
  EXPECT_FALSE(app.connection(*id));
  EXPECT_TRUE(app.events(*id).empty());
}

// The number a tick of the Count stream carries (proto3 leaves out a 0, and writes an int64 as text).
std::int64_t tick_of(const GrpcEvent& event) {
  const Json message = Json::parse(event.content);
  if (!message.contains("big")) return 0;
  return message["big"].is_string() ? std::stoll(message["big"].get<std::string>()) : message["big"].get<std::int64_t>();
}

TEST(GrpcCalls, AStreamWhoseEventsCannotBeStoredEndsWithTheErrorAndNoGap) {
  TestServer server;
  GrpcApp app;
  // Ticks every 2 ms until the call is cancelled.
  auto id = app.go(app.echo_request(server, "Count", R"({"tags": ["tick"]})"));
  ASSERT_TRUE(id) << id.error();
  (void)app.events_once(*id, kServer, 3);
  {
    // The next batch waits out the busy time-out and fails: the call ends, and its stream with it.
    WriteLock lock(app.app());
    for (int i = 0; i < 800 && server.open_calls() != 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(server.open_calls(), 0) << "the call went on after its events could not be stored";
  }
  const GrpcConnection record = app.closed(*id);
  ASSERT_TRUE(record.error) << "the record does not say why the call ended";
  EXPECT_NE(record.error->find("database is locked"), std::string::npos) << *record.error;
  EXPECT_EQ(record.status, 14);
  // The ticks stored are the stream's first ones, none missing and nothing after them.
  const auto events = app.events(*id);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(timeline({events.begin(), events.begin() + 3}),
            (Timeline{{kStart, "Connecting to " + record.url}, {kClient, R"({"tags": ["tick"]})"},
                      {kInfo, "Received response with metadata"}}));
  for (std::size_t i = 3; i < events.size(); ++i) {
    ASSERT_EQ(events[i].event_type, kServer) << "event " << i;
    ASSERT_EQ(tick_of(events[i]), static_cast<std::int64_t>(i - 3)) << "event " << i;
  }
}

// Replies of a megabyte come far faster than the store takes them: the recording holds no more
// than its byte budget and a message or two (counted by the recorder itself), and still stores
// every reply in order. Before, it held what 256 queued, 256 in a run and 32 read ahead came to.
TEST(GrpcCalls, AStreamOfLargeRepliesHoldsItsByteBudgetAndLosesNone) {
  TestServer server;
  GrpcApp app(false);  // nothing reads the broadcasts
  constexpr int kReplies = 48;
  const std::string text(1 << 20, 'x');
  auto id = app.go(app.echo_request(server, "Count",
                                    R"({"text": ")" + text + R"(", "big": )" + std::to_string(kReplies) + "}"));
  ASSERT_TRUE(id) << id.error();
  // The count is noted once the stream's recording has let go of everything; storing the
  // replies takes seconds, and a minute or more under a sanitizer.
  auto service = app.app().try_state<GrpcCallService>();
  ASSERT_TRUE(service->tasks->wait_idle(std::chrono::steady_clock::now() + 300s));
  const GrpcConnection record = app.closed(*id);
  EXPECT_EQ(record.status, 0);
  const std::size_t held = service->tasks->most_held();
  const std::size_t message = text.size() + 64;  // the reply's JSON text
  std::cout << "a stream of " << kReplies << " replies of " << text.size() << " bytes held at most " << held
            << " bytes\n";
  EXPECT_LE(held, GrpcCallService::kStreamBytes + 2 * message);
  EXPECT_GE(held, GrpcCallService::kStreamBytes / 2) << "the store kept up: the budget was never reached";

  // Read in place: as a reply over the IPC these would be more than a window takes at once.
  auto db = query_manager_db(app.app());
  ASSERT_TRUE(db);
  auto events = models::list_grpc_events(*db, *id);
  ASSERT_TRUE(events);
  std::ranges::reverse(*events);
  std::vector<std::int64_t> ticks;
  for (const GrpcEvent& event : *events) {
    if (event.event_type != kServer) continue;
    ticks.push_back(tick_of(event));
    ASSERT_EQ(Json::parse(event.content)["text"].get<std::string>().size(), text.size());
  }
  std::vector<std::int64_t> expected(kReplies);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ticks, expected);
}

// Calls of one request to a port where nothing listens, many at once: each stores its record
// (pruning the history as it goes) and closes it with its failure, and no other call's prune
// takes it before that close. Once all have ended the request keeps 20.
TEST(GrpcCalls, ManyConcurrentFailingCallsEachKeepTheirRecord) {
  GrpcApp app;
  const http::test_support::RefusingPort nothing;
  const std::string refused = "127.0.0.1:" + std::to_string(nothing.port());
  const std::string id = app.request({{"url", refused}, {"service", "quib.test.Echo"}, {"method", "Unary"}});
  // Each failing connect waits out the channel's first attempts: a few calls past the 20 do.
  std::mutex mutex;
  std::vector<std::string> failures;
  call_side_by_side(32, 2, [&] { return app.client(); }, [&](shell::IpcClient& client) {
    auto reply = client.rpc("cmd_grpc_go", Json{{"requestId", id}, {"protoFiles", Json::array()}}.dump());
    if (reply) return;
    std::lock_guard lock(mutex);
    failures.push_back(reply.error());
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls unrecorded, the first: " << failures.front();
  auto db = query_manager_db(app.app());
  ASSERT_TRUE(db);
  auto kept = models::list_grpc_connections(*db, app.workspace());  // the request's alone
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->size(), 20u);
  for (const GrpcConnection& connection : *kept) {
    EXPECT_EQ(connection.state, GrpcConnectionState::Closed);
    EXPECT_TRUE(connection.error && !connection.error->empty());
  }
}

}  // namespace
}  // namespace quib::app_client
