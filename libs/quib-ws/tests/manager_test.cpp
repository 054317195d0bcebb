// The manager against real WebSocket servers on 127.0.0.1 (the HTTP test server's upgrade path,
// plain and TLS, and a TLS server that counts records): the handshake and its refusals and time
// limit, what the reader hands on, sends and their limits, close and disconnect.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/ws/log.hpp"
#include "quib/ws/manager.hpp"
#include "support/generated_runs.hpp"
#include "support/held_lookups.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"
#include "support/test_pki.hpp"

namespace quib::ws {
namespace {

namespace asio = boost::asio;
using http::test_support::RawServer;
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

using http::test_support::websocket_server_frame;
using http::test_support::websocket_upgrade_answer;

// A TLS WebSocket server on OpenSSL alone, for what the test server does not show: the TLS records
// each message from the client came in, and whether the client ended TLS with its close_notify.
// It serves one connection, echoing each message, and answers the client's close.
class TlsRecordServer {
 public:
  struct Message {
    std::string data;
    int records = 0;
  };

  TlsRecordServer() {
    const auto& pki = tls::test_support::test_pki();
    SSL_CTX_use_certificate_chain_file(context_.get(), pki.server_cert.c_str());
    SSL_CTX_use_PrivateKey_file(context_.get(), pki.server_key.c_str(), SSL_FILETYPE_PEM);
  }

  std::uint16_t port() const { return raw_.port(); }
  // Once the connection has ended.
  std::vector<Message> messages() {
    finished_.wait();
    return messages_;
  }
  bool got_close_notify() {
    finished_.wait();
    return close_notify_;
  }

 private:
  void serve(RawServer::Connection& connection) {
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, connection.fd());
    SSL_set_msg_callback(ssl, [](int write, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
      if (!write && content_type == SSL3_RT_HEADER) ++*static_cast<int*>(arg);
    });
    SSL_set_msg_callback_arg(ssl, &records_);
    if (SSL_accept(ssl) == 1 && upgrade(ssl)) converse(ssl);
    SSL_free(ssl);
    finished_.count_down();
  }

  static bool read_exact(SSL* ssl, void* into, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
      const int got = SSL_read(ssl, bytes, static_cast<int>(size));
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(SSL* ssl, std::string_view bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  static void frame(SSL* ssl, unsigned char opcode, std::string_view payload) {
    (void)write_all(ssl, websocket_server_frame(0x80 | opcode, payload));
  }

  static bool upgrade(SSL* ssl) {
    std::string request;
    char byte = 0;
    while (!request.ends_with("\r\n\r\n")) {
      if (!read_exact(ssl, &byte, 1)) return false;
      request += byte;
    }
    const auto answer = websocket_upgrade_answer(request);
    return answer && write_all(ssl, *answer);
  }

  void converse(SSL* ssl) {
    Message message;
    int records_before = records_;
    for (;;) {
      unsigned char head[2];
      if (!read_exact(ssl, head, 2)) return;
      const unsigned char opcode = head[0] & 0x0f;
      std::uint64_t size = head[1] & 0x7f;
      if (size >= 126) {
        unsigned char extended[8];
        const std::size_t count = size == 126 ? 2 : 8;
        if (!read_exact(ssl, extended, count)) return;
        size = 0;
        for (std::size_t i = 0; i < count; ++i) size = size << 8 | extended[i];
      }
      unsigned char mask[4];
      if (!read_exact(ssl, mask, 4)) return;
      std::string payload(size, '\0');
      if (!read_exact(ssl, payload.data(), payload.size())) return;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (opcode == 0x8) {
        frame(ssl, 0x8, payload.substr(0, 2));
        // The client's close_notify ends the reads with a clean end of TLS.
        char rest = 0;
        const int got = SSL_read(ssl, &rest, 1);
        close_notify_ = got == 0 && SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN;
        SSL_shutdown(ssl);
        return;
      }
      message.data += payload;
      if ((head[0] & 0x80) == 0) continue;
      message.records = records_ - records_before;
      frame(ssl, 0x1, message.data);
      messages_.push_back(std::move(message));
      message = {};
      records_before = records_;
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{SSL_CTX_new(TLS_server_method()), &SSL_CTX_free};
  int records_ = 0;  // TLS records read from the client
  std::vector<Message> messages_;
  bool close_notify_ = false;
  std::latch finished_{1};
  RawServer raw_{[this](RawServer::Connection& connection) { serve(connection); }};  // one connection
};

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
          return http::test_support::websocket(echo, {{"Set-Cookie", "a=b; Path=/"},
                                                      {"X-Server", "Yes"},
                                                      {"X-Utf8", "caf\xc3\xa9"},
                                                      {"X-Latin", "\xff\xfe"},
                                                      {"X-Tab", "a\tb c"}});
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
    // Values beyond visible ASCII are left out with their headers, never turned into other text.
    EXPECT_NE(std::ranges::find(headers, Header{"x-tab", "a\tb c"}), headers.end());
    EXPECT_FALSE(std::ranges::any_of(headers, [](const Header& h) { return h.name == "x-utf8" || h.name == "x-latin"; }));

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

// A validating connect names why the server was refused, in the words of an HTTPS send to the
// same server.
TEST_F(WsManager, TlsRefusalsNameTheCauseAsAnHttpsSendDoes) {
  const auto& pki = tls::test_support::test_pki();
  struct Case {
    std::filesystem::path cert, key;
    std::string cause;
  };
  const Case cases[] = {
      {pki.expired_cert, pki.expired_key, "SSL certificate problem: certificate has expired"},
      {pki.self_signed_cert, pki.self_signed_key, "SSL certificate problem: self-signed certificate"},
      {pki.other_host_cert, pki.other_host_key,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {pki.name_only_cert, pki.name_only_key,
       "SSL: certificate subject name 'localhost' does not match target host name '127.0.0.1'"},
  };
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert.filename().string());
    Server server([](const Request&) { return http::test_support::websocket(echo); },
                  TlsSetup{c.cert.string(), c.key.string(), "", false});
    auto sent = http::ClientSender(http::test_support::client())
                    .send(http::test_support::get(server.url()), nullptr, http::CancelSignal{});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message().ends_with(": " + c.cause)) << sent.error().message();

    auto request = request_for(ws_url(server, "/", true));
    request.validate_certificates = true;
    auto connected = connect("c1", request);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind(), ErrorKind::WebSocketErr);
    EXPECT_EQ(connected.error().message(), "TLS error: " + c.cause);
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(WsManager, RefusedHandshakesLeaveNothingOpen) {
  Server refusing([](const Request&) { return http::test_support::reply("no", 401); });
  auto with_header = request_for(ws_url(refusing));
  with_header.headers.set("X-Evil", "a\r\nInjected: 1");
  auto bad_certificate = request_for(ws_url(refusing));
  bad_certificate.client_certificate = tls::ClientCertificateConfig{"/nonexistent.pem", "/nonexistent.key", {}, {}};
  const http::test_support::RefusingPort nothing;
  const int closed_port = nothing.port();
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

// Connects whose host's lookup the name server has not answered wait apart from the others: a
// connect to an address goes at once, a close ends one at once, the time limit another; once the
// name server answers, the last one opens.
TEST_F(WsManager, AConnectWaitingOnTheNameServerHoldsUpNoOther) {
  http::test_support::HeldLookups lookups;
  manager_ = std::make_unique<WebsocketManager>(
      ManagerOptions{.handshake_limit = 1500ms, .close_wait = 0ms, .lookups = lookups.runner()});
  Server server([](const Request&) { return http::test_support::websocket(echo); });
  const std::string by_name = "ws://localhost:" + std::to_string(server.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = runtime_.start(manager_->connect("timed out", request_for(by_name)));
  auto closed = runtime_.start(manager_->connect("closed", request_for(by_name)));
  lookups.wait_for_held(2);

  auto connected = connect("by address", request_for(ws_url(server)));
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(send("by address", "ping"));
  ASSERT_TRUE(next(connected->events));
  runtime_.run(manager_->disconnect("by address"));

  const auto close_asked = std::chrono::steady_clock::now();
  runtime_.run(manager_->close("closed"));
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - close_asked, 500ms);
  EXPECT_EQ(closed.get().error().message(), "The WebSocket connection was closed before its handshake completed");

  ASSERT_EQ(timed_out.wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(timed_out.get().error().message(), "The WebSocket handshake did not complete within 1500 ms");
  EXPECT_EQ(manager_->reader_count(), 0u);

  auto answered = runtime_.start(manager_->connect("answered", request_for(by_name)));
  lookups.wait_for_held(3);
  lookups.release();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  auto opened = answered.get();
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(send("answered", "ping"));
  ASSERT_TRUE(next(opened->events));
  runtime_.run(manager_->disconnect("answered"));
  manager_.reset();  // its lookups are the test's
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

// The reason is the warning's, and the stream's failure() once it has ended: the consumer records
// it as what ended the connection.
TEST_F(WsManager, BrokenConnectionsEndTheReaderWithTheirReason) {
  struct Case {
    std::string name;
    std::int32_t limit;
    http::test_support::WebSocketSession session;
    std::size_t events;
    std::string reason;
  };
  const Case cases[] = {
      {"dropped", 0,
       [](WebSocketPeer& peer) {
         peer.send("x");
         peer.drop();
       },
       1, "Connection reset without closing handshake"},
      {"over the limit", 1024,
       [](WebSocketPeer& peer) {
         peer.send(std::string(2000, 'a'));
         (void)peer.read();
       },
       0,
       "The server sent a message of more than 1024 bytes, the request's message size setting "
       "(settingRequestMessageSize)"},
      {"a close handshake", 0, [](WebSocketPeer& peer) { peer.close("bye"); }, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const Request&) { return http::test_support::websocket(c.session); });
    LogCapture log;
    auto connected = connect("c1", request_for(ws_url(server), c.limit));
    ASSERT_TRUE(connected);
    // A broken one hands on no close event: the forwarder adds one of its own.
    EXPECT_EQ(drain(connected->events).size(), c.events);
    EXPECT_EQ(connected->events.failure().value_or(""), c.reason);
    EXPECT_EQ(log.contains("Broken websocket connection: " + c.reason), !c.reason.empty());
    EXPECT_EQ(manager_->reader_count(), 0u);
  }
}

using http::test_support::websocket_client_frame;

// A text is checked as one whole message, however its frames split it or end: one that is not
// UTF-8 fails the connection with 1007 and is handed on in no part, one that is is handed on
// whole, and a binary message is not looked at.
TEST_F(WsManager, ATextThatIsNotUtf8FailsTheConnectionWhateverItsFrames) {
  constexpr unsigned char kText = 0x1, kMore = 0x0, kBinary = 0x2, kFin = 0x80;
  struct Frame {
    unsigned char head;
    std::string_view payload;
  };
  struct Case {
    std::string_view name;
    std::vector<Frame> frames;
    std::vector<WebsocketMessage> events;  // before the close or the failure
    bool fails;
  };
  const WebsocketMessage ok = text("ok");
  const Case cases[] = {
      // Cut short with an empty final frame, as a sender whose message filled its fragments ends.
      {"a lead byte alone", {{kText, "\xE1"}, {kFin | kMore, ""}}, {}, true},
      {"two bytes of three", {{kText, "\xE1\x80"}, {kFin | kMore, ""}}, {}, true},
      {"a two-byte lead after ASCII", {{kText, "a\xC3"}, {kFin | kMore, ""}}, {}, true},
      {"three bytes of four", {{kText, "\xF0\x9F\x98"}, {kFin | kMore, ""}}, {}, true},
      {"split over frames", {{kText, "\xF0"}, {kMore, "\x9F"}, {kFin | kMore, ""}}, {}, true},
      {"empty frames around", {{kText, ""}, {kMore, "\xE2\x82"}, {kMore, ""}, {kFin | kMore, ""}}, {}, true},
      {"a ping between", {{kText, "\xC3"}, {kFin | 0x9, "p"}, {kFin | kMore, ""}},
       {{WebsocketEventType::Ping, {'p'}}}, true},
      {"after a good text", {{kFin | kText, "ok"}, {kText, "\xE1"}, {kFin | kMore, ""}}, {ok}, true},
      {"a stray byte", {{kText, "\xFF"}, {kFin | kMore, ""}}, {}, true},
      // The same faults in a final frame with bytes.
      {"cut short in the final frame", {{kText, "\xE1"}, {kFin | kMore, "\x80"}}, {}, true},
      {"not a continuation", {{kFin | kText, "\xC3\x28"}}, {}, true},
      {"a surrogate over two frames", {{kText, "\xED"}, {kFin | kMore, "\xA0\x80"}}, {}, true},
      {"overlong", {{kFin | kText, "\xC0\xAF"}}, {}, true},
      {"past U+10FFFF", {{kText, "ok"}, {kFin | kMore, "\xF4\x90\x80\x80"}}, {}, true},
      // Good ones, an empty final frame after a whole character included.
      {"a character over frames", {{kText, "\xC3"}, {kMore, "\xA9"}, {kFin | kMore, ""}}, {text("\xC3\xA9")}, false},
      {"whole before the empty end", {{kText, "h\xC3\xA9llo"}, {kFin | kMore, ""}}, {text("h\xC3\xA9llo")}, false},
      {"all empty", {{kText, ""}, {kFin | kMore, ""}}, {text("")}, false},
      {"ends in the final frame", {{kText, "\xE2\x82"}, {kFin | kMore, "\xAC"}}, {text("\xE2\x82\xAC")}, false},
      {"binary", {{kBinary, "\xE1"}, {kFin | kMore, ""}}, {{WebsocketEventType::Binary, {0xE1}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<unsigned> answered;  // the code of the client's close frame
    std::latch served{1};
    RawServer server([&](RawServer::Connection& connection) {
      struct Served {
        std::latch& latch;
        ~Served() { latch.count_down(); }
      } done{served};
      const auto request = connection.read_until("\r\n\r\n");
      const auto answer = request ? websocket_upgrade_answer(*request) : std::nullopt;
      if (!answer || !connection.write(*answer)) return;
      for (const Frame& frame : c.frames) {
        if (!connection.write(websocket_server_frame(frame.head, frame.payload))) return;
      }
      if (!c.fails) (void)connection.write(websocket_server_frame(kFin | 0x8, "\x03\xE8"));
      while (auto frame = websocket_client_frame(connection)) {
        if (frame->first != 0x8) continue;  // a pong
        if (frame->second.size() >= 2) {
          answered = static_cast<unsigned char>(frame->second[0]) << 8 | static_cast<unsigned char>(frame->second[1]);
        }
        if (c.fails) (void)connection.write(websocket_server_frame(kFin | 0x8, frame->second.substr(0, 2)));
        return;
      }
    });
    LogCapture log;
    auto connected = connect("c1", request_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(connected) << connected.error().message();
    auto expected = c.events;
    if (!c.fails) expected.push_back({WebsocketEventType::Close, {}});
    EXPECT_EQ(drain(connected->events), expected);
    served.wait();
    EXPECT_EQ(answered, c.fails ? 1007u : 1000u);
    EXPECT_EQ(log.contains("Broken websocket connection: The WebSocket frame payload was not valid utf8"), c.fails);
  }
}

// With no limit set (0 or less), a frame declaring more than any message could hold fails its
// connection as one over a limit does: the reader made room for the declared length before its
// bytes came, and the failed allocation ended the program. The server here never answers the
// client's close nor ends TCP, which a client waits for: the connection still ends, at the
// teardown's limit, where it stayed open for good.
TEST_F(WsManager, AFrameDeclaringExabytesFailsItsConnectionWithNoLimitSet) {
  for (const std::int32_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    RawServer server([](RawServer::Connection& connection) {
      const auto request = connection.read_until("\r\n\r\n");
      const auto answer = request ? websocket_upgrade_answer(*request) : std::nullopt;
      // FIN and binary, then the longest length a frame can declare, and a few of its bytes.
      if (!answer || !connection.write(*answer + std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10) + "abc")) {
        return;
      }
      while (websocket_client_frame(connection)) {
      }
    });
    LogCapture log;
    auto connected = connect("c1", request_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/", limit));
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_TRUE(drain(connected->events).empty());
    EXPECT_EQ(connected->events.failure(),
              "The server sent a message of more than 2147483647 bytes, the most a message can be with the request's "
              "message size setting (settingRequestMessageSize) at " + std::to_string(limit) + ", no limit");
    EXPECT_EQ(manager_->reader_count(), 0u);
  }
}

// ---- generated answers ----

// A random answer after the upgrade: frames of every opcode, reserved bits and masks set, lengths
// short, long and past the frame, fragments and control frames of every size, closes of every
// code and text, bytes that are no frame at all; then the server reads what the client sends for
// a while and closes.
class FrameMaker : http::test_support::RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  std::string answer() {
    std::string out;
    const int frames = pick(1, 8);
    for (int i = 0; i < frames; ++i) out += frame();
    return out;
  }

 private:
  std::string payload() {
    switch (pick(0, 5)) {
      case 0: return "";
      case 1: return "hello";
      case 2: return "\xC3\x28";  // not UTF-8
      case 3: return std::string(static_cast<std::size_t>(pick(120, 70'000)), 'x');
      case 4: return std::string("\x03\xE8", 2) + "bye";
      default: return bytes(200);
    }
  }

  std::string frame() {
    if (chance(12)) return bytes(20);  // no frame at all
    const int opcodes[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0x3, 0x7, 0xB, 0xF};
    unsigned char head = static_cast<unsigned char>(opcodes[pick(0, 9)]);
    if (!chance(4)) head |= 0x80;                                          // FIN
    if (chance(8)) head |= static_cast<unsigned char>(pick(1, 7) << 4);  // reserved bits
    std::string body = payload();
    std::string out = websocket_server_frame(head, body);
    if (chance(10)) {  // masked, as no server may send
      out[1] = static_cast<char>(out[1] | 0x80);
      out.insert(out.begin() + (out.size() - body.size()), 4, 'm');
    }
    if (chance(10)) {  // a length the frame does not hold: more, or the most a length can say
      const std::string head_bytes = chance(2) ? std::string("\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 9)
                                               : std::string("\x7e\xff\xff", 3);
      out = std::string(1, static_cast<char>(head)) + head_bytes + body;
    }
    if (chance(10)) out.resize(out.size() / 2);  // cut short
    return out;
  }
};

// Each generated answer ends its connection's events within the drain's limit, leaves no reader,
// and the process lives. QUIB_WS_ANSWER_RUNS and QUIB_WS_ANSWER_SEED make a longer or another run.
TEST_F(WsManager, GeneratedAnswersEndTheirConnectionAndNeverTheProcess) {
  const auto [runs, first_seed] = http::test_support::generated_runs("QUIB_WS_ANSWER", 200);
  for (int run = 0; run < runs; ++run) {
    const std::uint32_t run_seed = first_seed + static_cast<std::uint32_t>(run);
    SCOPED_TRACE("seed " + std::to_string(run_seed));
    RawServer server([run_seed](RawServer::Connection& connection) {
      struct Closes {
        int fd;
        ~Closes() { ::shutdown(fd, SHUT_RDWR); }
      } closes{connection.fd()};
      FrameMaker maker(run_seed);
      const auto request = connection.read_until("\r\n\r\n");
      const auto answer = request ? websocket_upgrade_answer(*request) : std::nullopt;
      // A close last, which a client the frames left whole answers.
      if (!answer || !connection.write(*answer + maker.answer() + websocket_server_frame(0x88, "\x03\xE8"))) return;
      // What the client sends until its close, at most a little while: a client still reading a
      // frame the answer cut short sends nothing, and the end of the connection ends that read.
      const timeval wait{0, 300'000};
      ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      while (auto frame = websocket_client_frame(connection)) {
        if (frame->first == 0x8) break;
      }
    });
    auto connected = connect("c1", request_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(connected) << connected.error().message();
    (void)drain(connected->events);
    EXPECT_EQ(manager_->reader_count(), 0u);
    runtime_.run(manager_->disconnect_all());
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

TEST_F(WsManager, OverTlsAFrameIsOneRecordALargeOneSpansRecordsAndCloseEndsTls) {
  TlsRecordServer server;
  auto connected = connect("c1", request_for("wss://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_TRUE(connected) << connected.error().message();
  const std::string large(100'000, 'x');
  for (const std::string& data : {std::string("hello"), large}) {
    ASSERT_TRUE(send("c1", data));
    auto echoed = next(connected->events);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(payload(*echoed), data);
  }
  runtime_.run(manager_->close("c1"));

  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  // A small message's header and payload go out as one record, not one each.
  EXPECT_EQ(messages[0].records, 1);
  EXPECT_GT(messages[1].records, 1);
  EXPECT_EQ(messages[1].data, large);
  EXPECT_TRUE(server.got_close_notify());
}

// A server that reads the upgrade request (or, for TLS, nothing: the client waits in its TLS
// handshake), says so, and answers only once released: with the upgrade and five messages.
class LateServer {
 public:
  explicit LateServer(bool upgrade = true) : upgrade_(upgrade) {}
  ~LateServer() { release(); }
  std::uint16_t port() const { return raw_.port(); }
  // Blocks until the client's handshake waits on this server.
  void wait_until_waiting() { waiting_.wait(); }
  void release() {
    if (!released_.test_and_set()) go_.count_down();
  }
  // Whether what the server wrote after its release reached a client that read it: false once
  // the client's end was found closed. Blocks until the session is over.
  bool answer_was_read() {
    finished_.wait();
    return answer_read_;
  }

 private:
  void serve(RawServer::Connection& connection) {
    const auto request = upgrade_ ? connection.read_until("\r\n\r\n") : std::optional<std::string>("");
    waiting_.count_down();
    go_.wait();
    bool wrote = false;
    if (auto answer = request ? websocket_upgrade_answer(*request) : std::nullopt) {
      wrote = connection.write(*answer);
      for (int i = 0; i < 5 && wrote; ++i) wrote = connection.write(websocket_server_frame(0x81, "late " + std::to_string(i)));
    }
    // A client that took the answer sends its frames or waits; one that is gone ends the read.
    answer_read_ = wrote && connection.read_exact(1).has_value();
    finished_.count_down();
  }

  const bool upgrade_;
  std::latch waiting_{1};
  std::latch go_{1};
  std::atomic_flag released_;
  std::latch finished_{1};
  bool answer_read_ = false;
  RawServer raw_{[this](RawServer::Connection& connection) { serve(connection); }};
};

TEST_F(WsManager, ACloseEndsTheHandshakeAtOnceWhateverItsStep) {
  // A handshake limit no close has to wait for.
  manager_ = std::make_unique<WebsocketManager>(ManagerOptions{.handshake_limit = 60s, .close_wait = 0ms});
  struct Case {
    std::string_view name;
    std::string_view scheme;
    bool upgrade;  // false: the server never answers TLS
    bool by_disconnect;
  };
  for (const auto& c : {Case{"upgrade unanswered", "ws", true, false}, Case{"TLS unanswered", "wss", false, false},
                        Case{"upgrade unanswered, disconnected", "ws", true, true}}) {
    SCOPED_TRACE(c.name);
    LateServer server(c.upgrade);
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto connecting = runtime_.start(manager_->connect("c1", request_for(url)));
    server.wait_until_waiting();
    const auto start = std::chrono::steady_clock::now();
    runtime_.run(c.by_disconnect ? manager_->disconnect("c1") : manager_->close("c1"));
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready) << "the handshake went on after the close";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    auto connected = connecting.get();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(), "The WebSocket connection was closed before its handshake completed");
    EXPECT_FALSE(manager_->is_open("c1"));
    EXPECT_EQ(manager_->reader_count(), 0u);
    // The server's answer, after the close, finds the connection gone.
    server.release();
    EXPECT_FALSE(server.answer_was_read());
  }
}

TEST_F(WsManager, ACloseBeforeTheConnectMakesItOpenNothing) {
  std::atomic<int> reached{0};
  RawServer server([&](RawServer::Connection&) { ++reached; });
  {
    const Opening opening = manager_->opening("c1");
    runtime_.run(manager_->close("c1"));
    auto connected = connect("c1", request_for("ws://127.0.0.1:" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message(), "The WebSocket connection was closed before its handshake completed");
  }
  // Once let go of, the id is a new one: a later connect under it opens.
  Server echoing([](const Request&) { return http::test_support::websocket(echo); });
  {
    const Opening opening = manager_->opening("c2");
    auto connected = connect("c2", request_for(ws_url(echoing)));
    ASSERT_TRUE(connected) << connected.error().message();
    runtime_.run(manager_->disconnect("c2"));
  }
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(WsManager, APeerSeesTheCloseWhileTheEventsWaitForTheirConsumer) {
  // The socket is let go of only after 30 s: what the peer sees before is the close frame.
  manager_ = std::make_unique<WebsocketManager>(ManagerOptions{.close_wait = 30s});
  std::latch all_sent{1};
  std::promise<std::optional<std::string>> closed_with;
  Server server([&](const Request&) {
    return http::test_support::websocket([&](WebSocketPeer& peer) {
      // More than the event stream holds: the reader waits for room, the socket unread.
      for (int i = 0; i < 400; ++i) peer.send("message " + std::to_string(i));
      all_sent.count_down();
      while (peer.read()) {
      }
      closed_with.set_value(peer.client_close());
    });
  });
  auto connected = connect("c1", request_for(ws_url(server)));
  ASSERT_TRUE(connected);
  all_sent.wait();
  // The reader is under way once the first message has come; what it queued by the close stays.
  ASSERT_EQ(next(connected->events), std::optional(text("message 0")));
  const std::size_t queued = connected->events.ready();
  auto closing = runtime_.start(manager_->close("c1"));
  auto seen = closed_with.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready) << "the close frame waited for the events' consumer";
  EXPECT_TRUE(seen.get().has_value());
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  runtime_.run(manager_->disconnect("c1"));
  // What was read before the close is still handed on.
  const auto events = drain(connected->events);
  ASSERT_GE(events.size(), queued);
  if (!events.empty()) {
    EXPECT_EQ(events[0], text("message 1"));
  }
}

}  // namespace
}  // namespace quib::ws
