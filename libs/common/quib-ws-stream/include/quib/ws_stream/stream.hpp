// A WebSocket over TCP, plain or TLS, for the program's servers and clients (the IPC server and
// client, the plugin runtime's server, the WebSocket client). Beast's stream is compiled in this
// library's sources alone: each of its users compiled it again, at tens of seconds a time.
//
// Threading: as Beast's stream. Operations run on executor() (make it a strand when several
// threads run the context); one read and one write may run at a time, and close beside a read.
// The awaitables borrow their arguments: await each one where it is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace quib::ws_stream {

using ErrorCode = boost::system::error_code;
using Duration = std::chrono::steady_clock::duration;

class Transport;  // the connection underneath, TCP or TLS (the library's own)

// The bytes of a received message, in one block that a read grows without copying it (a block of
// 1 MiB or more is mapped from the kernel and grows by moving its pages) and never past the
// stream's read limit and one byte: a message refused at the limit has cost no more than the
// limit. A buffer made for large messages asks for huge pages: a reply of tens of megabytes then
// costs a page fault per 2 MiB instead of per 4 KiB.
class MessageBuffer {
 public:
  explicit MessageBuffer(bool huge_pages = false);
  MessageBuffer(MessageBuffer&&) noexcept;
  MessageBuffer& operator=(MessageBuffer&&) noexcept;
  ~MessageBuffer();

  std::string_view view() const;
  std::size_t size() const;
  // The room it holds, read bytes and the rest.
  std::size_t capacity() const;
  // Empties it, keeping the room of a small message for the next (a mapped block goes).
  void clear();

  struct Impl;

 private:
  friend class Stream;
  std::unique_ptr<Impl> impl_;
};

// The statuses a server answers an upgrade request with when it does not take it.
enum class Refusal : unsigned {
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  ServiceUnavailable = 503,
};

enum class ControlFrame : std::uint8_t { Ping, Pong, Close };

struct CloseReason {
  std::uint16_t code = 0;  // 0: none was given
  std::string reason;
};

// A client handshake's answer from the server, whatever its status.
struct HandshakeAnswer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as the server wrote them
  std::string body;                                          // of a refusal: the server's why
};

class Stream {
 public:
  // A plain connection the server accepted.
  explicit Stream(boost::asio::ip::tcp::socket socket);
  // A plain client connection, not yet connected.
  explicit Stream(const boost::asio::any_io_executor& executor);
  // A TLS client connection, not yet connected; `context` outlives the stream.
  static Stream tls_client(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& context);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  boost::asio::any_io_executor executor() const;

  // The TCP connection underneath.
  boost::asio::ip::tcp::socket& socket();
  // Closes the TCP connection at once: running operations end.
  void close_socket();
  // A time limit for every operation from now on, until expires_never(); a late one fails
  // with is_timeout.
  void expires_after(Duration limit);
  void expires_never();
  // The bytes the connection has taken so far, a write in progress counting as it goes: a
  // writer times a long write by its progress. Shared, so another thread may watch it.
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written() const;
  // Tries each endpoint in turn.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> connect(std::span<const boost::asio::ip::tcp::endpoint> endpoints);

  // TLS only: OpenSSL's handle, for the server name and the checks of its certificate, and the
  // TLS handshake.
  ssl_st* tls_handle();
  [[nodiscard]] boost::asio::awaitable<ErrorCode> tls_handshake();

  // Options, set before the handshake. The handshake time-out also limits the close handshake;
  // no idle time-out, no keep-alive pings.
  void handshake_timeout(Duration limit);
  void read_message_max(std::uint64_t bytes);  // 0: no limit
  // How long the end of the connection waits for the peer's end of TCP (or of TLS) once the close
  // frames are through, or once a failed read sent its own; without one, as long as it takes.
  void teardown_limit(Duration limit);
  void write_buffer_bytes(std::size_t bytes);
  void auto_fragment(bool on);
  // Ping, pong and close frames from the peer while a read runs; called on the stream's executor.
  void on_control(std::function<void(ControlFrame, std::string_view payload)> handler);

  // Server side: the HTTP upgrade request, then its answer. A request that comes with a body is
  // an error unless `with_body` reads it.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> read_request(bool with_body);
  bool request_is_upgrade() const;
  std::string_view request_target() const;
  std::optional<std::string_view> request_origin() const;
  // Answers the request with `status` and a plain text, closing the connection.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> refuse(Refusal status, std::string_view why);
  [[nodiscard]] boost::asio::awaitable<ErrorCode> accept();

  // Client side: the headers the handshake request adds or replaces (in order), and whether
  // Beast's User-Agent is left out; then the handshake.
  void request_headers(std::vector<std::pair<std::string, std::string>> headers, bool drop_user_agent);
  [[nodiscard]] boost::asio::awaitable<ErrorCode> handshake(const std::string& host, const std::string& target,
                                                            HandshakeAnswer& answer);

  // One whole message into `buffer` (appended); got_text() tells its kind. A text that is not
  // UTF-8, to its last byte, fails the connection: a close with 1007, then the read's error.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> read(MessageBuffer& buffer);
  bool got_text() const;
  // The peer's close frame, once a read ended with it.
  CloseReason reason() const;
  // One message, its parts as one frame when auto_fragment is off.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> write(std::span<const boost::asio::const_buffer> parts,
                                                        bool text);
  // Sends a normal close and waits for the peer's.
  [[nodiscard]] boost::asio::awaitable<ErrorCode> close();
  // The same with the close code and reason given (a reason of 123 bytes at most).
  [[nodiscard]] boost::asio::awaitable<ErrorCode> close(std::uint16_t code, std::string_view reason);

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Transport> transport);
  std::unique_ptr<Impl> impl_;
};

// What an operation's error means, in Beast's terms.
bool is_closed(const ErrorCode& ec);            // the peer closed the WebSocket
bool is_timeout(const ErrorCode& ec);           // expires_after's limit passed
bool is_message_too_big(const ErrorCode& ec);   // over read_message_max
bool is_upgrade_declined(const ErrorCode& ec);  // the server answered the handshake without 101

}  // namespace quib::ws_stream
