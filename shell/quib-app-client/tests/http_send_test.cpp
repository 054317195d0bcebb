// The send commands through `rpc` over real IPC clients, a real database and a real HTTP server
// on 127.0.0.1: the stored send with its record, timeline, body file, pruning, cookie jar and
// cancel event, and the unsaved send with its body in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "quib/app_client/http_request.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/model_changes.hpp"
#include "quib/plugins/events.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/pipeline.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/http/manager.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/ids.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using http::test_support::Server;
using namespace std::chrono_literals;


// The application with one workspace; requests are added per test.
class HttpSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  }

  std::string add_request(const std::string& url, Json extra = Json::object()) {
    Json model = {{"model", "http_request"}, {"workspaceId", workspace_}, {"name", "R"}, {"url", url}};
    model.update(extra);
    return new_id(*client_, model);
  }

  std::expected<Json, std::string> send(const std::string& request_id, Json extra = Json::object()) {
    Json params = {{"requestId", request_id}};
    params.update(extra);
    auto reply = client_->rpc("cmd_send_http_request", params.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply);
  }

  // Sends an rpc call without waiting for its reply (answered with `id`).
  void start_call(shell::IpcClient& client, int id, std::string_view command, const Json& payload) {
    Json call = {{"id", id}, {"cmd", "rpc"}, {"args", {{"cmd", command}, {"payload", payload}}}};
    ASSERT_TRUE(client.send_text(call.dump()));
  }

  void emit(shell::IpcClient& client, const std::string& event) {
    ASSERT_TRUE(client.send_text(Json{{"event", event}, {"payload", nullptr}}.dump()));
  }

  std::vector<models::HttpResponse> responses_of(const std::string& request_id) {
    auto db = query_manager_db(fixture_.app()).value();
    auto responses = list_http_responses_of_request(db, request_id);
    EXPECT_TRUE(responses) << responses.error().message();
    return responses ? *responses : std::vector<models::HttpResponse>{};
  }

  AppFixture fixture_;
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
};

TEST_F(HttpSendTest, AStoredSendRecordsItsResponseTimelineAndBodyFile) {
  Server server([](const http::test_support::Request&) {
    return http::test_support::reply("hello body", 200, {{"X-Test", "yes"}});
  });
  auto watcher = fixture_.client("main_0");
  auto request_id = add_request(server.url("/hello"));

  auto sent = send(request_id);
  ASSERT_TRUE(sent) << sent.error();
  const Json& response = *sent;
  EXPECT_EQ(response["model"], "http_response");
  EXPECT_EQ(response["requestId"], request_id);
  EXPECT_EQ(response["state"], "closed");
  EXPECT_EQ(response["status"], 200);
  EXPECT_TRUE(response["error"].is_null()) << response["error"];
  bool header = false;
  for (const auto& entry : response["headers"]) {
    std::string name = entry["name"];
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    header = header || (name == "x-test" && entry["value"] == "yes");
  }
  EXPECT_TRUE(header) << response["headers"];
  ASSERT_TRUE(response["bodyPath"].is_string());
  EXPECT_EQ(read_file(response["bodyPath"].get<std::string>()), "hello body");
  const std::string id = response["id"];
  EXPECT_TRUE(id.starts_with("rs_")) << id;

  // Another client sees the record go through its states, each a write of the calling window.
  std::vector<std::string> states;
  for (int i = 0; i < 200; ++i) {
    auto message = watcher.receive();
    ASSERT_TRUE(message) << message.error().text;
    auto event = Json::parse(*message);
    if (event.value("event", "") != "model_writes") continue;
    for (const auto& payload : event["payload"]) {
      if (payload["model"]["model"] != "http_response" || payload["model"]["id"] != id) continue;
      EXPECT_EQ(payload["updateSource"], Json::parse(R"({"type":"window","label":"main_0"})"));
      std::string state = payload["model"]["state"];
      if (states.empty() || states.back() != state) states.push_back(state);
    }
    if (!states.empty() && states.back() == "closed") break;
  }
  // A body that came with its head closes the record in the head's write.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), "initialized");
  EXPECT_EQ(states.back(), "closed");
  EXPECT_LE(states.size(), 3u);

  auto db = query_manager_db(fixture_.app()).value();
  auto events = list_http_response_events(db, id);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_GT(events->size(), 6u);
  for (std::size_t i = 0; i < events->size(); ++i) {
    SCOPED_TRACE(i);
    const bool setting = std::holds_alternative<models::HttpResponseEventSetting>((*events)[i].event);
    EXPECT_EQ(setting, i < 6);
  }
}

// Gates a test opens for its server's session; all open when the guard goes, so a session never
// waits past its test.
class Gates {
 public:
  void open(int gate) {
    {
      const std::lock_guard lock(mutex_);
      opened_ = std::max(opened_, gate + 1);
    }
    changed_.notify_all();
  }
  void wait(int gate) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ > gate; });
  }
  struct OpenAll {
    std::shared_ptr<Gates> gates;
    ~OpenAll() { gates->open(std::numeric_limits<int>::max() - 1); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
};

// The next write of one request's response as a window hears it: the payload's record.
// The request's response records as a window hears them, one at a time: one `model_writes`
// event may carry several writes (those committed while the last event was on its way).
class ResponseWrites {
 public:
  ResponseWrites(shell::IpcClient& watcher, std::string request_id)
      : watcher_(watcher), request_id_(std::move(request_id)) {}

  // The next write of a response to the request; null once the connection has nothing more.
  Json next() {
    while (pending_.empty()) {
      auto message = watcher_.receive();
      if (!message) return Json();
      auto event = Json::parse(*message);
      if (event.value("event", "") != "model_writes") continue;
      for (const auto& payload : event["payload"]) {
        if (payload["model"]["model"] == "http_response" && payload["model"]["requestId"] == request_id_) {
          pending_.push_back(payload["model"]);
        }
      }
    }
    Json front = std::move(pending_.front());
    pending_.pop_front();
    return front;
  }

 private:
  shell::IpcClient& watcher_;
  std::string request_id_;
  std::deque<Json> pending_;
};

bool has_header(const Json& rows, std::string_view name, std::string_view value) {
  for (const auto& row : rows) {
    std::string lowered = row["name"];
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered == name && row["value"] == value) return true;
  }
  return false;
}

// The server answers its head only once the window has heard the record as it went out, and its
// body only once the window has heard the head: each stage is heard when it happens, as a write
// of its own.
TEST_F(HttpSendTest, AWindowHearsEveryStageOfASendWhenItHappens) {
  auto gates = std::make_shared<Gates>();
  http::test_support::RawServer server([gates](http::test_support::RawServer::Connection& connection) {
    if (!connection.read_until("\r\n\r\n")) return;
    gates->wait(0);
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Stage: head\r\n\r\n");
    gates->wait(1);
    connection.write("body");
  });
  const Gates::OpenAll open_at_exit{gates};
  auto watcher = fixture_.client("main_0");
  const std::string request_id = add_request(
      server.url("/stages"), {{"headers", Json::array({{{"enabled", true}, {"name", "X-Mine"}, {"value", "1"}}})}});
  start_call(*client_, 1, "cmd_send_http_request", {{"requestId", request_id}});
  ResponseWrites writes(watcher, request_id);

  // The command's record, then the same record as it goes out, while the server holds its head.
  Json heard = writes.next();
  ASSERT_EQ(heard["state"], "initialized") << heard.dump();
  EXPECT_EQ(heard["url"], "");
  const std::string id = heard["id"];
  heard = writes.next();
  EXPECT_EQ(heard["state"], "initialized") << heard.dump();
  EXPECT_EQ(heard["url"], server.url("/stages"));
  EXPECT_TRUE(has_header(heard["requestHeaders"], "x-mine", "1")) << heard.dump();

  // The head, while the server holds its body.
  gates->open(0);
  heard = writes.next();
  EXPECT_EQ(heard["state"], "connected") << heard.dump();
  EXPECT_EQ(heard["status"], 200);
  EXPECT_TRUE(has_header(heard["headers"], "x-stage", "head")) << heard.dump();

  // Then the closed record (a slow machine may have a progress write in between).
  gates->open(1);
  do {
    heard = writes.next();
  } while (heard["state"] == "connected");
  EXPECT_EQ(heard["state"], "closed") << heard.dump();
  EXPECT_EQ(heard["contentLength"], 4);
  auto reply = Json::parse(next_reply(*client_));
  EXPECT_EQ(reply["ok"]["state"], "closed") << reply.dump();

  // The journal has each stage as a row of its own, in that order.
  auto db = query_manager_db(fixture_.app()).value();
  auto journal = models::list_model_changes_since(db, 0, 10000);
  ASSERT_TRUE(journal) << journal.error().message();
  std::vector<std::string> stages;
  for (const auto& row : *journal) {
    if (!row.payload) continue;
    const auto* response = std::get_if<models::HttpResponse>(&row.payload->model);
    if (!response || response->id != id) continue;
    std::string stage = response->state == models::HttpResponseState::Initialized ? "initialized"
                        : response->state == models::HttpResponseState::Connected ? "connected"
                                                                                    : "closed";
    if (stage == "initialized" && !response->url.empty()) stage += " with URL";
    if (stages.empty() || stages.back() != stage || stage != "connected") stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"initialized", "initialized with URL", "connected", "closed"}));
}

TEST_F(HttpSendTest, TwentyFiveStoredResponsesBecomeTwentyAfterTheNextSend) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("x"); });
  auto request_id = add_request(server.url("/"));
  // Imported records keep their own times, so the oldest are known.
  std::vector<std::string> seeded;
  auto& blobs = blob_manager_state(fixture_.app());
  for (int i = 0; i < 25; ++i) {
    models::HttpResponse response;
    response.workspace_id = workspace_;
    response.request_id = request_id;
    response.state = models::HttpResponseState::Closed;
    response.created_at = models::to_date_time(std::chrono::system_clock::now() - std::chrono::hours(100 - i));
    auto stored = upsert_http_response(fixture_.app(), response, models::UpdateSourceImport{}, blobs);
    ASSERT_TRUE(stored) << stored.error().message();
    seeded.push_back(stored->id);
  }

  auto sent = send(request_id);
  ASSERT_TRUE(sent) << sent.error();
  std::set<std::string> kept;
  for (const auto& response : responses_of(request_id)) kept.insert(response.id);
  std::set<std::string> expected(seeded.begin() + 6, seeded.end());
  expected.insert((*sent)["id"].get<std::string>());
  EXPECT_EQ(kept, expected);
}

TEST_F(HttpSendTest, ARefusedConnectionClosesTheRecordWithTheSendError) {
  // A port bound for the whole test but never listened on: a connection to it is refused, and no
  // other test's server can take it meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket reserved(io);
  reserved.open(boost::asio::ip::tcp::v4());
  reserved.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = reserved.local_endpoint().port();
  auto request_id = add_request("http://127.0.0.1:" + std::to_string(port) + "/");
  auto sent = send(request_id);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["state"], "closed");
  ASSERT_TRUE((*sent)["error"].is_string());
  const std::string error = (*sent)["error"];
  EXPECT_TRUE(error.starts_with("Failed to send request: ")) << error;
  EXPECT_EQ((*sent)["elapsed"], (*sent)["elapsedHeaders"]);

  auto stored = responses_of(request_id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].state, models::HttpResponseState::Closed);
  EXPECT_EQ(stored[0].error, error);
}

TEST_F(HttpSendTest, AMissingEnvironmentOnlyWarnsAndAMissingCookieJarFailsWithTheRecordClosed) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("x"); });
  auto request_id = add_request(server.url("/"));

  {
    LogCapture log(app_log());
    auto sent = send(request_id, {{"environmentId", "ev_missing"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["status"], 200);
    EXPECT_TRUE(log.contains("Failed to find environment by id ev_missing "));
  }

  auto db = query_manager_db(fixture_.app()).value();
  auto missing = get_cookie_jar(db, "cj_missing");
  ASSERT_FALSE(missing);
  auto failed = send(request_id, {{"cookieJarId", "cj_missing"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), missing.error().message());
  auto stored = responses_of(request_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(server.requests().size(), 1u) << "the failed send reached no server";
  int failed_records = 0;
  for (const auto& response : stored) {
    EXPECT_EQ(response.state, models::HttpResponseState::Closed);
    failed_records += response.error == missing.error().message();
  }
  EXPECT_EQ(failed_records, 1);
}

TEST_F(HttpSendTest, AuthenticationSchemesWithoutAPluginFailBeforeTheSend) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("x"); });
  struct Case {
    Json auth;
    std::string error;  // empty: the send succeeds
  };
  const std::vector<Case> cases = {
      {{{"authenticationType", "none"}}, ""},
      {{{"authenticationType", "basic"}, {"authentication", {{"disabled", true}}}}, ""},
      {{{"authenticationType", "basic"}, {"authentication", {{"disabled", "true"}}}},
       "Failed to prepare request before send: Failed to apply authentication plugin: Auth "
       "plugin not found: basic. The authentication types the plugins provide are test-token"},
      {{{"authenticationType", "None"}},
       "Failed to prepare request before send: Failed to apply authentication plugin: Auth "
       "plugin not found: None. The authentication types the plugins provide are test-token"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.auth.dump());
    const auto before = server.requests().size();
    auto sent = send(add_request(server.url("/"), row.auth));
    ASSERT_TRUE(sent) << sent.error();
    if (row.error.empty()) {
      EXPECT_EQ((*sent)["status"], 200);
      EXPECT_EQ(server.requests().size(), before + 1);
    } else {
      EXPECT_EQ((*sent)["error"], row.error);
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

TEST_F(HttpSendTest, TwentyConcurrentSendsToASlowServerAllCompleteAndKeepEveryCookie) {
  std::atomic<int> next{0};
  Server server([&](const http::test_support::Request&) {
    const int n = next++;
    auto response = http::test_support::reply("slow " + std::to_string(n), 200,
                                         {{"Set-Cookie", "c" + std::to_string(n) + "=v; Path=/"}});
    response.delay = 300ms;
    return response;
  });
  auto request_id = add_request(server.url("/slow"));
  auto jar = new_id(*client_, {{"model", "cookie_jar"}, {"workspaceId", workspace_}, {"name", "J"}});

  constexpr int kSends = 20;
  for (int i = 0; i < kSends; ++i) {
    start_call(*client_, 1000 + i, "cmd_send_http_request",
               {{"requestId", request_id}, {"cookieJarId", jar}});
  }
  for (int i = 0; i < kSends; ++i) {
    auto reply = Json::parse(next_reply(*client_));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["status"], 200) << reply.dump();
    EXPECT_TRUE(reply["ok"]["error"].is_null()) << reply.dump();
  }

  auto db = query_manager_db(fixture_.app()).value();
  auto stored = get_cookie_jar(db, jar);
  ASSERT_TRUE(stored) << stored.error().message();
  std::set<std::string> names;
  for (const auto& cookie : stored->cookies) names.insert(cookie.name);
  std::set<std::string> expected;
  for (int i = 0; i < kSends; ++i) expected.insert("c" + std::to_string(i));
  EXPECT_EQ(names, expected);
}

TEST_F(HttpSendTest, ACancelEventStopsOnlyItsOwnSend) {
  // The send to be cancelled would wait half a minute; the other answers after a moment.
  Server server([](const http::test_support::Request& request) {
    auto response = http::test_support::reply("full body of " + request.target);
    response.delay = request.target == "/stuck" ? 30s : 1s;
    return response;
  });
  auto stuck = add_request(server.url("/stuck"));
  auto other = add_request(server.url("/other"));
  auto watcher = fixture_.client("main_0");

  start_call(*client_, 1, "cmd_send_http_request", {{"requestId", stuck}});
  start_call(*client_, 2, "cmd_send_http_request", {{"requestId", other}});
  std::string stuck_response;
  for (int i = 0; i < 200 && stuck_response.empty(); ++i) {
    auto message = watcher.receive();
    ASSERT_TRUE(message) << message.error().text;
    auto event = Json::parse(*message);
    if (event.value("event", "") != "model_writes") continue;
    for (const auto& payload : event["payload"]) {
      if (payload["model"]["model"] == "http_response" && payload["model"]["requestId"] == stuck) {
        stuck_response = payload["model"]["id"];
      }
    }
  }
  ASSERT_FALSE(stuck_response.empty());
  emit(watcher, "cancel_http_response_" + stuck_response);

  std::map<int, Json> replies;
  for (int i = 0; i < 2; ++i) {
    auto reply = Json::parse(next_reply(*client_));
    replies[reply["id"].get<int>()] = reply["ok"];
  }
  EXPECT_EQ(replies[1]["id"], stuck_response);
  EXPECT_EQ(replies[1]["state"], "closed");
  EXPECT_NE(replies[1]["error"].get<std::string>().find("Request canceled"), std::string::npos)
      << replies[1];
  EXPECT_EQ(replies[2]["status"], 200) << replies[2];
  EXPECT_EQ(read_file(replies[2]["bodyPath"].get<std::string>()), "full body of /other");

  // The ended send is gone: a late event only gives the warning, once each time.
  LogCapture log(app_log());
  for (int i = 0; i < 2; ++i) emit(watcher, "cancel_http_response_" + stuck_response);
  EXPECT_TRUE(watcher.rpc("models_get_settings", "{}"));  // after the events, on their connection
  EXPECT_EQ(log.count("Failed to send cancel event for request SendError { .. }"), 2u);
}

// A body whose list of numbers would not fit one message is refused before the list is built,
// with the ways that carry any size.
TEST_F(HttpSendTest, AnUnsavedReplyTooLargeForOneMessageIsRefusedBeforeItIsBuilt) {
  constexpr std::uint64_t kBody = std::uint64_t{64} << 20;  // "120," a byte: 256 MiB and more
  Server server([](const http::test_support::Request&) {
    http::test_support::Response large;
    large.generated_size = kBody;
    return large;
  });
  Json request = {{"model", "http_request"}, {"workspaceId", workspace_}, {"url", server.url("/large")}};
  auto sent = client_->rpc("cmd_send_ephemeral_request", Json{{"request", request}}.dump());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("the unsaved send's reply would be ")) << sent.error();
  EXPECT_NE(sent.error().find("its body of " + std::to_string(kBody) + " bytes as numbers), more than the 256 MiB"),
            std::string::npos)
      << sent.error();
  EXPECT_TRUE(sent.error().ends_with("a stored send (cmd_send_http_request) keeps the body in a file, and "
                                     "cmd_save_response copies it anywhere, at any size"))
      << sent.error();
}

TEST_F(HttpSendTest, AnUnsavedSendReturnsItsResponseAndBodyAndStoresNothing) {
  Server server([](const http::test_support::Request& request) {
    return http::test_support::reply(request.target == "/empty" ? "" : "unsaved");
  });
  auto stored_request = add_request(server.url("/stored"));

  Json request = {{"model", "http_request"}, {"id", stored_request}, {"workspaceId", workspace_},
                  {"url", server.url("/copy")}};
  auto sent = client_->rpc("cmd_send_ephemeral_request", Json{{"request", request}}.dump());
  ASSERT_TRUE(sent) << sent.error();
  auto result = Json::parse(*sent);
  EXPECT_EQ(result["response"]["status"], 200);
  EXPECT_EQ(result["response"]["requestId"], "");
  Json bytes = Json::array();
  for (unsigned char c : std::string("unsaved")) bytes.push_back(c);
  EXPECT_EQ(result["body"], bytes);
  EXPECT_TRUE(responses_of(stored_request).empty()) << "the stored request's history is untouched";
  // Nothing of the unsaved send stays in the responses directory.
  EXPECT_TRUE(result["response"]["bodyPath"].is_null());
  const auto responses_dir = fixture_.app().state<ResponsesDir>().path;
  EXPECT_TRUE(!std::filesystem::exists(responses_dir) || std::filesystem::is_empty(responses_dir));

  Json empty_request = request;
  empty_request["url"] = server.url("/empty");
  auto empty = client_->rpc("cmd_send_ephemeral_request", Json{{"request", empty_request}}.dump());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(Json::parse(*empty)["body"], Json::array());

  auto unreachable = client_->rpc(
      "cmd_send_ephemeral_request",
      Json{{"request", {{"model", "http_request"}, {"workspaceId", workspace_}, {"url", "http://127.0.0.1:1/"}}}}
          .dump());
  ASSERT_FALSE(unreachable);
  // The cause is in the answer, not only in the log.
  EXPECT_TRUE(unreachable.error().starts_with(
      "Unsaved response did not return a body: Failed to send request: Client error: "))
      << unreachable.error();

  auto db = query_manager_db(fixture_.app()).value();
  auto missing = get_environment(db, "ev_missing");
  ASSERT_FALSE(missing);
  auto no_environment = client_->rpc(
      "cmd_send_ephemeral_request",
      Json{{"request", request}, {"environmentId", "ev_missing"}}.dump());
  ASSERT_FALSE(no_environment);
  EXPECT_EQ(no_environment.error(), missing.error().message());
}

TEST_F(HttpSendTest, OneSharedEventCancelsEveryRunningUnsavedSend) {
  Server server([](const http::test_support::Request&) {
    auto response = http::test_support::reply("late");
    response.delay = 30s;
    return response;
  });
  Json request = {{"model", "http_request"}, {"workspaceId", workspace_}, {"url", server.url("/")}};
  start_call(*client_, 1, "cmd_send_ephemeral_request", {{"request", request}});
  start_call(*client_, 2, "cmd_send_ephemeral_request", {{"request", request}});
  server.wait_for_requests(2);
  ASSERT_EQ(server.requests().size(), 2u);
  emit(*client_, "cancel_http_response_");
  for (int i = 0; i < 2; ++i) {
    auto reply = Json::parse(next_reply(*client_));
    EXPECT_EQ(reply["error"], "Unsaved response did not return a body: Failed to send request: Request canceled")
        << reply.dump();
  }

  // Both listeners went with their sends: a later event warns once, not once for each send.
  LogCapture log(app_log());
  emit(*client_, "cancel_http_response_");
  EXPECT_TRUE(client_->rpc("models_get_settings", "{}"));
  EXPECT_EQ(log.count("Failed to send cancel event for ephemeral request SendError { .. }"), 1u);
}

// An ended send keeps no listener, however many have ended: a late cancel changes nothing and
// gets its warning once, and the clients the sends cached are left to the sweep.
TEST_F(HttpSendTest, EndedSendsLeaveNoListenerAndALateCancelWarnsOnce) {
  Server server([](const http::test_support::Request&) { return http::test_support::reply("ok"); });
  const auto stored = add_request(server.url("/stored"));
  const Json unsaved = {{"model", "http_request"}, {"workspaceId", workspace_}, {"url", server.url("/unsaved")}};
  shell::App& app = fixture_.app();
  const std::size_t listeners = app.listener_count();
  constexpr int kSends = 150;
  std::vector<std::string> response_ids;
  for (int i = 0; i < kSends; ++i) {
    auto sent = send(stored);
    ASSERT_TRUE(sent) << sent.error();
    response_ids.push_back((*sent)["id"]);
    ASSERT_TRUE(client_->rpc("cmd_send_ephemeral_request", Json{{"request", unsaved}}.dump()));
  }
  EXPECT_EQ(app.listener_count(), listeners);
  EXPECT_EQ(app.listener_count("cancel_http_response_"), 0u);
  EXPECT_EQ(app.listener_count("cancel_http_response_" + response_ids.front()), 0u);

  LogCapture log(app_log());
  emit(*client_, "cancel_http_response_");
  emit(*client_, "cancel_http_response_" + response_ids.back());
  EXPECT_TRUE(client_->rpc("models_get_settings", "{}"));  // after the events, on their connection
  EXPECT_EQ(log.count("Failed to send cancel event for ephemeral request SendError { .. }"), 1u);
  EXPECT_EQ(log.count("Failed to send cancel event for request SendError { .. }"), 1u);
  EXPECT_EQ(log.count("Failed to send cancel event"), 2u);
  // Nothing changed: the stored response is as its send left it.
  auto db = query_manager_db(app).value();
  auto response = get_http_response(db, response_ids.back());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->state, models::HttpResponseState::Closed);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->error, std::nullopt);

  // One client a send, kept for the cache's lifetime, and the timer that lets them go is armed.
  EXPECT_EQ(app.state<http::HttpConnectionManager>().size(), 2u * kSends);
  EXPECT_TRUE(app.state<ClientCacheSweep>().armed);
}

TEST(WindowAuthHook, SchemesThatAskNoPluginPassAnUnknownOneFailsAndACancelWins) {
  AppFixture fixture;
  fixture.start();
  struct Case {
    std::optional<std::string> scheme;
    Json values;
    bool canceled;
    std::string error;  // empty: success; else the start of the text
  };
  const std::vector<Case> cases = {
      {std::nullopt, Json::object(), false, ""},
      {"none", Json::object(), false, ""},
      {"basic", {{"disabled", true}, {"username", "u"}}, false, ""},
      {"basic", {{"disabled", "true"}}, false,
       "Failed to apply authentication plugin: Auth plugin not found: basic"},
      {"basic", {{"nested", {{"a", 1}}}}, false, "Failed to parse auth values: "},
      {std::nullopt, Json::object(), true, "Request canceled"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.scheme.value_or("(none)") + " " + row.values.dump());
    auto [sender, receiver] = send::cancel_channel();
    if (row.canceled) {
      ASSERT_TRUE(sender.cancel());
    }
    auto hook = window_auth_hook(fixture.app(), plugins::PluginContext::create("main_0", std::nullopt), receiver);
    models::HttpRequest rendered;
    rendered.authentication_type = row.scheme;
    for (const auto& [name, value] : row.values.items()) rendered.authentication[name] = value;
    http::SendableHttpRequest sendable;
    sendable.url = "http://127.0.0.1/";
    // The coroutine keeps references to its arguments: none may be a temporary.
    const std::string auth_context_id = "rq_1";
    auto applied = boost::asio::co_spawn(fixture.app().runtime().executor(),
                                         hook->apply(rendered, auth_context_id, sendable), boost::asio::use_future);
    auto result = applied.get();
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(row.error)) << result.error();
    }
    EXPECT_EQ(sendable.url, "http://127.0.0.1/");
    EXPECT_TRUE(sendable.headers.empty());
  }
}

}  // namespace
}  // namespace quib::app_client
