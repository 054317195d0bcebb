// A message past the stream's read limit is refused (1009) before its buffer holds more than the
// limit and one byte, however it comes: in fragments or in one frame, text or binary. A client of
// raw frames stands in for the peer, so each frame's length and end are the test's own. Every
// user of the stream (the IPC server and client, the plugin runtime's server, the WebSocket
// client) reads through Stream::read.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quib/ws_stream/loopback.hpp"
#include "quib/ws_stream/stream.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using quib::ws_stream::MessageBuffer;
using quib::ws_stream::Stream;

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;

// Past the size from which a buffer's block is mapped, and no power of two: growth by doubling
// reaches no size of its own at the limit.
constexpr std::size_t kLimit = (std::size_t{2} << 20) + 5;

// One client frame as RFC 6455 writes it: masked, with a key of zeros, so the payload goes as it
// stands.
std::string frame(std::uint8_t opcode, bool fin, std::string_view payload) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  out.append(4, '\0');
  out += payload;
  return out;
}

// A message of `total` bytes of 'x' in frames of `piece` bytes (one frame when `piece` is 0),
// closed by an empty final frame when `empty_end`.
std::string message(std::uint8_t opcode, std::size_t total, std::size_t piece, bool empty_end) {
  if (piece == 0) piece = total;
  std::string out;
  std::size_t sent = 0;
  do {
    const std::size_t size = std::min(piece, total - sent);
    sent += size;
    const bool last = sent == total && !empty_end;
    out += frame(out.empty() ? opcode : kContinuation, last, std::string(size, 'x'));
  } while (sent < total);
  if (empty_end) out += frame(kContinuation, true, "");
  return out;
}

struct ReadResult {
  quib::ws_stream::ErrorCode error;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::size_t capacity_after_clear = 0;
};

// A server that takes one connection and reads one message under kLimit.
class OneReadServer {
 public:
  OneReadServer() : acceptor_(context_) {
    auto port = quib::ws_stream::listen_on_loopback(acceptor_);
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    asio::co_spawn(context_, serve(), asio::detached);
    runner_ = std::thread([this] { context_.run(); });
  }
  ~OneReadServer() {
    context_.stop();
    runner_.join();
  }

  std::uint16_t port() const { return port_; }
  ReadResult result() { return read_.get_future().get(); }

 private:
  asio::awaitable<void> serve() {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    Stream ws(std::move(socket));
    ReadResult result;
    result.error = co_await ws.read_request(false);
    if (!result.error) result.error = co_await ws.accept();
    ws.read_message_max(kLimit);
    MessageBuffer buffer;
    if (!result.error) result.error = co_await ws.read(buffer);
    result.size = buffer.size();
    result.capacity = buffer.capacity();
    buffer.clear();
    result.capacity_after_clear = buffer.capacity();
    read_.set_value(result);
    // The refusal's close handshake ends once the client ends TCP.
    if (!result.error) (void)co_await ws.close();
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::promise<ReadResult> read_;
  std::thread runner_;
};

// Connects, upgrades, writes `bytes` and gives the close code of the server's close frame (0
// for none).
std::uint16_t send_and_read_close(std::uint16_t port, const std::string& bytes) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(std::string_view(
                          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  std::string head;
  const std::size_t head_size = asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  head.erase(0, head_size);
  boost::system::error_code ec;
  // Past a refusal the server discards what comes, and may have ended TCP: the write's fate is
  // not the test's.
  asio::write(socket, asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer = std::move(head);
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  // The server's close frame: 0x88, a length under 126, the code.
  if (answer.size() < 4 || static_cast<std::uint8_t>(answer[0]) != 0x88) return 0;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(answer[2]) << 8) |
                                    static_cast<std::uint8_t>(answer[3]));
}

TEST(ReadLimit, AMessagePastTheLimitIsRefusedBeforeItsBufferPassesTheLimit) {
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::size_t total;
    std::size_t piece;  // 0: one frame
  };
  const Case cases[] = {
      {"text in fragments", kText, 3 * kLimit, 64 << 10},
      {"binary in fragments", kBinary, 3 * kLimit, 64 << 10},
      // A fragment that passes the limit by one byte, after fragments that stopped just under it.
      {"binary one byte past", kBinary, kLimit + 1, kLimit - 1},
      {"text in one frame", kText, 2 * kLimit, 0},
      {"binary in one frame", kBinary, 2 * kLimit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneReadServer server;
    const std::uint16_t close_code = send_and_read_close(server.port(), message(c.opcode, c.total, c.piece, false));
    const ReadResult read = server.result();
    EXPECT_TRUE(quib::ws_stream::is_message_too_big(read.error)) << read.error.message();
    EXPECT_EQ(close_code, 1009);
    EXPECT_LE(read.capacity, kLimit + 1);
  }
}

TEST(ReadLimit, AMessageThatFillsTheLimitIsReadWhole) {
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::size_t piece;
    bool empty_end;
  };
  const Case cases[] = {
      {"text in fragments, then an empty final frame", kText, 64 << 10, true},
      {"binary in one frame", kBinary, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneReadServer server;
    std::thread client([&] { (void)send_and_read_close(server.port(), message(c.opcode, kLimit, c.piece, c.empty_end)); });
    const ReadResult read = server.result();
    client.join();
    EXPECT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.size, kLimit);
    EXPECT_LE(read.capacity, kLimit + 1);
    // A buffer kept between messages does not keep a large one's room.
    EXPECT_EQ(read.capacity_after_clear, 0U);
  }
}

}  // namespace
