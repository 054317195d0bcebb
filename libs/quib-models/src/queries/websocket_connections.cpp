// WebSocket connections as send history: the pruned store and the bulk removals of a request's or
// workspace's connections. Connections own no stored bodies, so rows are all there is to remove.
#include <utility>

#include "history.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/log.hpp"

namespace quib::models {

std::expected<WebsocketConnection, ModelError> ClientDb::upsert_websocket_connection_pruned(
    const WebsocketConnection& connection, const UpdateSource& source) {
  auto pruned = history::prune(*this, connection, query_log("websocket_connections"),
                               "Deleting old websocket connection", [&](const WebsocketConnection& old) {
                                 return delete_websocket_connection(old, source);
                               });
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return upsert(connection, source);
}

std::expected<void, ModelError> ClientDb::delete_websocket_connections_of_request(
    std::string_view request_id, const UpdateSource& source) {
  return history::discard_count(
      history::delete_all<WebsocketConnection>(*this, "request_id", request_id, source));
}

std::expected<void, ModelError> ClientDb::delete_websocket_connections_of_workspace(
    std::string_view workspace_id, const UpdateSource& source) {
  return history::discard_count(
      history::delete_all<WebsocketConnection>(*this, "workspace_id", workspace_id, source));
}

}  // namespace quib::models
