// The registry of the WebSocket connections open in this run, keyed by connection id. Each open
// socket has one reader task that hands every message the server sends (texts, binaries, pings,
// pongs and its close) to the connection's event stream, which holds at most 128 of them and
// 8 MiB of their payloads (one larger message passes alone): a consumer that falls behind
// slows the server down (TCP's flow control) instead of filling memory. The manager knows
// nothing of records and never touches the database.
//
// Thread-safety: every member may be called from any coroutine at any time. No lock is held
// while the network is waited for: a slow or silent peer holds up only its own connection (a
// handshake has a time limit; sends on one connection go one at a time, in order).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/models/recording.hpp"
#include "quib/ws/error.hpp"
#include "quib/ws/handshake.hpp"

namespace quib::ws {

struct ManagerOptions {
  // TCP, TLS and the handshake of one connect, together.
  std::chrono::milliseconds handshake_limit{30000};
  // How long `close` leaves the reader to receive the server's answering close.
  std::chrono::milliseconds close_wait{500};
  // How long `disconnect` waits for the reader to end after sending the close.
  std::chrono::milliseconds disconnect_wait{100};
  std::size_t event_capacity = 128;
  std::size_t event_bytes = std::size_t{8} << 20;
  // Runs a connect's lookup of a host name on a thread kept for waits, since a name server may
  // take as long as it likes to answer. None: Asio's resolver thread, which does one lookup at a
  // time for every connect of the program.
  std::function<void(std::move_only_function<void()> lookup)> lookups{};
};

// The receiving end of one connection's events. It ends (after the queued events) once the
// reader has ended, whatever ended it.
class EventStream {
 public:
  struct State;
  EventStream();
  explicit EventStream(std::unique_ptr<State> state);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next event; none once the stream has ended. One caller at a time.
  boost::asio::awaitable<std::optional<models::WebsocketMessage>> next();
  // The events queued now, which that many next() calls take without waiting: a consumer can
  // take what has come meanwhile in one go.
  std::size_t ready() const;
  // The most payload bytes the stream held at once.
  std::size_t most_held() const;
  // Why the connection ended, once next() has given none, when a read failed: a reset, an end of
  // TCP without a close frame, a message past the request's message size setting, a frame the
  // protocol refuses. None after a close handshake, and for a connection closed from here.
  std::optional<std::string> failure() const;

 private:
  std::unique_ptr<State> state_;
};

struct Connected {
  HandshakeResponse response;
  EventStream events;
};

class Opening;

class WebsocketManager {
 public:
  explicit WebsocketManager(ManagerOptions options = {});
  // Closes every socket still open at once.
  ~WebsocketManager();
  WebsocketManager(const WebsocketManager&) = delete;
  WebsocketManager& operator=(const WebsocketManager&) = delete;

  const ManagerOptions& options() const;

  // Holds `connection_id` as being opened until its connect: see Opening.
  Opening opening(std::string connection_id);

  // Runs the handshake and registers the socket under `connection_id`, starting its reader.
  // Fails with TlsError (the TLS configuration) or WebSocketErr (the URL, a refused header, the
  // network, TLS, the handshake or its time limit, a close or disconnect of the id before the
  // socket was registered); nothing stays open then.
  boost::asio::awaitable<std::expected<Connected, Error>> connect(std::string connection_id,
                                                                  HandshakeRequest request);

  // Sends one text or binary message on an open connection. GenericError when the connection is
  // not open or the message is over its size limit (nothing is sent); WebSocketErr when the
  // socket refuses it. `after_sent`, when given, runs after a successful send and before the
  // connection's next send, so what it records is in the order sent.
  boost::asio::awaitable<std::expected<void, Error>> send(
      std::string connection_id, models::WebsocketMessage message,
      std::function<boost::asio::awaitable<void>()> after_sent = {});

  // Unregisters the connection, sends the close, waits `close_wait` whatever happens, then stops
  // its reader if it still runs; a connect of the id still under way ends at once and opens
  // nothing. Logs "Closing websocket"; never fails.
  boost::asio::awaitable<void> close(std::string connection_id);
  // The same, but waits only until the reader has ended or `disconnect_wait` has passed: for
  // connections whose record is going away.
  boost::asio::awaitable<void> disconnect(std::string connection_id);
  // Every open connection disconnected, side by side.
  boost::asio::awaitable<void> disconnect_all();

  bool is_open(std::string_view connection_id) const;
  // Readers still running.
  std::size_t reader_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
struct Pending;
}

// A connection id held as being opened, from before its connect (WebsocketManager::opening): a
// close or disconnect of the id meanwhile makes that connect fail at once. Let go of once the
// connect is over or will not be made.
class Opening {
 public:
  Opening() = default;
  Opening(Opening&&) noexcept;
  Opening& operator=(Opening&&) noexcept;
  ~Opening();

 private:
  friend class WebsocketManager;
  std::shared_ptr<WebsocketManager::State> state_;
  std::string id_;
  std::shared_ptr<detail::Pending> pending_;
};

// The length `send` compares with the limit: the payload's bytes (a close counts its reason).
std::size_t message_length(const models::WebsocketMessage& message);

}  // namespace quib::ws
