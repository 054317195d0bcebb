// The plain record lookups: one record by id, or the records of a workspace (a request, a
// connection, a response) in the kind's fixed order. They read through a ClientDbReader, so they
// run on a read-pool connection and inside a write transaction alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"

namespace quib::models {

// A single record is ModelNotFound when no row matches; lists are newest first (a response's
// timeline oldest first) with no second key, and empty when nothing matches. An optional
// lookup is none only for a missing row: a row that does not read is an error, so a damaged
// record is never taken for an absent one.

[[nodiscard]] std::expected<Workspace, ModelError> get_workspace(ClientDbReader& db,
                                                                 std::string_view id);
[[nodiscard]] std::expected<std::vector<Workspace>, ModelError> list_workspaces(
    ClientDbReader& db);
[[nodiscard]] std::expected<Folder, ModelError> get_folder(ClientDbReader& db,
                                                           std::string_view id);
[[nodiscard]] std::expected<std::vector<Folder>, ModelError> list_folders(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<HttpRequest, ModelError> get_http_request(ClientDbReader& db,
                                                                      std::string_view id);
[[nodiscard]] std::expected<std::vector<HttpRequest>, ModelError> list_http_requests(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<GrpcRequest, ModelError> get_grpc_request(ClientDbReader& db,
                                                                      std::string_view id);
[[nodiscard]] std::expected<std::vector<GrpcRequest>, ModelError> list_grpc_requests(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<WebsocketRequest, ModelError> get_websocket_request(
    ClientDbReader& db, std::string_view id);
[[nodiscard]] std::expected<std::vector<WebsocketRequest>, ModelError> list_websocket_requests(
    ClientDbReader& db, std::string_view workspace_id);
// Tries HTTP, then gRPC, then WebSocket requests; the error is that of the last table tried.
[[nodiscard]] std::expected<AnyRequest, ModelError> get_any_request(ClientDbReader& db,
                                                                    std::string_view id);

[[nodiscard]] std::expected<HttpResponse, ModelError> get_http_response(ClientDbReader& db,
                                                                        std::string_view id);
[[nodiscard]] std::expected<std::vector<HttpResponse>, ModelError> list_http_responses(
    ClientDbReader& db, std::string_view workspace_id, std::optional<std::uint64_t> limit = {});
[[nodiscard]] std::expected<std::vector<HttpResponse>, ModelError> list_http_responses_of_request(
    ClientDbReader& db, std::string_view request_id, std::optional<std::uint64_t> limit = {});
[[nodiscard]] std::expected<std::vector<HttpResponseEvent>, ModelError> list_http_response_events(
    ClientDbReader& db, std::string_view response_id);
[[nodiscard]] std::expected<GrpcConnection, ModelError> get_grpc_connection(ClientDbReader& db,
                                                                            std::string_view id);
[[nodiscard]] std::expected<std::vector<GrpcConnection>, ModelError> list_grpc_connections(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<std::vector<GrpcEvent>, ModelError> list_grpc_events(
    ClientDbReader& db, std::string_view connection_id);
[[nodiscard]] std::expected<WebsocketConnection, ModelError> get_websocket_connection(
    ClientDbReader& db, std::string_view id);
[[nodiscard]] std::expected<std::vector<WebsocketConnection>, ModelError>
list_websocket_connections(ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<std::vector<WebsocketEvent>, ModelError> list_websocket_events(
    ClientDbReader& db, std::string_view connection_id);

[[nodiscard]] std::expected<CookieJar, ModelError> get_cookie_jar(ClientDbReader& db,
                                                                  std::string_view id);
[[nodiscard]] std::expected<std::vector<CookieJar>, ModelError> list_cookie_jars(
    ClientDbReader& db, std::string_view workspace_id);
// The first meta of the workspace the store returns.
[[nodiscard]] std::expected<std::optional<WorkspaceMeta>, ModelError> get_workspace_meta(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<std::vector<WorkspaceMeta>, ModelError> list_workspace_metas(
    ClientDbReader& db, std::string_view workspace_id);
[[nodiscard]] std::expected<std::optional<GraphQlIntrospection>, ModelError>
get_graphql_introspection(ClientDbReader& db, std::string_view request_id);
[[nodiscard]] std::expected<Plugin, ModelError> get_plugin(ClientDbReader& db,
                                                           std::string_view id);
[[nodiscard]] std::expected<std::optional<Plugin>, ModelError> get_plugin_by_directory(
    ClientDbReader& db, std::string_view directory);
[[nodiscard]] std::expected<std::vector<Plugin>, ModelError> list_plugins(ClientDbReader& db);
// The stored settings, or default_settings() while no row exists or the row does not read
// (nothing is stored here; the start-up logs a damaged row).
[[nodiscard]] std::expected<Settings, ModelError> get_settings(ClientDbReader& db);
// The states of the workspace recorded under exactly this directory (as UTF-8 text, bytes
// that are not UTF-8 as U+FFFD); in no particular order.
[[nodiscard]] std::expected<std::vector<SyncState>, ModelError> list_sync_states(
    ClientDbReader& db, std::string_view workspace_id, const std::filesystem::path& sync_dir);

// The records of kind T in a workspace in the order of its list_ form, each handed to
// `visit(T&&)` as it is read instead of gathered: for replies as long as the history.
template <TableRecord T, class Visit>
[[nodiscard]] std::expected<void, ModelError> visit_workspace_records(
    ClientDbReader& db, std::string_view workspace_id, Visit&& visit) {
  return db.db().visit_many<T>("workspace_id", workspace_id, std::forward<Visit>(visit));
}

}  // namespace quib::models
