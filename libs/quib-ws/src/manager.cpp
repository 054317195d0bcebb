// The registry and the reader tasks. One plain mutex guards both maps and is never held across a
// suspension; the network is waited for on each socket's own strand, so one connection's slow
// peer holds up no other connection.
#include "quib/ws/manager.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quib/plugins/async.hpp"
#include "quib/plugins/byte_budget.hpp"
#include "quib/ws/log.hpp"
#include "socket.hpp"

namespace quib::ws {

namespace asio = boost::asio;
namespace async = plugins::async;
using models::WebsocketEventType;
using models::WebsocketMessage;

// Pings and pongs that arrive while the event stream is full wait beside it, at most this many:
// a peer flooding control frames gets no more memory than that.
constexpr std::size_t kMaxWaitingControl = 1024;

namespace detail {

struct Connection {
  Connection(std::string connection_id, std::unique_ptr<detail::Socket> open_socket,
             std::optional<std::size_t> size_limit)
      : id(std::move(connection_id)), socket(std::move(open_socket)), limit(size_limit) {}
  const std::string id;
  const std::unique_ptr<detail::Socket> socket;
  const std::optional<std::size_t> limit;  // for sends
  async::AsyncMutex send_lock;             // one send at a time, in order
  async::WatchSender<bool> ended{false};   // true once the reader is done
};

using ConnectionMap = std::unordered_map<std::string, std::shared_ptr<Connection>>;

// A connect under way. A close or disconnect meanwhile marks it and stops its handshake, and the
// connect then opens nothing.
struct Pending {
  bool closed = false;  // under the manager's mutex
  const std::shared_ptr<HandshakeStop> stop = std::make_shared<HandshakeStop>();
};

using PendingMap = std::unordered_map<std::string, std::shared_ptr<Pending>>;

// What ended a reader whose read failed, for the stream's consumer: written by the reader before
// its sender goes, read once the stream has ended.
struct ReaderEnd {
  void fail(std::string error) {
    const std::lock_guard lock(mutex);
    failure = std::move(error);
  }
  std::optional<std::string> read() const {
    const std::lock_guard lock(mutex);
    return failure;
  }

 private:
  mutable std::mutex mutex;
  std::optional<std::string> failure;
};

}  // namespace detail

using detail::Connection;
using detail::ConnectionMap;
using detail::Pending;

namespace {

// Runs `body` on the connection's strand and awaits it there.
template <class T>
asio::awaitable<T> on_socket(const Connection& connection, asio::awaitable<T> body) {
  auto running = asio::co_spawn(connection.socket->executor(), std::move(body), asio::use_awaitable);
  auto result = co_await std::move(running);
  co_return result;
}

void abort_socket(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->socket->executor(), [connection] { connection->socket->abort(); });
}

asio::awaitable<void> close_socket(std::shared_ptr<Connection> connection) {
  auto closing = connection->socket->close();
  auto closed = co_await std::move(closing);
  if (!closed) {
    manager_log().warn("Failed to close websocket connection {}",
                       Error::websocket(closed.error()).debug());
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ignored;
}

}  // namespace

struct WebsocketManager::State {
  explicit State(ManagerOptions manager_options) : options(manager_options) {}
  const ManagerOptions options;
  mutable std::mutex mutex;
  ConnectionMap connections;  // sockets that may be written to
  ConnectionMap readers;      // sockets whose reader still runs
  detail::PendingMap opening;  // ids whose connect has not yet registered a socket

  std::shared_ptr<Connection> find(const ConnectionMap& map, std::string_view id) const {
    const std::lock_guard lock(mutex);
    const auto found = map.find(std::string(id));
    return found == map.end() ? nullptr : found->second;
  }
  std::shared_ptr<Connection> take(ConnectionMap& map, const std::string& id) {
    const std::lock_guard lock(mutex);
    const auto found = map.find(id);
    if (found == map.end()) return nullptr;
    auto connection = std::move(found->second);
    map.erase(found);
    return connection;
  }
  std::shared_ptr<Pending> pending_for(const std::string& id) {
    const std::lock_guard lock(mutex);
    auto& pending = opening[id];
    if (!pending) pending = std::make_shared<Pending>();
    return pending;
  }
  void drop_pending(const std::string& id, const std::shared_ptr<Pending>& pending) {
    const std::lock_guard lock(mutex);
    const auto found = opening.find(id);
    if (found != opening.end() && found->second == pending) opening.erase(found);
  }
  // A connect of `id` under way opens nothing, and its handshake ends at once.
  void stop_opening(const std::string& id) {
    std::shared_ptr<Pending> pending;
    {
      const std::lock_guard lock(mutex);
      const auto found = opening.find(id);
      if (found == opening.end()) return;
      pending = found->second;
      pending->closed = true;
    }
    pending->stop->stop();
  }
  void stop_all_opening() {
    std::vector<std::shared_ptr<Pending>> stopping;
    {
      const std::lock_guard lock(mutex);
      for (const auto& [id, pending] : opening) {
        pending->closed = true;
        stopping.push_back(pending);
      }
    }
    for (const auto& pending : stopping) pending->stop->stop();
  }
  // Removes `connection`'s own entries; a newer socket under the same id stays.
  void forget(const std::shared_ptr<Connection>& connection) {
    const std::lock_guard lock(mutex);
    for (ConnectionMap* map : {&connections, &readers}) {
      const auto found = map->find(connection->id);
      if (found != map->end() && found->second == connection) map->erase(found);
    }
  }
};

namespace {

// Hands one message to the event stream once its bytes have room; false when nobody takes the
// events any more. The stream gives the bytes back as each is taken.
asio::awaitable<bool> hand_on(const async::Sender<WebsocketMessage>& events, async::ByteBudget& budget,
                              WebsocketMessage message) {
  const std::size_t bytes = message.payload.size();
  if (!co_await budget.take(bytes)) co_return false;
  auto sending = events.send(std::move(message));
  if (co_await std::move(sending)) co_return true;
  budget.give_back(bytes);
  co_return false;
}

// The reader of one socket: every message goes to the event stream in the order received; the
// stream ends when this task does.
asio::awaitable<void> read_loop(std::shared_ptr<WebsocketManager::State> state,
                                std::shared_ptr<Connection> connection,
                                async::Sender<WebsocketMessage> events,
                                std::shared_ptr<async::ByteBudget> budget,
                                std::shared_ptr<detail::ReaderEnd> end) {
  std::deque<WebsocketMessage> waiting;
  bool dropped_control = false;
  // Runs inside read() on the strand, while this frame waits for it. A control frame's payload
  // is at most 125 bytes: counted, never waited for.
  connection->socket->on_control([&](WebsocketMessage message) {
    if (waiting.empty()) {
      const std::size_t bytes = message.payload.size();
      budget->add(bytes);
      if (events.try_send(message) != async::Offer::Full) return;
      budget->give_back(bytes);
    }
    if (waiting.size() < kMaxWaitingControl) {
      waiting.push_back(std::move(message));
    } else if (!dropped_control) {
      dropped_control = true;
      manager_log().warn("Dropping control frames of connection {}: the event stream is full",
                         connection->id);
    }
  });

  bool consumer_gone = false;
  bool aborted = false;
  while (true) {
    detail::ReadOutcome outcome = co_await connection->socket->read();
    while (!waiting.empty() && !consumer_gone) {
      auto sending = hand_on(events, *budget, std::move(waiting.front()));
      waiting.pop_front();
      consumer_gone = !co_await std::move(sending);
    }
    if (consumer_gone) break;
    if (outcome.end == detail::ReadEnd::Message) {
      auto sending = hand_on(events, *budget, std::move(outcome.message));
      if (!co_await std::move(sending)) {
        consumer_gone = true;
        break;
      }
      continue;
    }
    if (outcome.end == detail::ReadEnd::Closed) {
      auto sending = hand_on(events, *budget, std::move(outcome.message));
      (void)co_await std::move(sending);
    } else if (outcome.end == detail::ReadEnd::Failed) {
      manager_log().warn("Broken websocket connection: {}", outcome.error);
      end->fail(std::move(outcome.error));
    }
    aborted = outcome.end == detail::ReadEnd::Aborted;
    break;
  }
  connection->socket->on_control({});
  if (!aborted) manager_log().debug("Connection {} closed", connection->id);
  // Nobody takes what the peer sends any more: the socket goes too.
  if (consumer_gone) connection->socket->abort();
  state->forget(connection);
  connection->ended.send(true);
}

}  // namespace

struct EventStream::State {
  State(async::Receiver<WebsocketMessage> events, std::shared_ptr<async::ByteBudget> bytes,
        std::weak_ptr<Connection> source, std::shared_ptr<const detail::ReaderEnd> reader_end)
      : receiver(std::move(events)),
        budget(std::move(bytes)),
        connection(std::move(source)),
        end(std::move(reader_end)) {}
  // Nobody takes the events any more: the socket goes at once rather than at the next message,
  // and a reader waiting for room stops waiting.
  ~State() {
    budget->close();
    if (auto source = connection.lock()) abort_socket(source);
  }
  async::Receiver<WebsocketMessage> receiver;
  std::shared_ptr<async::ByteBudget> budget;
  std::weak_ptr<Connection> connection;
  std::shared_ptr<const detail::ReaderEnd> end;
};

EventStream::EventStream() = default;
EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

asio::awaitable<std::optional<WebsocketMessage>> EventStream::next() {
  if (!state_) co_return std::nullopt;
  auto next = co_await state_->receiver.receive();
  if (next) state_->budget->give_back(next->payload.size());
  co_return next;
}

std::size_t EventStream::ready() const { return state_ ? state_->receiver.size() : 0; }

std::size_t EventStream::most_held() const { return state_ ? state_->budget->peak() : 0; }

std::optional<std::string> EventStream::failure() const {
  return state_ ? state_->end->read() : std::nullopt;
}

std::size_t message_length(const WebsocketMessage& message) { return message.payload.size(); }

WebsocketManager::WebsocketManager(ManagerOptions options)
    : state_(std::make_shared<State>(options)) {}

Opening::Opening(Opening&&) noexcept = default;
Opening& Opening::operator=(Opening&&) noexcept = default;
Opening::~Opening() {
  if (state_) state_->drop_pending(id_, pending_);
}

WebsocketManager::~WebsocketManager() {
  state_->stop_all_opening();
  ConnectionMap connections;
  ConnectionMap readers;
  {
    const std::lock_guard lock(state_->mutex);
    connections.swap(state_->connections);
    readers.swap(state_->readers);
  }
  for (const auto& [id, connection] : readers) abort_socket(connection);
  for (const auto& [id, connection] : connections) abort_socket(connection);
}

const ManagerOptions& WebsocketManager::options() const { return state_->options; }

Opening WebsocketManager::opening(std::string connection_id) {
  Opening held;
  held.pending_ = state_->pending_for(connection_id);
  held.id_ = std::move(connection_id);
  held.state_ = state_;
  return held;
}

asio::awaitable<std::expected<Connected, Error>> WebsocketManager::connect(
    std::string connection_id, HandshakeRequest request) {
  auto state = state_;
  std::optional<std::size_t> limit;
  if (request.message_size > 0) limit = static_cast<std::size_t>(request.message_size);
  const auto stopped = [] { return std::unexpected(Error::websocket(std::string(detail::kStoppedHandshake))); };
  auto pending = state->pending_for(connection_id);
  struct Forget {
    State& state;
    const std::string& id;
    const std::shared_ptr<Pending>& pending;
    ~Forget() { state.drop_pending(id, pending); }
  } forget{*state, connection_id, pending};
  // Closed before the handshake could begin.
  if (pending->stop->stopped()) co_return stopped();
  const detail::ConnectLimits limits{state->options.handshake_limit, state->options.close_wait,
                                     state->options.lookups};
  auto opening = detail::ws_connect(std::move(request), limits, pending->stop);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto connection =
      std::make_shared<Connection>(connection_id, std::move(opened->socket), limit);
  auto [events, stream] = async::make_queue<WebsocketMessage>(state->options.event_capacity);
  auto budget = std::make_shared<async::ByteBudget>(state->options.event_bytes);
  std::shared_ptr<Connection> replaced;
  bool closed = false;
  {
    // A close that came after the handshake's last step and before this finds the socket in
    // neither map: it is told here, under the same lock.
    const std::lock_guard lock(state->mutex);
    closed = pending->closed;
    if (!closed) {
      replaced = std::exchange(state->connections[connection_id], connection);
      state->readers[connection_id] = connection;
    }
  }
  if (closed) {
    // No operation runs on the socket yet: it can go from here.
    connection->socket->abort();
    manager_log().debug("Connection {} closed during its handshake", connection_id);
    co_return stopped();
  }
  // Ids are new for every connect; should one come twice, the older socket does not linger.
  if (replaced) abort_socket(replaced);
  auto end = std::make_shared<detail::ReaderEnd>();
  async::spawn(connection->socket->executor(), manager_log(), "websocket reader " + connection_id,
               read_loop(state, connection, std::move(events), budget, end));
  co_return Connected{std::move(opened->response),
                      EventStream(std::make_unique<EventStream::State>(std::move(stream), budget, connection, end))};
}

asio::awaitable<std::expected<void, Error>> WebsocketManager::send(
    std::string connection_id, WebsocketMessage message,
    std::function<asio::awaitable<void>()> after_sent) {
  auto state = state_;
  const auto not_open = [&] {
    return std::unexpected(
        Error::generic(fmt::format("WebSocket connection {} is not open", connection_id)));
  };
  auto connection = state->find(state->connections, connection_id);
  if (!connection) co_return not_open();
  const std::size_t length = message_length(message);
  if (connection->limit && length > *connection->limit) {
    co_return std::unexpected(Error::generic(
        fmt::format("WebSocket message too large: found {} bytes, the limit is {} bytes", length,
                    *connection->limit)));
  }
  if (message.type != WebsocketEventType::Text && message.type != WebsocketEventType::Binary) {
    co_return std::unexpected(Error::generic("Only text and binary messages can be sent"));
  }
  auto guard = co_await connection->send_lock.lock();
  // Closed while this send waited for the one before it.
  if (state->find(state->connections, connection_id) != connection) co_return not_open();
  auto writing = on_socket(*connection, connection->socket->write(std::move(message)));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(Error::websocket(std::move(written.error())));
  if (after_sent) {
    auto after = after_sent();
    co_await std::move(after);
  }
  co_return std::expected<void, Error>();
}

asio::awaitable<void> WebsocketManager::close(std::string connection_id) {
  auto state = state_;
  manager_log().info("Closing websocket");
  state->stop_opening(connection_id);
  if (auto connection = state->take(state->connections, connection_id)) {
    async::spawn(connection->socket->executor(), manager_log(), "websocket close",
                 close_socket(connection));
  }
  // Time for the reader to receive the server's answering close and hand it on.
  co_await pause(state->options.close_wait);
  if (auto reader = state->take(state->readers, connection_id)) abort_socket(reader);
}

asio::awaitable<void> WebsocketManager::disconnect(std::string connection_id) {
  auto state = state_;
  state->stop_opening(connection_id);
  if (auto connection = state->take(state->connections, connection_id)) {
    async::spawn(connection->socket->executor(), manager_log(), "websocket close",
                 close_socket(connection));
  }
  if (auto reader = state->find(state->readers, connection_id)) {
    auto ended = reader->ended.subscribe();
    if (!ended.borrow()) {
      auto waiting = async::until(ended.changed(),
                                  async::deadline_after(state->options.disconnect_wait));
      (void)co_await std::move(waiting);
    }
  }
  if (auto reader = state->take(state->readers, connection_id)) abort_socket(reader);
}

asio::awaitable<void> WebsocketManager::disconnect_all() {
  auto state = state_;
  state->stop_all_opening();
  ConnectionMap connections;
  std::vector<std::shared_ptr<Connection>> readers;
  {
    const std::lock_guard lock(state->mutex);
    connections.swap(state->connections);
    for (const auto& [id, reader] : state->readers) readers.push_back(reader);
  }
  for (const auto& [id, connection] : connections) {
    async::spawn(connection->socket->executor(), manager_log(), "websocket close",
                 close_socket(connection));
  }
  const auto deadline = async::deadline_after(state->options.disconnect_wait);
  for (const auto& reader : readers) {
    auto ended = reader->ended.subscribe();
    if (ended.borrow()) continue;
    auto waiting = async::until(ended.changed(), deadline);
    (void)co_await std::move(waiting);
  }
  for (const auto& reader : readers) {
    state->forget(reader);
    abort_socket(reader);
  }
}

bool WebsocketManager::is_open(std::string_view connection_id) const {
  return state_->find(state_->connections, connection_id) != nullptr;
}

std::size_t WebsocketManager::reader_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->readers.size();
}

}  // namespace quib::ws
