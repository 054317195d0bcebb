// WebSocket connections as send history: the pruned store and the bulk removals of a request's or
// workspace's connections. Connections own no stored bodies, so rows are all there is to remove.
#include "quib/models/queries/send_history.hpp"

#include <utility>

#include "history.hpp"
#include "quib/models/log.hpp"
#include "quib/models/queries/record_writes.hpp"

namespace quib::models {

// Pruning comes before the upsert, so the new connection's row is not yet among those it looks at.
// Both steps use the caller's ClientDb, and a failed prune means the connection is not stored.
std::expected<WebsocketConnection, ModelError> upsert_websocket_connection_pruned(
    ClientDb& db, const WebsocketConnection& connection, const UpdateSource& source) {
  // The empty callback stands where a model with stored bodies would do its cleanup for each
  // removed row.
  auto pruned = history::prune(db, connection, source, query_log("websocket_connections"),
                               "Deleting old websocket connection",
                               [](const WebsocketConnection&) {});
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return db.upsert(connection, source);
}

// The order is the reverse of the pruned store: the ended connection is written first, and pruning
// then works from the record that upsert returned. A prune failure is returned as the error even
// though the upsert itself succeeded.
std::expected<WebsocketConnection, ModelError> store_ended_websocket_connection(
    ClientDb& db, const WebsocketConnection& connection, const UpdateSource& source) {
  auto stored = db.upsert(connection, source);
  if (!stored) return stored;
  auto pruned = history::prune_after_end(db, *stored, source, query_log("websocket_connections"),
                                         "Deleting old websocket connection",
                                         [](const WebsocketConnection&) {});
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return stored;
}

std::expected<void, ModelError> delete_websocket_connections_of_request(
    ClientDb& db, std::string_view request_id, const UpdateSource& source) {
  // The number of removed rows is dropped, since callers are told only whether the removal worked.
  return history::discard_count(
      history::delete_all<WebsocketConnection>(db, "request_id", request_id, source));
}

std::expected<void, ModelError> delete_websocket_connections_of_workspace(
    ClientDb& db, std::string_view workspace_id, const UpdateSource& source) {
  return history::discard_count(
      history::delete_all<WebsocketConnection>(db, "workspace_id", workspace_id, source));
}

}  // namespace quib::models
