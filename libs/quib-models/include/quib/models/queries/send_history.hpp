// The send history of requests: HTTP responses, gRPC connections and WebSocket connections, kept
// to kHistoryKeep entries per request. A response's body file and request-body chunks live
// outside db.sqlite, so they are removed after the commit (ClientDb::after_commit), and a body
// file only when it lies inside `responses_dir` (response_body_file): `body_path` is an ordinary
// field that any record write may set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quib/models/client_db.hpp"

namespace quib::models {

class BlobManager;

// A request keeps at most this many entries of each history kind.
inline constexpr std::size_t kHistoryKeep = 20;

// The body file a response's `body_path` names, resolved, when it lies inside `responses_dir`
// (resolved too); none otherwise, and for an empty path or directory. Removals and reads of body
// files go through this, so a record cannot point them at any other file.
[[nodiscard]] std::optional<std::filesystem::path> response_body_file(
    const std::filesystem::path& responses_dir, std::string_view body_path);

// The pruned stores keep at most kHistoryKeep entries per request: before storing they delete
// the request's ended entries from position kHistoryKeep on (newest first), never the record
// being written itself. An entry still running (not `closed`) is never deleted: its send writes
// it again. It keeps its place in the count, and goes once it has ended through the stores of
// ended entries below.
[[nodiscard]] std::expected<HttpResponse, ModelError> upsert_http_response_pruned(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
[[nodiscard]] std::expected<GrpcConnection, ModelError> upsert_grpc_connection_pruned(
    ClientDb& db, const GrpcConnection& connection, const UpdateSource& source);
[[nodiscard]] std::expected<WebsocketConnection, ModelError> upsert_websocket_connection_pruned(
    ClientDb& db, const WebsocketConnection& connection, const UpdateSource& source);
// The last write of a send, call or connection: the ended record stored, then the request's
// ended entries past the kHistoryKeep newest deleted, the record itself when it is among them
// (it was kept past the cap while it ran). Once every entry of a request has ended, at most
// kHistoryKeep are left.
[[nodiscard]] std::expected<HttpResponse, ModelError> store_ended_http_response(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
[[nodiscard]] std::expected<GrpcConnection, ModelError> store_ended_grpc_connection(
    ClientDb& db, const GrpcConnection& connection, const UpdateSource& source);
[[nodiscard]] std::expected<WebsocketConnection, ModelError> store_ended_websocket_connection(
    ClientDb& db, const WebsocketConnection& connection, const UpdateSource& source);
// Stores the response unpruned; one with an empty id is handed back unchanged, unstored.
[[nodiscard]] std::expected<HttpResponse, ModelError> update_http_response_if_id(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source);
// The journalled row delete, with the body file and request-body chunks removed after the
// commit; their failures are logged, never returned.
[[nodiscard]] std::expected<HttpResponse, ModelError> delete_http_response_with_body(
    ClientDb& db, const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
// Rows only, each journalled, newest first; the HTTP forms give how many.
[[nodiscard]] std::expected<std::uint64_t, ModelError> delete_http_responses_of_request(
    ClientDb& db, std::string_view request_id, const UpdateSource& source);
[[nodiscard]] std::expected<std::uint64_t, ModelError> delete_http_responses_of_workspace(
    ClientDb& db, std::string_view workspace_id, const UpdateSource& source);
[[nodiscard]] std::expected<void, ModelError> delete_grpc_connections_of_request(
    ClientDb& db, std::string_view request_id, const UpdateSource& source);
[[nodiscard]] std::expected<void, ModelError> delete_grpc_connections_of_workspace(
    ClientDb& db, std::string_view workspace_id, const UpdateSource& source);
[[nodiscard]] std::expected<void, ModelError> delete_websocket_connections_of_request(
    ClientDb& db, std::string_view request_id, const UpdateSource& source);
[[nodiscard]] std::expected<void, ModelError> delete_websocket_connections_of_workspace(
    ClientDb& db, std::string_view workspace_id, const UpdateSource& source);

}  // namespace quib::models
