// gRPC connections as send history: the pruned store and the bulk removals of a request's or
// workspace's connections. Connections own no stored bodies, so rows are all there is to remove.
#include <utility>

#include "history.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/log.hpp"

namespace quib::models {

std::expected<GrpcConnection, ModelError> ClientDb::upsert_grpc_connection_pruned(
    const GrpcConnection& connection, const UpdateSource& source) {
  auto pruned = history::prune(*this, connection, query_log("grpc_connections"),
                               "Deleting old gRPC connection", [&](const GrpcConnection& old) {
                                 return delete_grpc_connection(old, source);
                               });
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return upsert(connection, source);
}

std::expected<void, ModelError> ClientDb::delete_grpc_connections_of_request(
    std::string_view request_id, const UpdateSource& source) {
  return history::discard_count(
      history::delete_all<GrpcConnection>(*this, "request_id", request_id, source));
}

std::expected<void, ModelError> ClientDb::delete_grpc_connections_of_workspace(
    std::string_view workspace_id, const UpdateSource& source) {
  return history::discard_count(
      history::delete_all<GrpcConnection>(*this, "workspace_id", workspace_id, source));
}

}  // namespace quib::models
