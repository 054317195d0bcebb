// What a request or folder inherits from the folders above it and its workspace: the
// authentication, the headers and the request settings. Each walk reads the parents of the
// record passed in, one lookup per level up to the workspace; a parent that cannot be loaded,
// or folders that form a cycle, fail it whole. Also the listing of every HTTP request under a
// folder, which walks the other way.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"
#include "quib/models/resolved_settings.hpp"

namespace quib::models {

// The first record upwards with an authentication type supplies the type and its values.
[[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_http_request(
    ClientDbReader& db, const HttpRequest& request);
[[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_grpc_request(
    ClientDbReader& db, const GrpcRequest& request);
[[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_websocket_request(
    ClientDbReader& db, const WebsocketRequest& request);
[[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_folder(
    ClientDbReader& db, const Folder& folder);

// The default headers, then each level from the workspace down merged over what is above it
// (merge_inherited_headers). A gRPC request's own rows are its metadata.
[[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
resolve_headers_for_http_request(ClientDbReader& db, const HttpRequest& request);
[[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
resolve_headers_for_grpc_request(ClientDbReader& db, const GrpcRequest& request);
[[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
resolve_headers_for_websocket_request(ClientDbReader& db, const WebsocketRequest& request);
[[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
resolve_headers_for_folder(ClientDbReader& db, const Folder& folder);

// Each setting from the nearest level that enables it, with that level as its source.
[[nodiscard]] std::expected<ResolvedRequestSettings, ModelError>
resolve_settings_for_http_request(ClientDbReader& db, const HttpRequest& request);
[[nodiscard]] std::expected<ResolvedRequestSettings, ModelError>
resolve_settings_for_grpc_request(ClientDbReader& db, const GrpcRequest& request);
[[nodiscard]] std::expected<ResolvedRequestSettings, ModelError>
resolve_settings_for_websocket_request(ClientDbReader& db, const WebsocketRequest& request);
[[nodiscard]] std::expected<ResolvedRequestSettings, ModelError> resolve_settings_for_folder(
    ClientDbReader& db, const Folder& folder);
// The workspace is the top level: nothing above it to read.
inline ResolvedRequestSettings resolve_settings_for_workspace(const Workspace& workspace) {
  return resolve_from_workspace(workspace);
}

// Every HTTP request under the folder, depth first: each sub-folder's (newest created first)
// before the folder's own, newest first. A folder met twice (a cycle) is listed once. Only the
// folder's own workspace's records are under it; a folder not stored holds none.
[[nodiscard]] std::expected<std::vector<HttpRequest>, ModelError> list_http_requests_in_folder(
    ClientDbReader& db, std::string_view folder_id);

}  // namespace quib::models
