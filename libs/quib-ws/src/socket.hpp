// One open client WebSocket and the handshake that opens it, over Boost.Beast. Beast and
// OpenSSL stay in socket.cpp; the manager sees this interface.
//
// Threading: every operation of a Socket runs on its strand (`executor()`); the reading side and
// the writing side may each have one operation running at a time, and `close` may run beside a
// read, as Beast allows.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quib/models/recording.hpp"
#include "quib/ws/error.hpp"
#include "quib/ws/handshake.hpp"

namespace quib::ws::detail {

enum class ReadEnd : std::uint8_t {
  Message,  // `message` holds a text or binary message
  Closed,   // the close handshake is done; `message` is the peer's close with its reason
  Ended,    // the stream ended without a close from the peer
  Failed,   // a read error; `error` is its text
  Aborted,  // abort() ended it
};

struct ReadOutcome {
  ReadEnd end = ReadEnd::Message;
  models::WebsocketMessage message;
  std::string error;
};

class Socket {
 public:
  virtual ~Socket() = default;

  virtual const boost::asio::any_io_executor& executor() const = 0;
  // Ping and pong frames the peer sends while a read runs; called on the strand.
  virtual void on_control(std::function<void(models::WebsocketMessage)> handler) = 0;

  virtual boost::asio::awaitable<ReadOutcome> read() = 0;
  // A text or binary message, sent whole.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write(
      models::WebsocketMessage message) = 0;
  // Sends the close frame and waits for the peer's, as far as it gets before abort().
  virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;
  // Closes the TCP connection at once; running operations end.
  virtual void abort() = 0;
};

// Lets another task end a handshake at once, at whatever step it is (name lookup, TCP, TLS, the
// upgrade). Thread-safe.
class HandshakeStop {
 public:
  // True the first time; the handshake ends at once, or as soon as it starts.
  bool stop();
  bool stopped() const;
  // Set by the handshake while it runs: `end` is called once by stop(), at once when stop()
  // came first. Never called under the handshake's own lock.
  void on_stop(std::function<void()> end);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> end_;
};

inline constexpr std::string_view kStoppedHandshake =
    "The WebSocket connection was closed before its handshake completed";

struct Opened {
  std::unique_ptr<Socket> socket;
  HandshakeResponse response;
};

struct ConnectLimits {
  std::chrono::milliseconds handshake;  // TCP, TLS and the upgrade together; a close handshake too
  std::chrono::milliseconds teardown;   // the peer's end of TCP (or TLS) after the close frames
  std::function<void(std::move_only_function<void()> lookup)> lookups;  // see ManagerOptions
};

// TCP, TLS for wss, and the RFC 6455 client handshake, all within `limits.handshake`, unless
// `stop` ends it first (kStoppedHandshake). Runs on a new strand of the calling coroutine's
// executor, which the socket keeps.
boost::asio::awaitable<std::expected<Opened, Error>> ws_connect(HandshakeRequest request, ConnectLimits limits,
                                                                std::shared_ptr<HandshakeStop> stop);

}  // namespace quib::ws::detail
