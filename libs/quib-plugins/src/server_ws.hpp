// The local WebSocket server the runtime connects to: 127.0.0.1 on a port the system picks.
// Only the runtime this run started gets in: its handshake must carry the per-run token given
// in its environment, and after the first connection every other is refused, so a local
// process can neither talk to the plugins nor take the live connection's place. Each event
// travels as one text message of compact JSON. Log target quib_plugins::server_ws.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "quib/plugins/async.hpp"
#include "runtime_link.hpp"

namespace quib::plugins {

class RuntimeServer : public std::enable_shared_from_this<RuntimeServer> {
 public:
  RuntimeServer(const asio::any_io_executor& executor, std::string token, EventSender events_tx,
                async::Sender<bool> disconnect_tx, async::WatchSender<bool> connected_tx);

  // Binds 127.0.0.1:0: the port, or "Failed to bind TCP listener: ...".
  [[nodiscard]] std::expected<std::uint16_t, std::string> bind();
  // Starts the accept loop; it runs until stop().
  void start();
  // Closes the listener and the live connection (from any thread).
  void stop();

  // The sending end toward the live connection's queue; empty until the runtime connects. Held
  // by whoever makes plugin handles, so a handle is never made while a connection starts.
  async::AsyncMutex to_runtime_lock;
  std::optional<EventSender> to_runtime_tx;  // guarded by to_runtime_lock

  const std::string& token() const { return token_; }

 private:
  struct Connection;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  static void close_connection(const std::shared_ptr<Connection>& connection);

  asio::any_io_executor executor_;
  std::string token_;
  EventSender events_tx_;
  async::Sender<bool> disconnect_tx_;
  async::WatchSender<bool> connected_tx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> stopped_{false};
  std::mutex live_mutex_;
  std::weak_ptr<Connection> live_;
};

}  // namespace quib::plugins
