// The WebSocket commands through `rpc` over a real IPC client, a real database and real
// WebSocket servers on 127.0.0.1 (the HTTP test server's upgrade path): connect with its URL,
// headers, authentication and cookies, send, receive, close and delete, and the records each
// leaves. Authentication goes through the test plugins' "test-token" scheme.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <iostream>
#include <future>
#include <latch>
#include <thread>

#include "../src/window_log.hpp"
#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "quib/app_client/change_delivery.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/websocket_connections.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/transactions.hpp"
#include "quib/digest/digest.hpp"
#include "quib/ws/handshake.hpp"
#include "quib/ws/log.hpp"
#include "quib/log/log.hpp"
#include "support/gate.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace asio = boost::asio;
using codec::Json;
using http::test_support::Request;
using http::test_support::Server;
using http::test_support::WebSocketPeer;
using models::WebsocketConnection;
using models::WebsocketConnectionState;
using models::WebsocketEvent;
using models::WebsocketEventType;
using namespace std::chrono_literals;

std::string text_of(const WebsocketEvent& event) { return {event.message.begin(), event.message.end()}; }

// A WebSocket server whose sessions record what they receive and when they end.
class WsServer {
 public:
  using Session = std::function<void(WebSocketPeer&)>;
  explicit WsServer(Session session = nullptr,
                    std::vector<std::pair<std::string, std::string>> headers = {})
      : server_([this, session = std::move(session), headers = std::move(headers)](const Request&) {
          return http::test_support::websocket(
              [this, session](WebSocketPeer& peer) {
                if (session) {
                  session(peer);
                } else {
                  while (auto message = peer.read()) {
                    keep(message->data);
                    if (!peer.send(message->data, message->text)) break;
                  }
                }
                {
                  const std::lock_guard lock(mutex_);
                  ++ended_;
                }
                changed_.notify_all();
              },
              headers);
        }) {}

  void keep(std::string data) {
    {
      const std::lock_guard lock(mutex_);
      received_.push_back(std::move(data));
    }
    changed_.notify_all();
  }
  // Whether a session ended, or something was received, within 30 s.
  bool wait_ended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return ended_ > 0; });
  }
  bool wait_received() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return !received_.empty(); });
  }
  std::vector<std::string> received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  int ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<Request> requests() const { return server_.requests(); }
  std::string address(std::string_view path = "/") const {
    return "127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  int ended_ = 0;
  Server server_;
};

class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the set-up, so it wins over the program's own.
    fixture_.app().manage_shared(
        ws_ext::make_websocket_service(fixture_.app(), {.handshake_limit = handshake_limit_, .lookups = {}}));
    fixture_.start();
    client_.emplace(fixture_.client("main_0"));
    workspace_ = new_id(*client_, {{"model", "workspace"}, {"name", "W"}});
  }

  std::string add_request(const std::string& url, Json extra = Json::object()) {
    Json model = {{"model", "websocket_request"}, {"workspaceId", workspace_}, {"name", "R"}, {"url", url}};
    model.update(extra);
    return new_id(*client_, model);
  }

  std::expected<Json, std::string> call(std::string_view command, const Json& args) {
    auto reply = client_->rpc(std::string(command), args.dump());
    if (!reply) return std::unexpected(reply.error());
    return Json::parse(*reply);
  }

  Json connect(const std::string& request_id, Json extra = Json::object()) {
    Json args = {{"requestId", request_id}};
    args.update(extra);
    auto connected = call("cmd_ws_connect", args);
    EXPECT_TRUE(connected) << connected.error();
    return connected ? *connected : Json();
  }

  std::optional<WebsocketConnection> connection(const std::string& id) {
    auto db = query_manager_db(fixture_.app()).value();
    auto found = get_websocket_connection(db, id);
    if (!found) return std::nullopt;
    return *found;
  }

  // Oldest first.
  std::vector<WebsocketEvent> events(const std::string& connection_id) {
    auto db = query_manager_db(fixture_.app()).value();
    auto listed = list_websocket_events(db, connection_id).value();
    std::ranges::reverse(listed);
    return listed;
  }

  // Whether `done` came to hold within 30 s, looked at again at each write the copy tells its
  // windows of. The listening window is open only while it waits: one that does not read would
  // hold up the copy's deliveries.
  bool until(const std::function<bool()>& done) {
    auto watcher = fixture_.client("main_0");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto message = watcher.receive(left);
      if (!message || !*message) return done();
    }
    return true;
  }

  // The connection once it is `closed`; fails the test when that takes more than 30 s.
  WebsocketConnection closed(const std::string& id) {
    std::optional<WebsocketConnection> found;
    const bool ended = until([&] {
      found = connection(id);
      return found && found->state == WebsocketConnectionState::Closed;
    });
    if (!ended) ADD_FAILURE() << "connection " << id << " was not closed";
    return found.value_or(WebsocketConnection{});
  }

  std::chrono::milliseconds handshake_limit_ = 2s;
  AppFixture fixture_;
  std::optional<shell::IpcClient> client_;
  std::string workspace_;
};

TEST_F(WebsocketTest, ConnectBuildsTheUrlHeadersAuthenticationAndCookies) {
  WsServer server(nullptr, {{"Set-Cookie", "fresh=1; Path=/"}, {"X-Server", "Yes"}});
  const std::string rendered_url = server.address("/rooms/:room?x=0");
  const auto request_id = add_request(
      rendered_url,
      {{"headers", Json::array({{{"enabled", true}, {"name", "X-Custom"}, {"value", "yes"}},
                                {{"enabled", true}, {"name", "Cookie"}, {"value", "mine=1"}}})},
       {"urlParameters", Json::array({{{"enabled", true}, {"name", ":room"}, {"value", "lobby"}},
                                      {{"enabled", true}, {"name", "p"}, {"value", "1"}},
                                      {{"enabled", true}, {"name", "token"}, {"value", "a b"}},
                                      {{"enabled", false}, {"name", "off"}, {"value", "x"}}})},
       {"authenticationType", "test-token"},
       {"authentication", {{"token", "secret"}, {"account", "k v"}, {"extraHeader", "Bad Name"}}}});
  models::CookieJar jar;
  jar.workspace_id = workspace_;
  jar.name = "J";
  models::Cookie session;
  session.name = "session";
  session.value = "abc";
  session.domain = models::CookieDomainHostOnly{"127.0.0.1"};
  session.path = "/";
  jar.cookies.push_back(session);
  auto stored_jar = upsert_cookie_jar(fixture_.app(), jar, models::UpdateSourceBackground{});
  ASSERT_TRUE(stored_jar) << stored_jar.error().message();

  const Json answer = connect(request_id, {{"cookieJarId", stored_jar->id}});
  EXPECT_EQ(answer["state"], "connected");
  EXPECT_EQ(answer["status"], 101);
  EXPECT_EQ(answer["url"], rendered_url);
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["elapsed"], 0);
  for (const auto& header : answer["headers"]) {
    const std::string name = header["name"];
    EXPECT_TRUE(std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
  }
  EXPECT_NE(std::ranges::find(answer["headers"], Json{{"name", "x-server"}, {"value", "Yes"}}),
            answer["headers"].end());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The plugin's query pair comes before the remaining URL parameters.
  EXPECT_EQ(requests[0].target, "/rooms/lobby?x=0&account=k+v&p=1&token=a+b");
  EXPECT_EQ(requests[0].header("X-Custom"), "yes");
  // The plugin saw the rendered URL before anything was added, and the owner's id as its MD5.
  EXPECT_EQ(requests[0].header("X-Test-Token"), "secret");
  EXPECT_EQ(requests[0].header("X-Test-Seen"), "POST " + rendered_url);
  EXPECT_EQ(requests[0].header("X-Test-Context"), digest::hex_digest(request_id, digest::Algorithm::md5));
  EXPECT_EQ(requests[0].header("Bad Name"), "");  // a header the handshake cannot carry
  EXPECT_EQ(requests[0].header("Cookie"), "session=abc");  // the jar's replaces the user's

  const auto opened = events(answer["id"]);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].message_type, WebsocketEventType::Open);
  EXPECT_FALSE(opened[0].is_server);

  auto db = query_manager_db(fixture_.app()).value();
  std::set<std::string> names;
  const auto after = get_cookie_jar(db, stored_jar->id);
  ASSERT_TRUE(after);
  for (const auto& cookie : after->cookies) names.insert(cookie.name);
  EXPECT_EQ(names, (std::set<std::string>{"fresh", "session"}));
}

// A scheme no plugin offers, or a plugin that fails, fails the command with the plugin's own
// text and leaves the connection closed with it; a disabled scheme asks no plugin.
TEST_F(WebsocketTest, AuthenticationFailuresCloseTheRecordWithThePluginsText) {
  WsServer server;
  struct Case {
    std::string name;
    Json auth;
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {"no such scheme", {{"authenticationType", "None"}, {"authentication", Json::object()}},
       "Auth plugin not found: None. The authentication types the plugins provide are test-token"},
      {"the plugin throws", {{"authenticationType", "test-token"}, {"authentication", Json::object()}},
       "Plugin error: No token given"},
      {"disabled", {{"authenticationType", "test-token"}, {"authentication", {{"disabled", true}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request_id = add_request(server.address(), c.auth);
    auto answer = call("cmd_ws_connect", {{"requestId", request_id}});
    auto db = query_manager_db(fixture_.app()).value();
    auto stored = models::list_websocket_connections(db, workspace_);
    ASSERT_TRUE(stored);
    auto mine = std::ranges::find(*stored, request_id, &WebsocketConnection::request_id);
    ASSERT_NE(mine, stored->end());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["state"], "connected");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    EXPECT_EQ(mine->state, WebsocketConnectionState::Closed);
    EXPECT_EQ(mine->error, c.error);
  }
}

TEST_F(WebsocketTest, ConnectionsThatCannotBeMadeAreStoredClosedWithTheirError) {
  WsServer server;
  Server refusing([](const Request&) { return http::test_support::reply("no", 401); });
  struct Case {
    std::string name;
    std::string url;
    Json extra;
    std::string error;
  };
  const Case cases[] = {
      {"empty URL", "", Json::object(), "Failed to parse URL empty host"},
      {"401", "127.0.0.1:" + std::to_string(refusing.port()) + "/", Json::object(), "HTTP error: 401 Status"},
      {"line break in a header", server.address(),
       {{"headers", Json::array({{{"enabled", true}, {"name", "X-Evil"}, {"value", "a\r\nInjected: 1"}}})}},
       "Invalid value for header \"X-Evil\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = connect(add_request(c.url, c.extra));
    EXPECT_EQ(answer["state"], "closed");
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_TRUE(events(answer["id"]).empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebsocketTest, SendRecordsWhatWentOutAndTheForwarderWhatCameBack) {
  WsServer server;
  const auto request_id = add_request(server.address(), {{"message", "{\n  \"a\": 1 // why\n}"}});
  const Json connected = connect(request_id);
  const std::string id = connected["id"];

  auto sent = call("cmd_ws_send", {{"connectionId", id}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, connected);  // as read before the send
  // Only JSON loses its comments.
  ASSERT_TRUE(call("models_upsert", {{"model", {{"model", "websocket_request"}, {"id", request_id},
                                                 {"workspaceId", workspace_}, {"url", server.address()},
                                                 {"message", "hello // world"}}}}));
  ASSERT_TRUE(call("cmd_ws_send", {{"connectionId", id}}));
  // A close drains what arrives after it unread, so the echoes are awaited first.
  const auto echoes = [&] {
    return std::ranges::count_if(events(id), [](const WebsocketEvent& event) {
      return event.is_server && event.message_type == WebsocketEventType::Text;
    });
  };
  ASSERT_TRUE(until([&] { return echoes() >= 2; }));
  ASSERT_TRUE(call("cmd_ws_close", {{"connectionId", id}}));
  closed(id);

  EXPECT_EQ(server.received(), (std::vector<std::string>{"{\n  \"a\": 1\n}", "hello // world"}));
  std::vector<std::pair<bool, std::string>> seen;
  for (const auto& event : events(id)) {
    if (event.message_type == WebsocketEventType::Text) seen.emplace_back(event.is_server, text_of(event));
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(std::ranges::count(seen, std::pair{false, std::string("hello // world")}), 1);
  EXPECT_EQ(std::ranges::count(seen, std::pair{true, std::string("hello // world")}), 1);
}

TEST_F(WebsocketTest, TheServersMessagesAndItsEndAreRecorded) {
  struct Case {
    std::string name;
    WsServer::Session session;
    std::vector<std::pair<WebsocketEventType, std::string>> events;  // after the open event
  };
  const Case cases[] = {
      {"two texts and a close",
       [](WebSocketPeer& peer) {
         peer.send("one");
         peer.send("two");
         peer.close("bye");
       },
       {{WebsocketEventType::Text, "one"}, {WebsocketEventType::Text, "two"}, {WebsocketEventType::Close, "bye"}}},
      {"dropped",
       [](WebSocketPeer& peer) {
         peer.send("one");
         peer.drop();
       },
       {{WebsocketEventType::Text, "one"}, {WebsocketEventType::Close, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server(c.session);
    const Json connected = connect(add_request(server.address()));
    const WebsocketConnection final = closed(connected["id"]);
    EXPECT_EQ(final.status, 101);
    EXPECT_EQ(final.headers.size(), connected["headers"].size());
    const auto recorded = events(connected["id"]);
    ASSERT_EQ(recorded.size(), c.events.size() + 1);
    EXPECT_EQ(recorded[0].message_type, WebsocketEventType::Open);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(recorded[i + 1].message_type, c.events[i].first);
      EXPECT_EQ(text_of(recorded[i + 1]), c.events[i].second);
      EXPECT_TRUE(recorded[i + 1].is_server);
    }
  }
}

// A connection that ends without a close handshake is closed with what ended it as its error;
// one that closes well has none. Each server plays its end by hand after the upgrade, once the
// pong to its ping says the client reads.
TEST_F(WebsocketTest, AnEndThatIsNotACloseHandshakeIsTheRecordsError) {
  using http::test_support::RawServer;
  using http::test_support::websocket_client_frame;
  using http::test_support::websocket_server_frame;
  // Until the client's close frame, or the end of TCP: then the session ends TCP too.
  const auto until_close = [](RawServer::Connection& connection) {
    while (auto frame = websocket_client_frame(connection)) {
      if (frame->first == 0x8) return;
    }
  };
  struct Case {
    std::string name;
    std::function<void(RawServer::Connection&)> end;
    std::optional<std::string> error;
    Json settings = Json::object();
  };
  const Case cases[] = {
      {"a close handshake",
       [&](RawServer::Connection& connection) {
         (void)connection.write(websocket_server_frame(0x88, "\x03\xE8" "bye"));
         until_close(connection);
       },
       std::nullopt},
      {"a reset",
       [](RawServer::Connection& connection) {
         // Linux disconnects a TCP socket connected to AF_UNSPEC with a reset.
         sockaddr unspecified{};
         unspecified.sa_family = AF_UNSPEC;
         (void)::connect(connection.fd(), &unspecified, sizeof unspecified);
       },
       "Connection reset by peer"},
      {"TCP's end without a close frame", [](RawServer::Connection&) {}, "Connection reset without closing handshake"},
      {"a frame's head cut short", [](RawServer::Connection& connection) { (void)connection.write("\x81"); },
       "Connection reset without closing handshake"},
      {"a message past the size setting",
       [&](RawServer::Connection& connection) {
         (void)connection.write(websocket_server_frame(0x81, std::string(2000, 'a')));
         until_close(connection);
       },
       "The server sent a message of more than 1024 bytes, the request's message size setting "
       "(settingRequestMessageSize)",
       {{"settingRequestMessageSize", {{"enabled", true}, {"value", 1024}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawServer::Connection& connection) {
      const auto request = connection.read_until("\r\n\r\n");
      const auto answer = request ? http::test_support::websocket_upgrade_answer(*request) : std::nullopt;
      if (!answer || !connection.write(*answer + websocket_server_frame(0x89, ""))) return;
      const auto pong = websocket_client_frame(connection);
      if (!pong || pong->first != 0xA) return;
      c.end(connection);
    });
    const Json connected = connect(add_request("127.0.0.1:" + std::to_string(server.port()) + "/", c.settings));
    const WebsocketConnection final = closed(connected["id"]);
    EXPECT_EQ(final.status, 101);
    EXPECT_EQ(final.error, c.error);
    // The close event stays the server's, empty when it sent none.
    const auto recorded = events(connected["id"]);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().message_type, WebsocketEventType::Close);
    EXPECT_TRUE(recorded.back().is_server);
    EXPECT_EQ(text_of(recorded.back()), c.error ? "" : "bye");
  }
}

// Tells when a logger has written a line holding `text`.
class LineWatch : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineWatch(std::string text) : text_(std::move(text)) {}
  // Whether the line came within 30 s (a guard against a hang, not a timing).
  bool wait() {
    std::unique_lock lock(seen_mutex_);
    return seen_changed_.wait_for(lock, 30s, [this] { return seen_; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) == std::string_view::npos) return;
    {
      const std::lock_guard lock(seen_mutex_);
      seen_ = true;
    }
    seen_changed_.notify_all();
  }
  void flush_() override {}

 private:
  const std::string text_;
  std::mutex seen_mutex_;
  std::condition_variable seen_changed_;
  bool seen_ = false;
};

// Hands each line to the windows' output, as the program's own log does.
class ToWindows : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ToWindows(std::shared_ptr<WindowLogOutput> output) : output_(std::move(output)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    output_->deliver("warning", std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<WindowLogOutput> output_;
};

// A front end tells a connection that ended without a close frame by the reader's warning, which
// reaches the windows through the log's own strand: however late that strand runs, the closed
// record reaches them after it.
TEST_F(WebsocketTest, AConnectionsClosedRecordReachesTheWindowsAfterItsWarning) {
  auto output = std::make_shared<WindowLogOutput>();
  output->attach(fixture_.app());
  ASSERT_TRUE(fixture_.app().manage_shared(output));
  http::test_support::Gate lines{false};
  const http::test_support::OpensAtEnd opens(lines);  // a test that ends early lets the strand go on
  output->after_lines([&lines] { lines.pass(); });
  ASSERT_TRUE(lines.wait_for_held(1));
  const SinkOn warnings(ws::manager_log(), std::make_shared<ToWindows>(output));
  auto ended = std::make_shared<LineWatch>("Websocket connection closed");
  const SinkOn watch(*quib::log::logger("quib_app_client::ws_ext"), ended);

  WsServer server([](WebSocketPeer& peer) { peer.drop(); });
  auto window = fixture_.client("main_0");
  const std::string id = connect(add_request(server.address()))["id"];
  ASSERT_TRUE(ended->wait());
  // The stream has ended and the lines wait: so does the record.
  EXPECT_NE(connection(id).value().state, WebsocketConnectionState::Closed);
  lines.open();

  bool warned = false;
  bool closed_after_warning = false;
  while (true) {
    auto message = window.receive(30s);
    ASSERT_TRUE(message && *message) << "the window heard no closed record";
    const Json parsed = Json::parse(**message);
    const std::string event = parsed.value("event", "");
    if (event == kLogEvent && parsed["payload"].value("message", "").find("Broken websocket connection: ") !=
                                  std::string::npos) {
      warned = true;
      continue;
    }
    if (event != models_ext::kModelWritesEvent) continue;
    const bool closed_now = std::ranges::any_of(parsed["payload"], [&](const Json& change) {
      const Json& model = change["model"];
      return model.value("model", "") == "websocket_connection" && model.value("id", "") == id &&
             model.value("state", "") == "closed";
    });
    if (!closed_now) continue;
    closed_after_warning = warned;
    break;
  }
  EXPECT_TRUE(closed_after_warning);
}

// A server pushing megabyte messages faster than the store takes them: the connection's
// recording holds no more than the event stream's bytes and a run's (and a message beyond each),
// as its forwarder counts them, and stores every message in order.
TEST_F(WebsocketTest, AServerPushingLargeMessagesIsHeldToTheByteBudgetAndLosesNone) {
  constexpr int kMessages = 60;
  const std::string payload(1 << 20, 'p');
  WsServer server([&](WebSocketPeer& peer) {
    for (int i = 0; i < kMessages; ++i) {
      if (!peer.send(std::to_string(i) + payload)) return;
    }
    peer.close("done");
  });
  client_.emplace(fixture_.caller("main_0"));  // the test reads no broadcasts
  const Json connected = connect(add_request(server.address()));
  // Closed once the forwarder has stored everything, which takes seconds here, and a minute or
  // more under a sanitizer.
  auto service = fixture_.app().try_state<ws_ext::WebsocketService>();
  ASSERT_TRUE(service->forwarders->wait_idle(std::chrono::steady_clock::now() + 300s));
  EXPECT_EQ(connection(connected["id"])->state, WebsocketConnectionState::Closed);
  const std::size_t held = service->forwarders->most_held();
  const std::size_t message = payload.size() + 2;
  std::cout << kMessages << " messages of " << payload.size() << " bytes held at most " << held << " bytes\n";
  EXPECT_LE(held, ws::ManagerOptions{}.event_bytes + ws_ext::kEventRunBytes + 2 * message);

  const auto recorded = events(connected["id"]);
  ASSERT_EQ(recorded.size(), kMessages + 2u);  // the open, the messages, the close
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = text_of(recorded[i + 1]);
    ASSERT_EQ(text.size(), std::to_string(i).size() + payload.size()) << "message " << i;
    ASSERT_TRUE(text.starts_with(std::to_string(i) + "p")) << "message " << i;
  }
  EXPECT_EQ(recorded.back().message_type, WebsocketEventType::Close);
}

// The window reads only once the stream is recorded, then on: it hears every message's change, in
// order, and its session stays open. What waits for it in its session stays within its bound (32
// MiB of changes, the bound 64 MiB), and the recording does not wait on a window that takes nothing.
TEST(WebsocketDelivery, AWindowThatReadsHearsEveryLargeMessageAndStaysOpen) {
  // 8 MiB in all, under what the change channel holds before the recording waits for the window;
  // several runs, each in parts of some 4 MiB, which a window not reading yet leaves queued.
  constexpr int kMessages = 16;
  const std::string payload(512 << 10, 'm');  // some 2 MiB as the record's JSON
  WsServer server([&](WebSocketPeer& peer) {
    for (int i = 0; i < kMessages; ++i) {
      if (!peer.send(std::to_string(i) + payload)) return;
    }
    peer.close("done");
  });
  AppFixture fixture;
  fixture.app().manage_shared(
      ws_ext::make_websocket_service(fixture.app(), {.handshake_limit = 2s, .lookups = {}}));
  fixture.start(true, {});
  shell::IpcClient::Options calling{fixture.token(), "main_0", "", std::chrono::seconds(60)};
  calling.broadcasts = false;
  auto caller = shell::IpcClient::connect(fixture.port(), calling);
  ASSERT_TRUE(caller) << caller.error().text;
  shell::IpcClient window = fixture.client("main_0");
  const std::string workspace = new_id(*caller, {{"model", "workspace"}, {"name", "W"}});
  const std::string request = new_id(*caller, {{"model", "websocket_request"}, {"workspaceId", workspace},
                                               {"url", server.address()}});
  auto connected = caller->rpc("cmd_ws_connect", Json{{"requestId", request}}.dump());
  ASSERT_TRUE(connected) << connected.error();
  const std::string id = Json::parse(*connected)["id"];
  auto service = fixture.app().try_state<ws_ext::WebsocketService>();
  ASSERT_TRUE(service->forwarders->wait_idle(std::chrono::steady_clock::now() + 300s));
  auto db = query_manager_db(fixture.app()).value();
  auto stored = list_websocket_events(db, id).value();
  ASSERT_EQ(stored.size(), kMessages + 2u);  // the open, the messages, the close

  std::vector<std::string> heard;  // the ids of the connection's events, as their changes came
  while (heard.size() < stored.size()) {
    auto message = window.receive();
    ASSERT_TRUE(message) << "the window's session was closed after " << heard.size() << " events: "
                         << message.error().text;
    const Json parsed = Json::parse(*message);
    if (parsed.value("event", "") != models_ext::kModelWritesEvent) continue;
    for (const Json& change : parsed["payload"]) {
      const Json& model = change["model"];
      if (model.value("model", "") == "websocket_event" && model.value("connectionId", "") == id) {
        heard.push_back(model["id"].get<std::string>());
      }
    }
  }
  std::vector<std::string> written;
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) written.push_back(it->id);
  EXPECT_EQ(heard, written);
  // Still open: it answers a call.
  EXPECT_TRUE(window.rpc("models_get_settings", "{}")) << "the window's session was closed";
}

TEST_F(WebsocketTest, MessageSizeLimitsBothWays) {
  {
    const LogCapture manager_lines(ws::manager_log());
    WsServer big([](WebSocketPeer& peer) {
      peer.send(std::string(2000, 'a'));
      (void)peer.read();
    });
    const Json limited = connect(add_request(
        big.address(), {{"settingRequestMessageSize", {{"enabled", true}, {"value", 1024}}}}));
    const auto final = closed(limited["id"]);
    EXPECT_TRUE(manager_lines.contains("Broken websocket connection: The server sent a message of more than 1024 "
                                       "bytes, the request's message size setting (settingRequestMessageSize)"));
    const auto recorded = events(limited["id"]);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].message_type, WebsocketEventType::Close);
  }

  WsServer echo;
  const auto request_id = add_request(
      echo.address(), {{"message", "01234567890"}, {"settingRequestMessageSize", {{"enabled", true}, {"value", 10}}}});
  const Json connected = connect(request_id);
  auto refused = call("cmd_ws_send", {{"connectionId", connected["id"]}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WebSocket message too large: found 11 bytes, the limit is 10 bytes");
  EXPECT_EQ(events(connected["id"]).size(), 1u);  // the open event alone
}

TEST_F(WebsocketTest, CloseAnswersClosingAndTheForwarderWritesClosed) {
  WsServer server;
  const Json connected = connect(add_request(server.address()));
  const std::string id = connected["id"];
  const auto start = std::chrono::steady_clock::now();
  auto closing = call("cmd_ws_close", {{"connectionId", id}});
  ASSERT_TRUE(closing) << closing.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ((*closing)["state"], "closing");
  EXPECT_EQ(closed(id).status, 101);

  // Closed stays closed; sending on it is an error, and nothing is recorded.
  auto again = call("cmd_ws_close", {{"connectionId", id}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["state"], "closed");
  const auto before = events(id).size();
  auto refused = call("cmd_ws_send", {{"connectionId", id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WebSocket connection " + id + " is not open");
  EXPECT_EQ(events(id).size(), before);
  EXPECT_EQ(connection(id)->state, WebsocketConnectionState::Closed);
}

TEST_F(WebsocketTest, DeletingConnectionsClosesTheirSocketsFirst) {
  WsServer server([](WebSocketPeer& peer) {
    // Talks until the client goes: a late message must not bring a deleted record back.
    while (peer.send("tick")) std::this_thread::sleep_for(5ms);
  });
  const auto request_id = add_request(server.address());
  const Json connected = connect(request_id);
  const std::string id = connected["id"];
  ASSERT_TRUE(call("cmd_ws_delete_connections", {{"requestId", request_id}}));
  ASSERT_TRUE(server.wait_ended());
  EXPECT_EQ(server.ended(), 1);
  // Once its recorder has ended, nothing more can be written for it.
  const auto& service = fixture_.app().state<ws_ext::WebsocketService>();
  ASSERT_TRUE(service.forwarders->wait_idle(std::chrono::steady_clock::now() + 30s));
  EXPECT_FALSE(connection(id));
  EXPECT_TRUE(events(id).empty());
}

TEST_F(WebsocketTest, AConnectionWhoseEventsCannotBeStoredClosesWithTheErrorAndNoGap) {
  WsServer server([](WebSocketPeer& peer) {
    // Numbered texts until the client goes.
    for (int i = 0; peer.send(std::to_string(i)); ++i) std::this_thread::sleep_for(1ms);
  });
  const std::string id = connect(add_request(server.address()))["id"];
  ASSERT_TRUE(until([&] { return events(id).size() >= 4; }));
  {
    // The next run waits out the busy time-out and fails: the socket goes.
    WriteLock lock(fixture_.app());
    ASSERT_TRUE(server.wait_ended()) << "the connection went on after its events could not be stored";
  }
  const WebsocketConnection final = closed(id);
  ASSERT_TRUE(final.error) << "the record does not say why the connection ended";
  EXPECT_NE(final.error->find("database is locked"), std::string::npos) << *final.error;
  // The texts stored are the server's first ones, none missing, then the close.
  const auto recorded = events(id);
  ASSERT_GE(recorded.size(), 5u);
  EXPECT_EQ(recorded.front().message_type, WebsocketEventType::Open);
  EXPECT_EQ(recorded.back().message_type, WebsocketEventType::Close);
  for (std::size_t i = 1; i + 1 < recorded.size(); ++i) {
    ASSERT_EQ(recorded[i].message_type, WebsocketEventType::Text) << "event " << i;
    ASSERT_EQ(text_of(recorded[i]), std::to_string(i - 1)) << "event " << i;
  }
}

TEST_F(WebsocketTest, AConnectThatFailsAfterTheHandshakeClosesItsSocket) {
  std::string request_id;
  // The connection record goes while the handshake runs: its open event cannot be stored.
  WsServer server;
  Server deleting([&](const Request&) {
    auto deleted = models::delete_request_websocket_connections(
        query_manager_state(fixture_.app()), request_id, models::UpdateSourceBackground{});
    EXPECT_TRUE(deleted);
    return http::test_support::websocket([&](WebSocketPeer& peer) {
      while (peer.read()) {
      }
      server.keep("ended");
    });
  });
  request_id = add_request("127.0.0.1:" + std::to_string(deleting.port()) + "/");
  auto failed = call("cmd_ws_connect", {{"requestId", request_id}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Model not found: ")) << failed.error();
  ASSERT_TRUE(server.wait_received());
  EXPECT_EQ(server.received(), std::vector<std::string>{"ended"});
  EXPECT_EQ(fixture_.app().state<ws_ext::WebsocketService>().manager->reader_count(), 0u);
}

TEST_F(WebsocketTest, ASilentServerHoldsUpNoOtherConnection) {
  http::test_support::SilentListener silent;
  WsServer server;
  const auto slow_request = add_request("127.0.0.1:" + std::to_string(silent.port()) + "/");
  const auto fast_request = add_request(server.address(), {{"message", "hi"}});
  auto other = fixture_.client("main_0");
  std::expected<std::string, std::string> slow;
  std::atomic<bool> slow_ended = false;
  std::thread slow_call([&] {
    slow = other.rpc("cmd_ws_connect", Json{{"requestId", slow_request}}.dump());
    slow_ended = true;
  });
  EXPECT_TRUE(silent.wait_for_connection()) << "the slow handshake never began";

  const Json fast = connect(fast_request);
  ASSERT_TRUE(call("cmd_ws_send", {{"connectionId", fast["id"]}}));
  EXPECT_FALSE(slow_ended) << "the other connection waited for the slow one";
  slow_call.join();
  ASSERT_TRUE(slow) << slow.error();
  const Json failed = Json::parse(*slow);
  EXPECT_EQ(failed["state"], "closed");
  EXPECT_EQ(failed["error"], "The WebSocket handshake did not complete within 2000 ms");
}


// Connects of one request to a port where nothing listens, many at once: each stores its record
// (pruning the history as it goes) and closes it with its failure, and no other connect's prune
// takes it before that close. Once all have ended the request keeps 20.
TEST_F(WebsocketTest, ManyConcurrentFailingConnectsEachKeepTheirRecord) {
  const http::test_support::RefusingPort nothing;
  const std::string refused = "ws://127.0.0.1:" + std::to_string(nothing.port()) + "/";
  const std::string id = add_request(refused);
  std::mutex mutex;
  std::vector<std::string> unrecorded;
  call_side_by_side(32, 10, [&] { return fixture_.client("main_0"); }, [&](shell::IpcClient& client) {
    // A refused connect answers its closed record, or why that could not be stored.
    auto reply = client.rpc("cmd_ws_connect", Json{{"requestId", id}}.dump());
    if (reply && Json::parse(*reply)["state"] == "closed") return;
    std::lock_guard lock(mutex);
    unrecorded.push_back(reply ? *reply : reply.error());
  });
  EXPECT_TRUE(unrecorded.empty()) << unrecorded.size() << " connects unrecorded, the first: " << unrecorded.front();
  auto db = query_manager_db(fixture_.app()).value();
  auto kept = list_websocket_connections(db, workspace_);  // the request's alone
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->size(), 20u);
  for (const WebsocketConnection& connection : *kept) {
    EXPECT_EQ(connection.state, WebsocketConnectionState::Closed);
    EXPECT_TRUE(connection.error && !connection.error->empty());
  }
}


// A handshake limit that no close has to wait for: a close that is lost shows as a connect
// that does not end.
class WebsocketCloseTest : public WebsocketTest {
 protected:
  WebsocketCloseTest() { handshake_limit_ = 60s; }
};

// The server takes the upgrade request and answers it, with five messages, only once released:
// after the user's close.
TEST_F(WebsocketCloseTest, ACloseDuringTheHandshakeClosesTheRecordAndNothingIsRecordedAfter) {
  std::latch waiting{1};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  Server late([&](const Request&) {
    waiting.count_down();
    released.wait();
    return http::test_support::websocket([](WebSocketPeer& peer) {
      for (int i = 0; i < 5; ++i) peer.send("late " + std::to_string(i));
      while (peer.read()) {
      }
    });
  });
  const std::string request_id = add_request("127.0.0.1:" + std::to_string(late.port()) + "/");
  // Whatever fails, the server is released before it goes.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> go(&release, [](std::promise<void>* promise) {
    promise->set_value();
  });
  auto other = fixture_.client("main_0");
  std::expected<std::string, std::string> connecting;
  std::jthread connect_call([&] { connecting = other.rpc("cmd_ws_connect", Json{{"requestId", request_id}}.dump()); });
  waiting.wait();
  auto db = query_manager_db(fixture_.app()).value();
  auto listed = list_websocket_connections(db, workspace_).value();
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed.front().id;

  auto closing = call("cmd_ws_close", {{"connectionId", id}});
  ASSERT_TRUE(closing) << closing.error();
  EXPECT_EQ((*closing)["state"], "closing");
  go.reset();  // the server answers now, after the close
  connect_call.join();
  ASSERT_TRUE(connecting) << connecting.error();
  const Json answered = Json::parse(*connecting);
  EXPECT_EQ(answered["state"], "closed");
  EXPECT_EQ(answered["error"], "The WebSocket connection was closed before its handshake completed");
  const auto stored = connection(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, WebsocketConnectionState::Closed);
  // No open event and none of the server's messages: the socket went with the close.
  EXPECT_TRUE(events(id).empty());
  EXPECT_EQ(fixture_.app().state<ws_ext::WebsocketService>().manager->reader_count(), 0u);
}

}  // namespace
}  // namespace quib::app_client
