// The cascading deletes: a request with its send history, a folder with everything in it, a
// workspace with every row that belongs to it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"

namespace quib::models {

class BlobManager;

// A request's history rows (journalled one by one, newest first), then the request. Body
// files and chunks of the responses stay for the start-up clean-up of orphans.
[[nodiscard]] std::expected<HttpRequest, ModelError> delete_http_request(
    ClientDb& db, const HttpRequest& request, const UpdateSource& source);
[[nodiscard]] std::expected<GrpcRequest, ModelError> delete_grpc_request(
    ClientDb& db, const GrpcRequest& request, const UpdateSource& source);
[[nodiscard]] std::expected<WebsocketRequest, ModelError> delete_websocket_request(
    ClientDb& db, const WebsocketRequest& request, const UpdateSource& source);
// The folder's HTTP, gRPC and WebSocket requests, its environments, its child folders depth
// first, then the folder itself; every row journalled. A folder met again below itself (a
// cycle of `folder_id`s) is already being deleted and is not entered twice.
[[nodiscard]] std::expected<Folder, ModelError> delete_folder(ClientDb& db, const Folder& folder,
                                                              const UpdateSource& source);
// Every row of the workspace goes by bulk deletes, unjournalled; only the workspace row is
// journalled. Its responses' body files and chunks are removed after the commit, and only
// inside `responses_dir` (response_body_file).
[[nodiscard]] std::expected<Workspace, ModelError> delete_workspace(
    ClientDb& db, const Workspace& workspace, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
// Load by id (ModelNotFound when missing, nothing deleted), then the delete above.
[[nodiscard]] std::expected<HttpRequest, ModelError> delete_http_request_by_id(
    ClientDb& db, std::string_view id, const UpdateSource& source);
[[nodiscard]] std::expected<GrpcRequest, ModelError> delete_grpc_request_by_id(
    ClientDb& db, std::string_view id, const UpdateSource& source);
[[nodiscard]] std::expected<WebsocketRequest, ModelError> delete_websocket_request_by_id(
    ClientDb& db, std::string_view id, const UpdateSource& source);
[[nodiscard]] std::expected<Folder, ModelError> delete_folder_by_id(ClientDb& db,
                                                                    std::string_view id,
                                                                    const UpdateSource& source);
[[nodiscard]] std::expected<Plugin, ModelError> delete_plugin_by_id(ClientDb& db,
                                                                    std::string_view id,
                                                                    const UpdateSource& source);

}  // namespace quib::models
