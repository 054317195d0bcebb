/*
 * Accepts WebSocket connections on loopback, admits one runtime at a time and carries its messages
 * between the socket and the manager's queues. The accept loop gives each socket a strand and a
 * coroutine of its own, which checks upgrade, token and claim in that order, publishes the sending
 * end, then announces the connection's number. From there a reader and a writer race, and the
 * first to finish ends the connection for both. bind() has to succeed before start(), and the
 * server must be owned by a shared_ptr, because its coroutines and posted closes keep it alive
 * through shared_from_this().
 */
#include "server_ws.hpp"

#include <array>
#include <chrono>
#include <random>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "quib/plugins/log.hpp"
#include "quib/ws_stream/loopback.hpp"
#include "quib/ws_stream/stream.hpp"

namespace quib::plugins {
namespace {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using ws_stream::Refusal;

// Time for a connection to present its handshake before it is dropped.
constexpr auto kHandshakeTime = std::chrono::seconds(10);

// The value of `key` in the request target's query ("/?token=..."), as given.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  // With target "/?a=12&b" and key "b", the first pair "a=12" does not match, five characters are
  // dropped, and the pair "b" gives an empty value, not nullopt. The first match wins when a key
  // is repeated. The result points into `target`, which has to outlive it.
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == key) {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// An empty expected token matches nothing, so "?token=" does not get in before a token is issued.
// Sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its time
// does not tell where they differ.
bool same_token(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string peer_text(const tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Why a connection ended: only Disconnected is reported on disconnect_tx_.
enum class Ending : std::uint8_t { Disconnected, QueueClosed };

}  // namespace

// Shared by the serving coroutine and the posted closes; live_ holds it weakly, so it does not
// keep an ended connection's socket open.
struct RuntimeServer::Connection {
  explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
  ws_stream::Stream ws;
};

RuntimeServer::RuntimeServer(const asio::any_io_executor& executor, IncomingSender events_tx,
                             async::Sender<bool> disconnect_tx, async::WatchSender<std::uint64_t> connected_tx)
    : executor_(executor),
      events_tx_(std::move(events_tx)),
      disconnect_tx_(std::move(disconnect_tx)),
      connected_tx_(std::move(connected_tx)),
      acceptor_(executor) {}

std::expected<std::uint16_t, std::string> RuntimeServer::bind() {
  auto port = ws_stream::listen_on_loopback(acceptor_);
  if (port) return *port;
  const bool listening = port.error().step == ws_stream::ListenError::Step::Listen;
  return std::unexpected(std::string(listening ? "Failed to bind TCP listener: " : "Failed to get local address: ") +
                         port.error().code.message());
}

std::string RuntimeServer::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

std::string RuntimeServer::issue_token() {
  std::random_device device;
  std::string token;
  // Eight draws of eight hex digits make 64 characters; the zero padding keeps the length fixed,
  // so a draw of 0x1f adds "0000001f".
  for (int i = 0; i < 8; ++i) token += fmt::format("{:08x}", device());
  std::lock_guard lock(token_mutex_);
  token_ = token;
  return token;
}

void RuntimeServer::start() {
  async::spawn(executor_, server_ws_log(), "plugin runtime accept loop", accept_loop());
}

void RuntimeServer::stop() {
  // The flag is set before live_ is read, while serve() stores live_ before it reads the flag: a
  // connection made during a stop is seen by at least one of them.
  if (stopped_.exchange(true)) return;
  // A runtime that has stopped takes the sockets with it; nothing may be posted to it any more.
  const auto* io = executor_.target<asio::io_context::executor_type>();
  if (io && io->context().stopped()) return;
  // Closing the acceptor fails the pending accept, which ends the accept loop.
  asio::post(executor_, [self = shared_from_this()] {
    ErrorCode ignored;
    self->acceptor_.close(ignored);
  });
  std::shared_ptr<Connection> live;
  {
    std::lock_guard lock(live_mutex_);
    live = live_.lock();
  }
  if (live) close_connection(live);
}

void RuntimeServer::close_connection(const std::shared_ptr<Connection>& connection) {
  // Posted to the stream's own executor, where its reads and writes run. The pending read then
  // fails, and serve() goes through its usual ending.
  asio::post(connection->ws.executor(), [connection] {
    ErrorCode ignored;
    connection->ws.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->ws.close_socket();
  });
}

asio::awaitable<void> RuntimeServer::accept_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    // A strand for each connection keeps its reader, writer and posted close from running at the
    // same time when several threads run the executor.
    tcp::socket socket(asio::make_strand(executor_));
    auto [error] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    // The listener is closed (shutdown) or broken: no connection is accepted any more.
    if (error) break;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // one small event at a time, both ways
    auto strand = socket.get_executor();
    // Not awaited: a slow handshake does not hold up the next accept.
    async::spawn(strand, server_ws_log(), "plugin runtime connection", serve(std::move(socket)));
  }
}

asio::awaitable<void> RuntimeServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  ErrorCode ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    server_ws_log().error("connected streams should have a peer address: {}", ec.message());
    co_return;
  }
  auto connection = std::make_shared<Connection>(std::move(socket));
  ws_stream::Stream& stream = connection->ws;

  stream.expires_after(kHandshakeTime);
  auto read_error = co_await stream.read_request(true);
  if (read_error) {
    server_ws_log().error("Error during the websocket handshake occurred: {}", read_error.message());
    co_return;
  }

  auto refuse = [&](Refusal status, std::string_view why) -> asio::awaitable<void> {
    server_ws_log().warn("Refused plugin runtime connection from {}: {}", peer_text(peer), why);
    (void)co_await stream.refuse(status, why);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  };
  if (!stream.request_is_upgrade()) {
    co_await refuse(Refusal::BadRequest, "not a WebSocket upgrade");
    co_return;
  }
  const auto token = query_value(stream.request_target(), "token");
  // Checked before the claim, so a connection with a wrong token cannot occupy the runtime's
  // place.
  if (!token || !same_token(*token, this->token())) {
    co_await refuse(Refusal::Unauthorized, "missing or wrong token");
    co_return;
  }
  // Test and set in one step: of two connections with the right token, one gets the claim. Every
  // return after this point has to give it back.
  if (claimed_.exchange(true)) {
    co_await refuse(Refusal::Forbidden, "a plugin runtime is already connected");
    co_return;
  }

  stream.expires_never();
  // No idle time-out: an idle runtime is not a dead one.
  stream.handshake_timeout(kHandshakeTime);
  stream.read_message_max(kMaxRuntimeMessage);
  auto accept_error = co_await stream.accept();
  if (accept_error) {
    server_ws_log().error("Error during the websocket handshake occurred: {}", accept_error.message());
    // Nothing has been published yet, so giving back the claim is enough; the token stays valid
    // for another try.
    claimed_ = false;
    co_return;
  }

  auto [to_runtime, outgoing] = async::make_queue<RuntimeFrame>(kEventQueueRoom);
  // Numbers start at 1, which leaves 0 to mean that no runtime has connected.
  const std::uint64_t number = ++connections_;
  {
    // The sender and its number change under one lock, so a handle never pairs one connection's
    // queue with another's number.
    auto guard = co_await to_runtime_lock.lock();
    to_runtime_tx = std::move(to_runtime);
    to_runtime_connection = number;
  }
  {
    std::lock_guard lock(live_mutex_);
    live_ = connection;
  }
  // Sent after the sender is in place: the keeper woken by this number goes straight on to boot
  // plugins through to_runtime_tx.
  connected_tx_.send(number);
  server_ws_log().info("New plugin runtime websocket connection: {}", peer_text(peer));
  if (stopped_) close_connection(connection);

  auto reader = [connection, events = events_tx_]() -> asio::awaitable<Ending> {
    while (true) {
      ws_stream::MessageBuffer message;
      auto error = co_await connection->ws.read(message);
      if (ws_stream::is_closed(error) || error == asio::error::eof ||
          error == asio::error::operation_aborted) {
        co_return Ending::Disconnected;
      }
      if (error) {
        server_ws_log().warn("Websocket error {}", error.message());
        co_return Ending::Disconnected;
      }
      if (!connection->ws.got_text()) {
        server_ws_log().warn("Received non-text message from plugin runtime");
        continue;
      }
      auto event = decode_runtime_frame(message.view());
      // Let go of the message before waiting for room: a copy of an importer's reply would be one
      // more of its size.
      message = ws_stream::MessageBuffer();
      // A frame that does not decode is dropped and the connection goes on.
      if (!event) continue;
      // Waits for room rather than drop a plugin's request, which would leave the plugin waiting
      // for ever: the fan-out never waits, so the queue drains, and the socket holds the rest.
      auto queueing = events.send(Incoming{std::make_shared<InternalEvent>(std::move(*event))});
      if (!co_await std::move(queueing)) {
        server_ws_log().warn("Failed to send to channel. Receiver probably isn't listening: Closed(..)");
      }
    }
  };
  auto writer = [connection, outgoing = std::move(outgoing)]() mutable -> asio::awaitable<Ending> {
    while (true) {
      auto frame = co_await outgoing.receive();
      if (!frame) {
        server_ws_log().error("Plugin runtime client WS channel closed");
        co_return Ending::QueueClosed;
      }
      // Three buffers go out as one message, so the payload shared between plugins is not copied:
      // a head of 40 bytes and a payload of 100 make 141.
      const std::array<asio::const_buffer, 3> text{asio::buffer(frame->head), asio::buffer(*frame->payload),
                                                   asio::buffer("}", 1)};
      auto error = co_await connection->ws.write(text, true);
      if (error) {
        server_ws_log().error("Failed to send message to plugin runtime: {}", error.message());
        co_return Ending::Disconnected;
      }
    }
  };

  using namespace asio::experimental::awaitable_operators;
  // The loser is cancelled, as a writer waiting on an empty queue would not notice that the peer
  // had gone. Both have finished when this resumes, so no event can follow the end notice. The
  // lambdas hold the captures their coroutines use and must stay in scope until then.
  auto both = reader() || writer();
  auto ended = co_await std::move(both);
  const Ending ending = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  // After the last event read: the calls still waiting for this runtime fail now.
  auto ending_notice = events_tx_.send(Incoming{nullptr, number});
  co_await std::move(ending_notice);
  // The ended runtime's token (which its plugins' processes may know) lets nobody in again.
  (void)issue_token();
  // Released after the token is replaced, or the old token could still win the claim.
  claimed_ = false;
  // The keeper waits for this, for a limited time, before it launches the next runtime. Sent any
  // earlier, the token issued above could overwrite the one just given to that runtime, which
  // would then be refused.
  released_tx_.send(number);
  if (ending == Ending::Disconnected) {
    auto notice = disconnect_tx_.send(true);
    const bool queued = co_await std::move(notice);
    if (!queued) server_ws_log().warn("Failed to send killed event {}", "Closed(..)");
  }
}

}  // namespace quib::plugins
