// The local WebSocket server the runtime connects to: 127.0.0.1 on a port the system picks.
// Only the runtime the manager started last gets in: its handshake must carry the token given
// in its environment (a new one for each runtime started), and while a runtime is connected
// every other connection is refused, so a local process can neither talk to the plugins nor
// take the live connection's place. A runtime started again after the last one ended connects
// the same way. Each event travels as one text message of compact JSON. Log target
// quib_plugins::server_ws.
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
  // `events_tx` gets every event read and an empty one after a connection's last;
  // `connected_tx` counts the runtime connections made. No token is valid before issue_token().
  RuntimeServer(const asio::any_io_executor& executor, IncomingSender events_tx, async::Sender<bool> disconnect_tx,
                async::WatchSender<std::uint64_t> connected_tx);

  // Binds 127.0.0.1:0: the port, or "Failed to bind TCP listener: ...".
  [[nodiscard]] std::expected<std::uint16_t, std::string> bind();
  // Starts the accept loop; it runs until stop().
  void start();
  // Closes the listener and the live connection (from any thread).
  void stop();

  // The sending end toward the last connection's queue (closed once that connection ended) and
  // the connection's number; empty until a runtime connects. Held by whoever makes plugin
  // handles, so a handle is never made while a connection starts.
  async::AsyncMutex to_runtime_lock;
  std::optional<FrameSender> to_runtime_tx;  // guarded by to_runtime_lock
  std::uint64_t to_runtime_connection = 0;   // guarded by to_runtime_lock

  // The token the next runtime's handshake must carry: a new one, for the runtime about to be
  // started. The end of a connection makes its token worthless.
  std::string issue_token();
  std::string token() const;

  // The number of the last connection made (0 before the first). A call made now goes to it, or
  // to none when it has ended.
  std::uint64_t connection_count() const { return connections_.load(); }

  // The number of the last connection let go: its token made worthless, its claim released and
  // the calls that waited for it ended.
  async::WatchReceiver<std::uint64_t> released() const { return released_tx_.subscribe(); }

 private:
  struct Connection;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  static void close_connection(const std::shared_ptr<Connection>& connection);

  asio::any_io_executor executor_;
  mutable std::mutex token_mutex_;
  std::string token_;
  IncomingSender events_tx_;
  async::Sender<bool> disconnect_tx_;
  async::WatchSender<std::uint64_t> connected_tx_;
  async::WatchSender<std::uint64_t> released_tx_{0};
  std::atomic<std::uint64_t> connections_{0};
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> claimed_{false};  // while a runtime is connected
  std::atomic<bool> stopped_{false};
  std::mutex live_mutex_;
  std::weak_ptr<Connection> live_;
};

}  // namespace quib::plugins
