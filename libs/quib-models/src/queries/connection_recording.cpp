// The connection records and WebSocket events the clients write while a call or connection
// runs, one transaction each (a forwarder's run of events shares one). Every write of an existing connection, and every event, first
// finds the connection's row: the user may have deleted it meanwhile, and writing it back would
// bring it back (and an event under it would break the events' reference).
#include "quib/models/recording.hpp"

#include <algorithm>
#include <utility>

#include "quib/checks/checks.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/queries/send_history.hpp"

namespace quib::models {
namespace {

UpdateSource window(std::string_view label) { return UpdateSourceWindow{std::string(label)}; }

// ModelNotFound when the connection's row is gone.
template <class Connection>
std::expected<Connection, ModelError> stored(ClientDb& db, std::string_view id) {
  return db.db().find_one<Connection>(RecordKind::id_column, id);
}

// Stores the changed copy of a connection that must still be stored.
template <class Connection, class Store>
std::expected<Connection, ModelError> update_stored(QueryManager& query_manager,
                                                    const Connection& changed, Store&& store) {
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<Connection, ModelError> {
    if (auto found = stored<Connection>(db, changed.id); !found) {
      return std::unexpected(std::move(found.error()));
    }
    return store(db, changed);
  });
}

std::expected<WebsocketConnection, ModelError> update_websocket(QueryManager& query_manager,
                                                                const WebsocketConnection& changed,
                                                                std::string_view label) {
  return update_stored(query_manager, changed, [&](ClientDb& db, const WebsocketConnection& c) {
    // As for a send: the create prunes, and so does the closing write, the last, which counts
    // the connection itself (it goes when it stands past the cap, where it was kept while it
    // ran). The writes between prune nothing: one from an old connection would count itself
    // the newest and delete a newer one.
    if (c.state == WebsocketConnectionState::Closed) {
      return store_ended_websocket_connection(db, c, window(label));
    }
    return db.upsert(c, window(label));
  });
}

WebsocketEvent websocket_event(std::string_view connection_id, std::string_view request_id,
                               std::string_view workspace_id, WebsocketEventType type,
                               bool is_server, std::vector<std::uint8_t> message) {
  WebsocketEvent event;
  event.connection_id = connection_id;
  event.request_id = request_id;
  event.workspace_id = workspace_id;
  event.message_type = type;
  event.is_server = is_server;
  event.message = std::move(message);
  return event;
}

// Events of one connection in one transaction: its row is found once, and the events go in as
// new rows many to a statement, each with its journal row, as one transaction each would leave
// them. With `hand_over` the events move into the windows' notices and none comes back. The
// events are taken only once the transaction has begun: a failed check-out leaves them.
std::expected<std::vector<WebsocketEvent>, ModelError> record_websocket_events(
    QueryManager& query_manager, std::vector<WebsocketEvent>& events, std::string_view label,
    bool hand_over) {
  if (events.empty()) return std::vector<WebsocketEvent>();
  // A batch is new rows of one connection: only the first event's connection is looked for.
  QUIB_CHECK(std::ranges::all_of(events, [&](const WebsocketEvent& event) {
    return event.connection_id == events.front().connection_id && event.id.empty();
  }));
  // The rows are not read back: each record takes the `model` its row gets by default.
  for (WebsocketEvent& event : events) event.model = WebsocketEvent::kind.model;
  return query_manager.with_tx(
      [&](ClientDb& db) -> std::expected<std::vector<WebsocketEvent>, ModelError> {
        if (auto found = stored<WebsocketConnection>(db, events.front().connection_id); !found) {
          return std::unexpected(std::move(found.error()));
        }
        if (!hand_over) return db.insert_new(std::move(events), window(label));
        auto stored = db.insert_new_given(std::move(events), window(label));
        if (!stored) return std::unexpected(std::move(stored.error()));
        return std::vector<WebsocketEvent>();
      });
}

std::expected<WebsocketEvent, ModelError> record_websocket_event(QueryManager& query_manager,
                                                                 WebsocketEvent event,
                                                                 std::string_view label) {
  std::vector<WebsocketEvent> one;
  one.push_back(std::move(event));
  auto stored = record_websocket_events(query_manager, one, label, false);
  if (!stored) return std::unexpected(std::move(stored.error()));
  QUIB_CHECK(stored->size() == 1);
  return std::move(stored->front());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::int32_t elapsed_since(RecordingClock::time_point start) {
  const auto elapsed = RecordingClock::now() - start;
  if (elapsed <= RecordingClock::duration::zero()) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return clamp_count(static_cast<std::uint64_t>(millis));
}

// ---- gRPC connections ----

std::expected<GrpcConnection, ModelError> create_grpc_connection(QueryManager& query_manager,
                                                                 const GrpcRequest& request,
                                                                 std::string_view label) {
  GrpcConnection connection;
  connection.workspace_id = request.workspace_id;
  connection.request_id = request.id;
  connection.url = request.url;
  connection.status = -1;
  connection.state = GrpcConnectionState::Initialized;
  return query_manager.with_tx(
      [&](ClientDb& db) { return upsert_grpc_connection_pruned(db, connection, window(label)); });
}

std::expected<GrpcConnection, ModelError> fail_grpc_connection(
    QueryManager& query_manager, RecordingClock::time_point start, std::string_view error,
    const GrpcConnection& connection, std::string_view label) {
  GrpcConnection failed = connection;
  failed.elapsed = elapsed_since(start);
  // The client's error may hold a server's text (a reflection's status message).
  failed.error = codec::lossy_utf8(error);
  failed.state = GrpcConnectionState::Closed;
  return update_stored(query_manager, failed, [&](ClientDb& db, const GrpcConnection& c) {
    return store_ended_grpc_connection(db, c, window(label));
  });
}

namespace {

// The stored connection `closed` with `status`, read inside the transaction.
std::expected<GrpcConnection, ModelError> close_grpc(QueryManager& query_manager,
                                                     RecordingClock::time_point start,
                                                     std::int32_t status,
                                                     std::string_view connection_id,
                                                     std::string_view label,
                                                     std::optional<std::string_view> error) {
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<GrpcConnection, ModelError> {
    auto connection = get_grpc_connection(db, connection_id);
    if (!connection) return connection;
    connection->elapsed = elapsed_since(start);
    connection->status = status;
    if (error) connection->error = codec::lossy_utf8(*error);
    connection->state = GrpcConnectionState::Closed;
    return store_ended_grpc_connection(db, *connection, window(label));
  });
}

}  // namespace

std::expected<GrpcConnection, ModelError> finish_grpc_connection(
    QueryManager& query_manager, RecordingClock::time_point start, std::int32_t status,
    std::string_view connection_id, std::string_view label, std::optional<std::string_view> error) {
  return close_grpc(query_manager, start, status, connection_id, label, error);
}

std::expected<GrpcConnection, ModelError> cancel_grpc_connection(
    QueryManager& query_manager, RecordingClock::time_point start,
    std::string_view connection_id, std::string_view label) {
  constexpr std::int32_t kCancelled = 1;
  return close_grpc(query_manager, start, kCancelled, connection_id, label, std::nullopt);
}

std::int32_t grpc_final_status(std::span<const GrpcEvent> events) {
  constexpr std::int32_t kUnavailable = 14;
  for (const GrpcEvent& event : events) {
    if (event.event_type == GrpcEventType::ConnectionEnd) return event.status.value_or(kUnavailable);
  }
  return kUnavailable;
}

// ---- WebSocket connections ----

std::expected<WebsocketConnection, ModelError> create_websocket_connection(
    QueryManager& query_manager, std::string_view workspace_id, std::string_view request_id,
    std::string_view label) {
  WebsocketConnection connection;
  connection.workspace_id = workspace_id;
  connection.request_id = request_id;
  connection.state = WebsocketConnectionState::Initialized;
  return query_manager.with_tx([&](ClientDb& db) {
    return upsert_websocket_connection_pruned(db, connection, window(label));
  });
}

std::expected<WebsocketConnection, ModelError> reject_websocket_url(
    QueryManager& query_manager, const WebsocketConnection& connection,
    std::string_view parse_error, std::string_view label) {
  WebsocketConnection rejected = connection;
  rejected.error = "Failed to parse URL " + std::string(parse_error);
  rejected.state = WebsocketConnectionState::Closed;
  return update_websocket(query_manager, rejected, label);
}

std::expected<WebsocketConnection, ModelError> fail_websocket_connection(
    QueryManager& query_manager, const WebsocketConnection& connection, std::string_view error,
    std::string_view label) {
  WebsocketConnection failed = connection;
  failed.error = std::string(error);
  failed.state = WebsocketConnectionState::Closed;
  return update_websocket(query_manager, failed, label);
}

std::expected<WebsocketConnection, ModelError> mark_websocket_connected(
    QueryManager& query_manager, const WebsocketConnection& connection, std::int32_t status,
    std::vector<HttpResponseHeader> headers, std::string_view url, std::string_view label) {
  WebsocketConnection connected = connection;
  connected.state = WebsocketConnectionState::Connected;
  connected.status = status;
  connected.url = url;
  connected.headers = std::move(headers);
  return update_websocket(query_manager, connected, label);
}

std::expected<WebsocketConnection, ModelError> mark_websocket_closing(
    QueryManager& query_manager, std::string_view connection_id, std::string_view label) {
  return query_manager.with_tx([&](ClientDb& db) -> std::expected<WebsocketConnection, ModelError> {
    auto connection = get_websocket_connection(db, connection_id);
    if (!connection) return connection;
    // A closed connection has nothing left to close, and nothing would write it closed again.
    if (connection->state == WebsocketConnectionState::Closed) return connection;
    connection->state = WebsocketConnectionState::Closing;
    return db.upsert(*connection, window(label));
  });
}

// ---- WebSocket events ----

std::expected<WebsocketEvent, ModelError> record_websocket_open_event(
    QueryManager& query_manager, const WebsocketConnection& connection,
    std::string_view request_id, std::string_view label) {
  return record_websocket_event(
      query_manager,
      websocket_event(connection.id, request_id, connection.workspace_id,
                      WebsocketEventType::Open, false, {}),
      label);
}

std::expected<WebsocketEvent, ModelError> record_websocket_sent_message(
    QueryManager& query_manager, const WebsocketConnection& connection,
    std::string_view request_id, std::span<const std::uint8_t> message, std::string_view label) {
  return record_websocket_event(
      query_manager,
      websocket_event(connection.id, request_id, connection.workspace_id,
                      WebsocketEventType::Text, false, {message.begin(), message.end()}),
      label);
}

std::expected<WebsocketEvent, ModelError> record_websocket_send_error(
    QueryManager& query_manager, const WebsocketConnection& connection, std::string_view error,
    std::string_view label) {
  return record_websocket_event(
      query_manager,
      websocket_event(connection.id, connection.request_id, connection.workspace_id,
                      WebsocketEventType::Error, false, bytes_of(error)),
      label);
}

WebsocketStreamRecorder::WebsocketStreamRecorder(QueryManager& query_manager,
                                                 WebsocketConnection connected,
                                                 std::string workspace_id, std::string request_id,
                                                 std::string label)
    : query_manager_(&query_manager),
      connection_(std::move(connected)),
      workspace_id_(std::move(workspace_id)),
      request_id_(std::move(request_id)),
      label_(std::move(label)) {}

std::expected<WebsocketEvent, ModelError> WebsocketStreamRecorder::received(
    const WebsocketMessage& message) {
  if (message.type == WebsocketEventType::Close) server_closed_ = true;
  return record_websocket_event(*query_manager_,
                                websocket_event(connection_.id, request_id_, workspace_id_,
                                                message.type, true, message.payload),
                                label_);
}

std::expected<void, ModelError> WebsocketStreamRecorder::received_all(
    std::vector<WebsocketMessage> messages) {
  return received_run(messages);
}

std::expected<void, ModelError> WebsocketStreamRecorder::received_run(
    std::vector<WebsocketMessage>& messages) {
  std::vector<WebsocketEvent> events;
  events.reserve(messages.size());
  bool close = false;
  for (WebsocketMessage& message : messages) {
    close = close || message.type == WebsocketEventType::Close;
    events.push_back(websocket_event(connection_.id, request_id_, workspace_id_, message.type,
                                     true, std::move(message.payload)));
  }
  auto stored = record_websocket_events(*query_manager_, events, label_, true);
  if (!stored && is_pool_wait_over(stored.error())) {
    // Nothing began: the payloads go back, whole.
    QUIB_CHECK(events.size() == messages.size());
    for (std::size_t i = 0; i < events.size(); ++i) messages[i].payload = std::move(events[i].message);
    return std::unexpected(std::move(stored.error()));
  }
  messages.clear();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (close) server_closed_ = true;
  return {};
}

std::expected<WebsocketConnection, ModelError> WebsocketStreamRecorder::stream_ended(
    std::optional<std::string> error) {
  if (!server_closed_) {
    auto closed = record_websocket_event(
        *query_manager_,
        websocket_event(connection_.id, request_id_, workspace_id_, WebsocketEventType::Close,
                        true, {}),
        label_);
    if (!closed) return std::unexpected(std::move(closed.error()));
    server_closed_ = true;  // a second try stores no second close
  }
  WebsocketConnection closed = connection_;
  closed.workspace_id = workspace_id_;
  closed.request_id = request_id_;
  closed.state = WebsocketConnectionState::Closed;
  if (error) closed.error = std::move(error);
  return update_websocket(*query_manager_, closed, label_);
}

}  // namespace quib::models
