// The IPC server under clients that misbehave: messages nested too deep, idle connections,
// more sessions than it keeps, callers that never read, calls past the in-flight bound, replies
// that cannot be written, and large messages.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include "quib/codec/json.hpp"
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "quib/shell/ipc.hpp"
#include "shell_fixture.hpp"

namespace quib::shell {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test_support::labelled;

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Whether the server closed `socket` (it reads the end of the stream, or an error) within 5 s.
bool closed_by_server(tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, 5000) != 1) return false;
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec.failed();
}

// A WebSocket client written out by hand, to look at the frames the server sends.
class RawWebSocket {
 public:
  // `query` goes on after the token ("&events=caller").
  RawWebSocket(std::uint16_t port, const std::string& token, std::string_view query = {}) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    asio::write(socket_, asio::buffer("GET /?token=" + token + std::string(query) +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    // Byte by byte, so that nothing of the first frame is read with the head.
    while (!head_.ends_with("\r\n\r\n")) {
      char c;
      asio::read(socket_, asio::buffer(&c, 1));
      head_ += c;
    }
  }
  const std::string& head() const { return head_; }

  // One masked text frame (with a zero mask, which leaves the payload as it is).
  void send_text(std::string_view text) {
    std::string frame = "\x81";
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(text.size() >> shift);
    }
    frame.append(4, '\0');
    frame += text;
    asio::write(socket_, asio::buffer(frame));
  }

  struct FrameHead {
    bool fin = false;
    int opcode = 0;
    std::uint64_t length = 0;
  };
  FrameHead read_frame_head() {
    unsigned char bytes[2];
    asio::read(socket_, asio::buffer(bytes));
    FrameHead head{(bytes[0] & 0x80) != 0, bytes[0] & 0x0f, bytes[1] & 0x7fu};
    int extra = head.length == 126 ? 2 : head.length == 127 ? 8 : 0;
    if (extra) {
      unsigned char length[8];
      asio::read(socket_, asio::buffer(length, extra));
      head.length = 0;
      for (int i = 0; i < extra; ++i) head.length = head.length << 8 | length[i];
    }
    return head;
  }

  // Skips frames up to a close frame; its code and reason.
  std::pair<int, std::string> read_close() {
    while (true) {
      const auto head = read_frame_head();
      std::string payload(static_cast<std::size_t>(head.length), '\0');
      asio::read(socket_, asio::buffer(payload));
      if (head.opcode != 8) continue;
      if (payload.size() < 2) return {0, ""};
      return {static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]), payload.substr(2)};
    }
  }
  tcp::socket& socket() { return socket_; }

  // Reads `length` bytes of payload `chunk` bytes at a time with `pause` after each, as a slow
  // reader does; the bytes that were 'x'.
  std::uint64_t read_slowly(std::uint64_t length, std::size_t chunk, std::chrono::milliseconds pause) {
    std::string buffer(chunk, '\0');
    std::uint64_t xs = 0;
    while (length > 0) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk));
      asio::read(socket_, asio::buffer(buffer.data(), part));
      xs += static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + static_cast<long>(part), 'x'));
      length -= part;
      std::this_thread::sleep_for(pause);
    }
    return xs;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::string head_;
};

class BoundedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.create_window(labelled("main_0")));
    // "echo" answers its args; "big" a text of args.bytes bytes; "hold" keeps its reply
    // function until the test releases it.
    app_.set_invoke_handler([this](Invocation& invocation) {
      if (invocation.cmd == "echo") {
        invocation.reply(invocation.args->dump());
      } else if (invocation.cmd == "big") {
        invocation.reply(Json(std::string(invocation.args->at("bytes").get<std::size_t>(), 'x')).dump());
      } else if (invocation.cmd == "hold") {
        {
          std::lock_guard lock(held_mutex_);
          held_.push_back(std::move(invocation.reply));
          ++held_total_;
          released_before_.push_back(released_);
        }
        held_changed_.notify_all();
      } else {
        return false;
      }
      return true;
    });
  }
  void TearDown() override {
    while (release_one()) {
    }
    if (server_) server_->stop();
    app_.shutdown();
  }

  void start(IpcLimits limits = {}) {
    if (server_) server_->stop();
    auto server = IpcServer::start(app_, token_, limits);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }
  std::expected<IpcClient, ShellError> connect() {
    return IpcClient::connect(server_->port(), {token_, "", "", 60s});
  }
  // As `quib call` connects: it hears only what its own calls tell it.
  std::expected<IpcClient, ShellError> connect_as_caller() {
    IpcClient::Options options{token_, "", "", 60s};
    options.broadcasts = false;
    return IpcClient::connect(server_->port(), options);
  }
  static Json exchange(IpcClient& client, std::string_view message) {
    if (!client.send_text(message)) return "send failed";
    auto reply = client.receive();
    return reply ? Json::parse(*reply) : Json("receive failed: " + reply.error().text);
  }
  static bool echoes(IpcClient& client) {
    return exchange(client, R"({"id":"e","cmd":"echo","args":{"a":1}})") ==
           Json::parse(R"({"id":"e","ok":{"a":1}})");
  }
  tcp::socket open_idle_connection() {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->port()));
    return socket;
  }

  // Answers the oldest held call (with null), dropping its reply function; false when none.
  bool release_one() {
    std::function<void(std::expected<std::string, std::string>)> reply;
    {
      std::lock_guard lock(held_mutex_);
      if (held_.empty()) return false;
      reply = std::move(held_.front());
      held_.pop_front();
      ++released_;
    }
    reply("null");
    return true;
  }
  // Waits until `total` calls have been held since the start, woken by each.
  bool held_total_becomes(std::size_t total) {
    std::unique_lock lock(held_mutex_);
    return held_changed_.wait_for(lock, 10s, [&] { return held_total_ == total; });
  }
  // The same until one is held, then answers it.
  bool release_once_held() {
    {
      std::unique_lock lock(held_mutex_);
      if (!held_changed_.wait_for(lock, 10s, [&] { return !held_.empty(); })) return false;
    }
    return release_one();
  }
  bool sessions_become(std::size_t count) {
    return server_->wait_for_counts([count](std::size_t, std::size_t sessions) { return sessions == count; }, 10s);
  }

  App app_ = App::create({}, 2, 1);
  std::string token_ = random_token();
  std::unique_ptr<IpcServer> server_;
  asio::io_context io_;
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  std::deque<std::function<void(std::expected<std::string, std::string>)>> held_;
  std::size_t held_total_ = 0;
  std::size_t released_ = 0;
  // For each call held, in order: how many had been answered when it came.
  std::vector<std::size_t> released_before_;
};

TEST(IpcMessageDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    std::size_t depth;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[{}]", 1, false},
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"(["[[[[{{{{"])", 1, true},
      {R"(["a\"[[[", "\\", ["x"]])", 2, true},
      {R"(["a\"[[[", "\\", ["x"]])", 1, false},
      {R"(["\\\"[", [[]]])", 2, false},
      {R"("unterminated [[[)", 0, true},
      {"]]]][", 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.text) + " within " + std::to_string(k.depth));
    EXPECT_EQ(json_depth_within(k.text, k.depth), k.within);
  }
  EXPECT_FALSE(json_depth_within(nested_arrays(70000), kMaxMessageDepth));
  EXPECT_TRUE(json_depth_within(nested_arrays(kMaxMessageDepth), kMaxMessageDepth));
}

TEST_F(BoundedServer, MessagesNestedTooDeepGetAnErrorReplyAndTheServerGoesOn) {
  start();
  auto client = connect();
  ASSERT_TRUE(client) << client.error().text;
  const std::string deep = nested_arrays(70000);
  const std::string too_deep = R"("invalid message: nested deeper than 256 levels")";
  struct Case {
    std::string message;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":)" + deep + R"(,"cmd":"echo"})", R"({"id":null,"error":)" + too_deep + "}"},
      {R"({"id":7,"cmd":"echo","args":{"x":)" + deep + "}}", R"({"id":7,"error":)" + too_deep + "}"},
      // Too deep, and a lone surrogate before the id.
      {R"({"args":)" + deep + R"(,"t":"\udc00","id":11,"cmd":"echo"})", R"({"id":11,"error":)" + too_deep + "}"},
      {R"({"event":"e","payload":)" + deep + "}",
       R"({"id":null,"error":)" + too_deep + "}"},
      // The message's own object is its first level.
      {R"({"id":8,"cmd":"echo","args":)" + nested_arrays(255) + "}",
       R"({"id":8,"ok":)" + nested_arrays(255) + "}"},
      {R"({"id":9,"cmd":"echo","args":)" + nested_arrays(256) + "}",
       R"({"id":9,"error":)" + too_deep + "}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message.substr(0, 40));
    EXPECT_EQ(exchange(*client, k.message), Json::parse(k.reply));
  }
  EXPECT_TRUE(echoes(*client));

  // The client refuses arguments too deep for a message before it sends anything.
  EXPECT_EQ(client->rpc("anything", nested_arrays(65500)),
            std::unexpected(std::string("the parameters are nested deeper than 254 levels")));
  EXPECT_EQ(client->rpc("anything", nested_arrays(254)),
            std::unexpected(std::string("command rpc not found")));
}

TEST_F(BoundedServer, IdleConnectionsMakeRoomForANewOneAndTimeOut) {
  IpcLimits limits;
  limits.max_pending = 4;
  limits.head_grace = 0ms;
  limits.handshake_timeout = 60s;
  start(limits);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(open_idle_connection());
  // The oldest waiting connections were closed for the newer ones, long before their time.
  EXPECT_TRUE(closed_by_server(idle.front()));
  EXPECT_LE(server_->pending_count(), 4u);
  // In at once: its own handshake's time-out is well under the idle ones'.
  auto client = IpcClient::connect(server_->port(), {token_, "", "", 5s});
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_TRUE(echoes(*client));

  limits.handshake_timeout = 200ms;
  start(limits);
  auto late = open_idle_connection();
  EXPECT_TRUE(closed_by_server(late));
  EXPECT_TRUE(server_->wait_for_counts([](std::size_t pending, std::size_t) { return pending == 0; }, 10s));
}

// Front ends that all connect at once, each sending its head at once, all get in: a crowd of
// connections is not a flood of idle ones.
TEST_F(BoundedServer, SixtyFrontEndsConnectingAtOnceAllOpen) {
  IpcLimits limits;
  limits.call_places = 4;  // 60 places for windows
  start(limits);
  constexpr int kClients = 60;
  std::vector<std::optional<std::expected<IpcClient, ShellError>>> clients(kClients);
  std::latch go(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      clients[i] = connect();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) {
    auto& client = *clients[i];
    ASSERT_TRUE(client) << i << ": " << client.error().text;
    EXPECT_TRUE(echoes(*client)) << i;
  }
  EXPECT_EQ(server_->session_count(), std::size_t{kClients});
}

// A thousand connections that send nothing or only part of their head: the server holds a
// bounded number of them, and a window with the token still gets in.
TEST_F(BoundedServer, AThousandSilentOrDrippingConnectionsAreBoundedWhileAWindowOpens) {
  IpcLimits limits;
  limits.handshake_timeout = 60s;
  start(limits);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(open_idle_connection());
    if (i % 2 == 1) asio::write(idle.back(), asio::buffer(std::string_view("GET /?token=")));
    EXPECT_LE(server_->pending_count(), limits.max_connecting + 1);
  }
  EXPECT_TRUE(closed_by_server(idle.front())) << "the oldest went for the newer ones";
  auto client = connect();
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_TRUE(echoes(*client));
  EXPECT_LE(server_->pending_count(), limits.max_connecting);
}

// Past the places windows may take a new window is refused, saying what holds them, and every
// window keeps its place, one that only listens too; the places kept for calls still take a
// call. Past every place a newcomer is refused, saying what holds them.
TEST_F(BoundedServer, WindowsCannotTakeThePlacesKeptForCalls) {
  IpcLimits limits;
  limits.max_sessions = 4;
  limits.call_places = 1;
  start(limits);
  std::vector<IpcClient> windows;
  for (int i = 0; i < 3; ++i) {
    auto client = connect();
    ASSERT_TRUE(client) << client.error().text;
    windows.push_back(std::move(*client));
  }
  ASSERT_TRUE(echoes(windows[0]));
  // The refusal's own words, as a browser page reads them.
  const auto refusal = [&] {
    tcp::socket raw = open_idle_connection();
    asio::write(raw, asio::buffer("GET /?token=" + token_ +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    std::string answer;
    boost::system::error_code ec;
    asio::read(raw, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "the running copy has no session free: the 3 places windows may take are all held by windows; 1 kept for calls");
  EXPECT_TRUE(is_session_limit(refused.error()));
  auto caller = connect_as_caller();
  ASSERT_TRUE(caller) << caller.error().text;
  EXPECT_TRUE(echoes(*caller));
  // The caller called just now: it is not taken for a newcomer.
  auto late = connect_as_caller();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text,
            "the running copy has no session free: all 4 are busy: 3 windows, 1 call clients, 0 feeding calls");
  EXPECT_EQ(refusal(), "too many IPC sessions: the 3 places windows may take are all held by windows; 1 kept for calls");
  ASSERT_TRUE(app_.emit_all("tick", "1"));
  for (auto& window : windows) {
    auto message = window.receive();
    ASSERT_TRUE(message) << message.error().text;
    EXPECT_EQ(*message, event_message("tick", "1"));
  }
  EXPECT_TRUE(echoes(*caller));
  EXPECT_EQ(server_->session_count(), 4u);
}

// Window churn takes no caller between its calls: a call client whose calls have ended makes
// room for a newcomer only once it has sent nothing for the grace, and one that feeds the copy
// events (a gRPC call's input) or only sends never does.
TEST_F(BoundedServer, ACallerBetweenItsCallsOrAFeederKeepsItsPlace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool feeds;       // it emitted an event after its call
    bool only_sends;  // events=none
    bool taken;
  };
  for (const Case& k : {Case{"idle past the grace", 0ms, false, false, true},
                        Case{"within the grace", 60s, false, false, false},
                        Case{"feeds", 0ms, true, false, false},
                        Case{"only sends", 0ms, false, true, false}}) {
    SCOPED_TRACE(k.name);
    IpcLimits limits;
    limits.max_sessions = 2;
    limits.call_places = 2;
    limits.caller_grace = k.grace;
    start(limits);
    IpcClient::Options options{token_, "", "", 60s};
    options.broadcasts = false;
    options.events = !k.only_sends;
    auto old = IpcClient::connect(server_->port(), options);
    auto other = connect_as_caller();
    ASSERT_TRUE(old && other);
    ASSERT_TRUE(echoes(*old));
    if (k.feeds) {
      // An event is answered by nothing: the echo after it tells it was read.
      ASSERT_TRUE(old->emit("fed", "1"));
      ASSERT_TRUE(echoes(*old));
    }
    // The other place runs a call, which keeps it.
    ASSERT_TRUE(other->send_text(R"({"id":1,"cmd":"hold"})"));
    ASSERT_TRUE(held_total_becomes(1));
    auto newcomer = connect_as_caller();
    EXPECT_EQ(newcomer.has_value(), k.taken);
    if (k.taken) {
      EXPECT_FALSE(old->receive()) << "the idle caller made room";
    } else {
      EXPECT_TRUE(is_session_limit(newcomer.error())) << newcomer.error().text;
      EXPECT_TRUE(echoes(*old));
    }
    ASSERT_TRUE(release_one());
    EXPECT_TRUE(other->receive());
    std::lock_guard lock(held_mutex_);
    held_total_ = 0;
  }
}

// Call clients (as `quib call` connects: only what its calls tell it) that connect and never
// call: however many, and however often they come back, a newcomer's call is let in at once,
// the oldest of them making room, and a session that has called keeps its place.
TEST_F(BoundedServer, CallClientsThatNeverCallCannotKeepACallOut) {
  start();
  const std::size_t limit = IpcLimits{}.max_sessions;
  std::vector<IpcClient> silent;
  for (std::size_t i = 0; i < limit; ++i) {
    auto client = connect_as_caller();
    ASSERT_TRUE(client) << i << ": " << client.error().text;
    silent.push_back(std::move(*client));
  }
  auto newcomer = connect_as_caller();
  ASSERT_TRUE(newcomer) << newcomer.error().text;
  EXPECT_TRUE(echoes(*newcomer));
  EXPECT_FALSE(silent[0].receive()) << "the oldest silent session made room";
  EXPECT_TRUE(echoes(silent[1]));
  // One comes back: the next oldest silent one goes, not the newcomer nor the one that called.
  auto back = connect_as_caller();
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_FALSE(silent[2].receive());
  EXPECT_TRUE(echoes(*newcomer));
  EXPECT_TRUE(echoes(silent[1]));
  EXPECT_EQ(server_->session_count(), limit);
}

// The one that makes room is told why.
TEST_F(BoundedServer, ACallClientClosedForANewcomerIsToldWhy) {
  IpcLimits limits;
  limits.max_sessions = 2;
  start(limits);
  RawWebSocket oldest(server_->port(), token_, "&events=caller");
  ASSERT_TRUE(oldest.head().starts_with("HTTP/1.1 101")) << oldest.head();
  auto second = connect_as_caller();
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_TRUE(sessions_become(2));
  auto newcomer = connect_as_caller();
  ASSERT_TRUE(newcomer) << newcomer.error().text;
  EXPECT_EQ(oldest.read_close(),
            std::make_pair(1013, std::string("connected to call and sent no call, while such sessions hold half the places")));
  EXPECT_TRUE(echoes(*newcomer));
}

// Up to half of the places, call clients that have not called yet keep theirs, however long
// they take: with the rest running calls, a newcomer is refused. Past half, the oldest goes.
TEST_F(BoundedServer, CallClientsThatHaveNotCalledKeepUpToHalfThePlaces) {
  struct Case {
    std::size_t silent;  // of 4 places; the others run a held call
    bool newcomer_in;
  };
  for (const Case& k : {Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(std::to_string(k.silent) + " silent");
    IpcLimits limits;
    limits.max_sessions = 4;
    start(limits);
    std::vector<IpcClient> silent;
    std::vector<IpcClient> calling;
    for (std::size_t i = 0; i < limits.max_sessions; ++i) {
      auto client = connect_as_caller();
      ASSERT_TRUE(client) << client.error().text;
      if (i < k.silent) {
        silent.push_back(std::move(*client));
        continue;
      }
      ASSERT_TRUE(client->send_text(R"({"id":1,"cmd":"hold"})"));
      calling.push_back(std::move(*client));
    }
    ASSERT_TRUE(held_total_becomes(calling.size()));
    auto newcomer = connect_as_caller();
    EXPECT_EQ(newcomer.has_value(), k.newcomer_in);
    if (!newcomer) {
      EXPECT_TRUE(is_session_limit(newcomer.error())) << newcomer.error().text;
    } else {
      EXPECT_FALSE(silent[0].receive()) << "the oldest silent one made room";
    }
    for (std::size_t i = newcomer ? 1 : 0; i < silent.size(); ++i) EXPECT_TRUE(echoes(silent[i])) << i;
    while (release_one()) {
    }
    for (auto& client : calling) EXPECT_TRUE(client.receive());
    std::lock_guard lock(held_mutex_);
    held_total_ = 0;
  }
}

TEST_F(BoundedServer, ACallerThatNeverReadsIsCutOffWhileOthersGoOn) {
  IpcLimits limits;
  limits.max_queued_messages = 64;
  limits.max_queued_bytes = 1 << 20;
  start(limits);
  auto reader = connect();
  auto lazy = connect();
  ASSERT_TRUE(reader && lazy);
  ASSERT_TRUE(sessions_become(2));
  const std::string call = R"({"id":1,"cmd":"big","args":{"bytes":16384}})";
  for (int i = 0; i < 100000 && server_->session_count() == 2; ++i) {
    if (!lazy->send_text(call)) break;
  }
  EXPECT_TRUE(sessions_become(1));
  EXPECT_TRUE(echoes(*reader));
}

TEST_F(BoundedServer, ACallerPastItsInFlightBoundWaitsForItsCallsToEnd) {
  IpcLimits limits;
  limits.max_calls_in_flight = 2;
  start(limits);
  auto client = connect();
  ASSERT_TRUE(client);
  for (int id = 1; id <= 5; ++id) {
    ASSERT_TRUE(client->send_text(R"({"id":)" + std::to_string(id) + R"(,"cmd":"hold"})"));
  }
  ASSERT_TRUE(held_total_becomes(2));
  for (int id = 1, released = 0; id <= 5; ++id) {
    if (released < id) {
      ASSERT_TRUE(release_once_held());
      ++released;
    }
    auto reply = client->receive();
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(Json::parse(*reply), Json::parse(R"({"id":)" + std::to_string(id) + R"(,"ok":null})"));
  }
  // No call started while two ran: the third only once one had been answered, and so on.
  std::lock_guard lock(held_mutex_);
  ASSERT_EQ(released_before_.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_GE(released_before_[i], i - 1) << "call " << i + 1;
}

// A log output that sends every line to the windows at once, on the logging thread: the server
// must not log while it holds a lock that sending an event takes.
class EmittingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<App*> target{nullptr};
  std::atomic<int> stalled_lines{0};  // the watchdog's "took no byte" lines
  std::atomic<int> overflow_lines{0};  // a queue past its bound

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.payload.data(), message.payload.size()).find("took no byte") != std::string_view::npos) {
      ++stalled_lines;
    }
    if (std::string_view(message.payload.data(), message.payload.size()).find("slower than they come") !=
        std::string_view::npos) {
      ++overflow_lines;
    }
    if (App* app = target.load()) (void)app->emit_all("log", R"("a line")");
  }
  void flush_() override {}
};

// Installed before any test runs: the server's logger copies the default logger's outputs when
// it is first used.
const std::shared_ptr<EmittingSink> emitting_sink = [] {
  auto sink = std::make_shared<EmittingSink>();
  spdlog::default_logger()->sinks().push_back(sink);
  return sink;
}();

TEST_F(BoundedServer, AReplyThatCannotBeWrittenInTimeClosesItsSession) {
  emitting_sink->target = &app_;
  const std::shared_ptr<void> detach(nullptr, [](void*) { emitting_sink->target = nullptr; });
  IpcLimits limits;
  limits.write_timeout = 300ms;
  start(limits);
  auto lazy = connect();
  ASSERT_TRUE(lazy);
  ASSERT_TRUE(lazy->send_text(R"({"id":1,"cmd":"big","args":{"bytes":33554432}})"));
  EXPECT_TRUE(sessions_become(0));
  // The watchdog's log line went to the windows, once; the server still answers.
  EXPECT_EQ(emitting_sink->stalled_lines.exchange(0), 1);
  auto next = connect();
  ASSERT_TRUE(next);
  EXPECT_TRUE(echoes(*next));
}

// The write limits are on progress: a client that reads a large reply, or the record changes,
// slowly, taking far longer than the limit over the whole of it but never stopping, is kept.
// The changes are four times its queue's bound: it holds their sender to its pace, and hears
// every one. (Its pauses are the slowness under test, not a wait for something to happen.)
TEST_F(BoundedServer, ASlowReaderOfALargeReplyOrOfTheChangesIsKept) {
  emitting_sink->overflow_lines = 0;
  IpcLimits limits;
  // Long enough that a reader descheduled on a loaded machine is not taken for a stalled one.
  limits.write_timeout = 1s;
  limits.max_queued_bytes = std::size_t{8} << 20;
  start(limits);
  RawWebSocket raw(server_->port(), token_);
  ASSERT_TRUE(raw.head().starts_with("HTTP/1.1 101")) << raw.head();
  // 64 KiB every 0.1 s, as a page busy with other work reads: some 10 s for the reply, ten times
  // the limit. Past what the kernel holds for the reader, the write's own completions come
  // seconds apart, while each read is seen as it comes.
  const std::uint64_t bytes = 6 << 20;
  raw.send_text(R"({"id":1,"cmd":"big","args":{"bytes":)" + std::to_string(bytes) + "}}");
  const auto head = raw.read_frame_head();
  ASSERT_EQ(head.length, std::string(R"({"id":1,"ok":""})").size() + bytes);
  EXPECT_EQ(raw.read_slowly(head.length, 64 << 10, 100ms), bytes);
  EXPECT_EQ(server_->session_count(), 1u);

  // The record changes, 32 MiB of them at 64 KiB every 10 ms (about 6 MB/s).
  constexpr int kChanges = 8;
  const std::string payload = Json(std::string(4 << 20, 'x')).dump();
  std::thread sender([&] {
    for (int i = 0; i < kChanges; ++i) (void)app_.emit_all_and_wait("change", payload, {});
  });
  std::uint64_t xs = 0;
  for (int i = 0; i < kChanges; ++i) xs += raw.read_slowly(raw.read_frame_head().length, 64 << 10, 10ms);
  sender.join();
  EXPECT_EQ(xs, std::uint64_t{kChanges} << 22);
  EXPECT_EQ(server_->session_count(), 1u);
  EXPECT_EQ(emitting_sink->stalled_lines.load(), 0);
  EXPECT_EQ(emitting_sink->overflow_lines.load(), 0);
}

TEST_F(BoundedServer, StoppingWhileEventsAreWrittenToSessionsIsClean) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    start();
    std::vector<IpcClient> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(*connect());
    ASSERT_TRUE(sessions_become(4));
    std::atomic<bool> emitting{true};
    std::latch writing(1);
    std::thread emitter([&] {
      const std::string payload = Json(std::string(64 * 1024, 'e')).dump();
      (void)app_.emit_all("tick", payload);
      writing.count_down();
      while (emitting) (void)app_.emit_all("tick", payload);
    });
    writing.wait();  // the sessions have events to write when the stop comes
    server_->stop();
    emitting = false;
    emitter.join();
    EXPECT_EQ(server_->session_count(), 0u);
  }
}

TEST_F(BoundedServer, LargeMessagesPassWholeInOneFrameUpToTheLimit) {
  start();
  auto client = connect();
  ASSERT_TRUE(client);
  const std::string text(17 << 20, 'y');
  auto reply = exchange(*client, R"({"id":1,"cmd":"echo","args":{"t":")" + text + R"("}})");
  ASSERT_TRUE(reply.is_object()) << reply;
  EXPECT_EQ(reply["ok"]["t"], text);

  RawWebSocket raw(server_->port(), token_);
  ASSERT_TRUE(raw.head().starts_with("HTTP/1.1 101")) << raw.head();
  raw.send_text(R"({"id":2,"cmd":"big","args":{"bytes":5000000}})");
  auto head = raw.read_frame_head();
  EXPECT_TRUE(head.fin);
  EXPECT_EQ(head.opcode, 1);
  EXPECT_EQ(head.length, std::string(R"({"id":2,"ok":""})").size() + 5000000);

  IpcLimits limits;
  limits.max_message_bytes = 1 << 20;
  start(limits);
  auto small = connect();
  ASSERT_TRUE(small);
  auto refused = exchange(*small, R"({"id":3,"cmd":"big","args":{"bytes":2000000}})");
  EXPECT_EQ(refused["error"],
            "the reply is 2000016 bytes, more than the 1 MiB one message may hold");
  EXPECT_TRUE(echoes(*small));
}

// An event past the limit of one message is sent whole, never dropped: the lists that can be
// split are split by their senders, within event_payload_limit. A sender that waits on it returns
// once it has been written.
TEST_F(BoundedServer, AnEventPastTheMessageLimitIsSentWholeToEveryWindow) {
  IpcLimits limits;
  limits.max_message_bytes = 1 << 20;
  start(limits);
  EXPECT_EQ(app_.event_payload_limit("tick"),
            limits.max_message_bytes - std::string_view(R"({"event":"tick","payload":})").size());
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(first && second);
  const std::string payload = Json(std::string(3 << 20, 'e')).dump();
  ASSERT_TRUE(app_.emit_all_and_wait("tick", payload, {}));
  for (auto* client : {&*first, &*second}) {
    auto message = client->receive();
    ASSERT_TRUE(message) << message.error().text;
    EXPECT_EQ(*message, event_message("tick", payload));
  }
  EXPECT_TRUE(echoes(*first));
}

// Every session the server closes on its own is told why, when a frame can reach it.
TEST_F(BoundedServer, AStoppingServerTellsItsSessionsWhy) {
  start();
  RawWebSocket raw(server_->port(), token_);
  ASSERT_TRUE(raw.head().starts_with("HTTP/1.1 101")) << raw.head();
  ASSERT_TRUE(sessions_become(1));
  server_->stop();
  EXPECT_EQ(raw.read_close(), std::make_pair(1001, std::string("the copy is stopping")));
}

// No window waits on one that pauses: a window that reads nothing while the record changes go is
// queued for, their sender goes on (held back by it for moments, not for the write limit, which
// is ten minutes here), and the windows that read hear every change. Once it reads again it hears
// every one, while its queue stayed within its bound; past the bound it was closed, with a log
// line and a close frame saying why.
TEST_F(BoundedServer, AWindowThatPausesIsQueuedForWithinItsBound) {
  struct Case {
    const char* name;
    std::size_t bound;
    int readers;
    bool kept;
  };
  constexpr int kChanges = 40;
  const std::string payload = Json(std::string(1 << 20, 'c')).dump();  // 40 MiB in all
  for (const Case& k : {Case{"within its bound", std::size_t{64} << 20, 4, true},
                        Case{"past its bound", std::size_t{8} << 20, 0, false}}) {
    SCOPED_TRACE(k.name);
    const int kReaders = k.readers;
    emitting_sink->overflow_lines = 0;
    IpcLimits limits;
    limits.max_queued_bytes = k.bound;
    limits.write_timeout = 10min;
    // How long the paused window holds the sender once its queue is long.
    limits.pace_timeout = 200ms;
    start(limits);
    auto paused = connect();
    ASSERT_TRUE(paused) << paused.error().text;
    std::vector<IpcClient> readers;
    for (int i = 0; i < kReaders; ++i) {
      auto client = connect();
      ASSERT_TRUE(client) << client.error().text;
      readers.push_back(std::move(*client));
    }
    ASSERT_TRUE(sessions_become(kReaders + 1));
    std::vector<int> heard(kReaders, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        while (heard[i] < kChanges) {
          auto message = readers[i].receive();
          if (!message) return;
          if (message->starts_with(R"({"event":"change")")) ++heard[i];
        }
      });
    }
    // As the forwarder sends: each change once every window has it queued.
    for (int i = 0; i < kChanges; ++i) ASSERT_TRUE(app_.emit_all_and_wait("change", payload, {}));
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kReaders; ++i) EXPECT_EQ(heard[i], kChanges) << i;
    int caught_up = 0;
    std::string ended;
    while (caught_up < kChanges) {
      auto message = paused->receive();
      if (!message) {
        ended = message.error().text;
        break;
      }
      if (message->starts_with(R"({"event":"change")")) ++caught_up;
    }
    EXPECT_EQ(caught_up == kChanges, k.kept) << caught_up;
    // Its close frame says why.
    if (!k.kept) EXPECT_TRUE(ended.starts_with("it reads its messages slower than they come: ")) << ended;
    EXPECT_EQ(emitting_sink->overflow_lines.load(), k.kept ? 0 : 1);
    EXPECT_TRUE(sessions_become(k.kept ? kReaders + 1 : kReaders));
  }
}

}  // namespace
}  // namespace quib::shell
