// The manager against real WebSocket servers on 127.0.0.1 (the HTTP test server's upgrade path,
// plain and TLS): the handshake and its refusals and time limit, what the reader hands on, sends
// and their limits, close and disconnect.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/ws/log.hpp"
#include "quib/ws/manager.hpp"
#include "support/test_server.hpp"
#include "support/test_pki.hpp"

namespace quib::ws {
namespace {

namespace asio = boost::asio;
using http::test_support::Request;
using http::test_support::Response;
using http::test_support::Server;
using http::test_support::TlsSetup;
using http::test_support::WebSocketPeer;
using models::WebsocketEventType;
using models::WebsocketMessage;
using namespace std::chrono_literals;

// An io_context run by two threads, as the program runs its own.
class TestRuntime {
 public:
  TestRuntime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> operation) {
    return asio::co_spawn(io_, std::move(operation), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return start(std::move(operation)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Log lines of the manager while the capture lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100)) {
    sink_->set_level(spdlog::level::debug);
    manager_log().sinks().push_back(sink_);
    manager_log().set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    manager_log().set_level(spdlog::level::info);
    std::erase(manager_log().sinks(), sink_);
  }
  bool contains(std::string_view text) const {
    const auto lines = sink_->last_formatted();
    return std::ranges::any_of(lines, [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

std::string ws_url(const Server& server, std::string_view path = "/", bool tls = false) {
  return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) +
         std::string(path);
}

WebsocketMessage text(std::string_view data) {
  return {WebsocketEventType::Text, {data.begin(), data.end()}};
}

std::string payload(const WebsocketMessage& message) {
  return {message.payload.begin(), message.payload.end()};
}

void echo(WebSocketPeer& peer) {
  while (auto message = peer.read()) {
    if (!peer.send(message->data, message->text)) return;
  }
}

class WsManager : public ::testing::Test {
 protected:
  HandshakeRequest request_for(std::string url, std::int32_t message_size = 0) {
    HandshakeRequest request;
    request.url = std::move(url);
    request.validate_certificates = false;
    request.message_size = message_size;
    return request;
  }

  std::expected<Connected, Error> connect(std::string id, HandshakeRequest request) {
    return runtime_.run(manager_->connect(std::move(id), std::move(request)));
  }

  std::expected<void, Error> send(std::string id, std::string_view data) {
    return runtime_.run(manager_->send(std::move(id), text(data)));
  }

  // The events until the stream ends; fails the test when it does not end within 5 s.
  std::vector<WebsocketMessage> drain(EventStream& events) {
    auto all = [](EventStream& stream) -> asio::awaitable<std::vector<WebsocketMessage>> {
      std::vector<WebsocketMessage> out;
      while (auto message = co_await stream.next()) out.push_back(std::move(*message));
      co_return out;
    };
    auto future = runtime_.start(all(events));
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the event stream did not end";
      runtime_.run(manager_->disconnect_all());
    }
    return future.get();
  }

  std::optional<WebsocketMessage> next(EventStream& events) {
    return runtime_.run(events.next());
  }

  TestRuntime runtime_;
  std::unique_ptr<WebsocketManager> manager_ = std::make_unique<WebsocketManager>();
};

TEST_F(WsManager, HandshakeCarriesTheHeadersAndGivesTheAnswer) {
  const auto& pki = tls::test_support::test_pki();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    std::optional<TlsSetup> setup;
    if (tls) setup = TlsSetup{pki.server_cert.string(), pki.server_key.string(), "", false};
    Server server(
        [](const Request&) {
          return http::test_support::websocket(echo, {{"Set-Cookie", "a=b; Path=/"}, {"X-Server", "Yes"}});
        },
        setup);
    auto request = request_for(ws_url(server, "/chat?x=0", tls));
    request.headers.set("X-Custom", "1");
    request.headers.set("Host", "example.test:1");
    request.headers.set("Sec-WebSocket-Protocol", "chat");
    auto connected = connect("c1", std::move(request));
    ASSERT_TRUE(connected) << connected.error().message();

    EXPECT_EQ(connected->response.status, 101);
    const auto& headers = connected->response.headers;
    EXPECT_TRUE(std::ranges::all_of(headers, [](const Header& h) {
      return std::ranges::none_of(h.name, [](char c) { return c >= 'A' && c <= 'Z'; });
    }));
    EXPECT_NE(std::ranges::find(headers, Header{"set-cookie", "a=b; Path=/"}), headers.end());
    EXPECT_NE(std::ranges::find(headers, Header{"x-server", "Yes"}), headers.end());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Request& seen = requests.front();
    EXPECT_EQ(seen.target, "/chat?x=0");
    EXPECT_EQ(seen.header("X-Custom"), "1");
    EXPECT_EQ(seen.header("Host"), "example.test:1");
    EXPECT_EQ(seen.header("Sec-WebSocket-Protocol"), "chat");
    EXPECT_EQ(seen.header("User-Agent"), "");

    ASSERT_TRUE(send("c1", "hello"));
    auto echoed = next(connected->events);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->type, WebsocketEventType::Text);
    EXPECT_EQ(payload(*echoed), "hello");
    runtime_.run(manager_->disconnect("c1"));
  }
}

TEST_F(WsManager, TlsValidatesTheServerAndPresentsTheClientCertificate) {
  const auto& pki = tls::test_support::test_pki();
  Server self_signed([](const Request&) { return http::test_support::websocket(echo); },
                     TlsSetup{pki.self_signed_cert.string(), pki.self_signed_key.string(), "", false});
  auto request = request_for(ws_url(self_signed, "/", true));
  request.validate_certificates = true;
  // Not a system root: validation refuses the server.
  auto refused = connect("c1", request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WebSocketErr);
  EXPECT_TRUE(refused.error().message().starts_with("TLS error: ")) << refused.error().message();
  // Trusted through OpenSSL's environment, it passes, for its address and its name alike.
  ::setenv("SSL_CERT_FILE", pki.self_signed_cert.c_str(), 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    request.url = "wss://" + host + ":" + std::to_string(self_signed.port()) + "/";
    auto connected = connect("c-" + host, request);
    EXPECT_TRUE(connected) << connected.error().message();
  }
  ::unsetenv("SSL_CERT_FILE");

  Server asks_for_certificate([](const Request&) { return http::test_support::websocket(echo); },
                              TlsSetup{pki.server_cert.string(), pki.server_key.string(),
                                       pki.ca_cert.string(), false});
  auto with_certificate = request_for(ws_url(asks_for_certificate, "/", true));
  with_certificate.client_certificate =
      tls::ClientCertificateConfig{pki.client_cert.string(), pki.client_key.string(), {}, {}};
  auto connected = connect("c2", with_certificate);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(asks_for_certificate.requests().back().client_cert_cn, pki.client_cn);
  runtime_.run(manager_->disconnect_all());
}

TEST_F(WsManager, RefusedHandshakesLeaveNothingOpen) {
  Server refusing([](const Request&) { return http::test_support::reply("no", 401); });
  auto with_header = request_for(ws_url(refusing));
  with_header.headers.set("X-Evil", "a\r\nInjected: 1");
  auto bad_certificate = request_for(ws_url(refusing));
  bad_certificate.client_certificate = tls::ClientCertificateConfig{"/nonexistent.pem", "/nonexistent.key", {}, {}};
  int closed_port = 0;
  {
    Server gone([](const Request&) { return Response{}; });
    closed_port = gone.port();
  }
  struct Case {
    std::string name;
    HandshakeRequest request;
    ErrorKind kind;
    std::string message;  // the whole text, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"401", request_for(ws_url(refusing)), ErrorKind::WebSocketErr, "HTTP error: 401 Status"},
      {"line break in a header", with_header, ErrorKind::WebSocketErr, "Invalid value for header \"X-Evil\""},
      {"client certificate", bad_certificate, ErrorKind::TlsError, "I/O error: ..."},
      {"no host", request_for("ws:///x"), ErrorKind::WebSocketErr, "URL error: empty host"},
      {"refused", request_for("ws://127.0.0.1:" + std::to_string(closed_port) + "/"),
       ErrorKind::WebSocketErr, "IO error: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect("c1", c.request);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind(), c.kind);
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(connected.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << connected.error().message();
    } else {
      EXPECT_EQ(connected.error().message(), c.message);
    }
    EXPECT_FALSE(manager_->is_open("c1"));
    EXPECT_EQ(manager_->reader_count(), 0u);
  }
  // Only the 401 reached the server: the header was refused before any connection.
  EXPECT_EQ(refusing.requests().size(), 1u);
}

TEST_F(WsManager, ASilentPeerHitsTheTimeLimitWithoutHoldingUpOthers) {
  manager_ = std::make_unique<WebsocketManager>(ManagerOptions{.handshake_limit = 1500ms});
  http::test_support::SilentListener silent;
  Server server([](const Request&) { return http::test_support::websocket(echo); });
  const auto start = std::chrono::steady_clock::now();
  auto stuck = runtime_.start(manager_->connect("slow", request_for("ws://127.0.0.1:" + std::to_string(silent.port()) + "/")));

  auto connected = connect("fast", request_for(ws_url(server)));
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(send("fast", "ping"));
  ASSERT_TRUE(next(connected->events));
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the other connection waited for it";

  ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
  auto failed = stuck.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The WebSocket handshake did not complete within 1500 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(manager_->is_open("slow"));
  runtime_.run(manager_->disconnect("fast"));
}

TEST_F(WsManager, TheReaderHandsOnEveryMessageUntilTheServerCloses) {
  Server server([](const Request&) {
    return http::test_support::websocket([](WebSocketPeer& peer) {
      peer.send("one");
      peer.ping("p");
      peer.send(std::string("\x01\x02", 2), false);
      peer.close("bye");
    });
  });
  LogCapture log;
  auto connected = connect("c1", request_for(ws_url(server)));
  ASSERT_TRUE(connected);
  const auto events = drain(connected->events);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], text("one"));
  EXPECT_EQ(events[1], (WebsocketMessage{WebsocketEventType::Ping, {'p'}}));
  EXPECT_EQ(events[2], (WebsocketMessage{WebsocketEventType::Binary, {1, 2}}));
  EXPECT_EQ(events[3], (WebsocketMessage{WebsocketEventType::Close, {'b', 'y', 'e'}}));
  EXPECT_FALSE(manager_->is_open("c1"));
  EXPECT_EQ(manager_->reader_count(), 0u);
  EXPECT_TRUE(log.contains("Connection c1 closed"));
  auto after = send("c1", "late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "WebSocket connection c1 is not open");
}

TEST_F(WsManager, BrokenConnectionsEndTheReaderWithTheirReason) {
  struct Case {
    std::string name;
    std::int32_t limit;
    http::test_support::WebSocketSession session;
    std::size_t events;
    std::string warning;
  };
  const Case cases[] = {
      {"dropped", 0,
       [](WebSocketPeer& peer) {
         peer.send("x");
         peer.drop();
       },
       1, "Broken websocket connection: Connection reset without closing handshake"},
      {"over the limit", 1024,
       [](WebSocketPeer& peer) {
         peer.send(std::string(2000, 'a'));
         (void)peer.read();
       },
       0, "Broken websocket connection: The WebSocket message exceeded the locally configured limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return http::test_support::websocket(c.session); });
    LogCapture log;
    auto connected = connect("c1", request_for(ws_url(server), c.limit));
    ASSERT_TRUE(connected);
    // No close event: the forwarder adds one of its own.
    EXPECT_EQ(drain(connected->events).size(), c.events);
    EXPECT_TRUE(log.contains(c.warning));
    EXPECT_EQ(manager_->reader_count(), 0u);
  }
}

TEST_F(WsManager, SendsKeepToTheLimitAndTheirOrder) {
  std::mutex mutex;
  std::vector<std::string> received;
  Server server([&](const Request&) {
    return http::test_support::websocket([&](WebSocketPeer& peer) {
      while (auto message = peer.read()) {
        const std::lock_guard lock(mutex);
        received.push_back(message->data);
      }
    });
  });
  auto connected = connect("c1", request_for(ws_url(server), 10));
  ASSERT_TRUE(connected);

  EXPECT_TRUE(send("c1", "0123456789"));
  auto over = send("c1", "0123456789A");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::GenericError);
  EXPECT_EQ(over.error().message(), "WebSocket message too large: found 11 bytes, the limit is 10 bytes");
  auto unknown = send("nope", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "WebSocket connection nope is not open");

  // What runs after each send sees the sends in the order they went out.
  std::vector<std::string> recorded;
  std::vector<std::future<std::expected<void, Error>>> sends;
  for (int i = 0; i < 20; ++i) {
    const std::string data = std::to_string(i);
    sends.push_back(runtime_.start(manager_->send("c1", text(data), [&, data]() -> asio::awaitable<void> {
      const std::lock_guard lock(mutex);
      recorded.push_back(data);
      co_return;
    })));
  }
  for (auto& sent : sends) EXPECT_TRUE(sent.get());
  runtime_.run(manager_->close("c1"));
  const std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 21u);
  EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.end()), recorded);
}

TEST_F(WsManager, CloseWaitsForTheServersAnswerAndStopsASilentOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Server answering([](const Request&) { return http::test_support::websocket(echo); });
  Server silent([&](const Request&) {
    return http::test_support::websocket([released](WebSocketPeer&) { released.wait_for(10s); });
  });
  for (Server* server : {&answering, &silent}) {
    const bool answers = server == &answering;
    SCOPED_TRACE(answers ? "answering" : "silent");
    auto connected = connect("c1", request_for(ws_url(*server)));
    ASSERT_TRUE(connected);
    const auto start = std::chrono::steady_clock::now();
    runtime_.run(manager_->close("c1"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(manager_->is_open("c1"));
    const auto events = drain(connected->events);
    // The server's answering close is handed on; a silent server's reader is stopped.
    if (answers) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, WebsocketEventType::Close);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(manager_->reader_count(), 0u);
  }
  release.set_value();
}

TEST_F(WsManager, DisconnectAndAGoneConsumerCloseTheSocketPromptly) {
  std::mutex mutex;
  std::condition_variable ending;
  int ended = 0;
  Server server([&](const Request&) {
    return http::test_support::websocket([&](WebSocketPeer& peer) {
      while (peer.read()) {
      }
      const std::lock_guard lock(mutex);
      ++ended;
      ending.notify_all();
    });
  });
  auto first = connect("c1", request_for(ws_url(server)));
  ASSERT_TRUE(first);
  const auto start = std::chrono::steady_clock::now();
  runtime_.run(manager_->disconnect("c1"));
  // Its own wait for the reader (100 ms), with room for a loaded machine: far below the time a
  // disconnect held until the peer ends would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(drain(first->events).size() <= 1);

  {
    auto second = connect("c2", request_for(ws_url(server)));
    ASSERT_TRUE(second);
  }  // its events are dropped: nobody records what the server sends
  std::unique_lock lock(mutex);
  ending.wait_for(lock, 60s, [&] { return ended == 2; });
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace quib::ws
