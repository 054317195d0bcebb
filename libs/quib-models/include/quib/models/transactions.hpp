// The write transactions that commands and tasks above the store run: each is one
// QueryManager::with_tx around a fixed sequence of ClientDb operations, committed and announced
// as a whole or rolled back as a whole. The callers (commands, the send pipeline, the plugin
// manager, the WebSocket client, the application start) live above this library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/any_model.hpp"
#include "quib/models/blob_store.hpp"
#include "quib/models/change.hpp"
#include "quib/models/cookie_jar.hpp"
#include "quib/models/error.hpp"
#include "quib/models/graphql_introspection.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/plugin.hpp"
#include "quib/models/workspace.hpp"

namespace quib::models {

class BlobManager;
class QueryManager;

// ---- plugins ----

// For each bundled plugin directory without a record, a new enabled `bundled` plugin (source
// background); a directory already registered is left as it is. Gives every plugin record.
[[nodiscard]] std::expected<std::vector<Plugin>, ModelError> register_bundled_plugins(
    QueryManager& query_manager, std::span<const std::string> directories);
// An enabled `filesystem` plugin for the directory (the record of that directory when there is
// one).
[[nodiscard]] std::expected<Plugin, ModelError> store_directory_plugin(
    QueryManager& query_manager, std::string_view directory, const UpdateSource& source);
// An enabled `registry` plugin under the registry's id and url, checked now (source background).
[[nodiscard]] std::expected<Plugin, ModelError> store_registry_plugin(
    QueryManager& query_manager, std::string_view plugin_id, std::string_view url,
    std::string_view directory);
// The plugin as given (source plugin).
[[nodiscard]] std::expected<Plugin, ModelError> store_reloaded_plugin(QueryManager& query_manager,
                                                                      const Plugin& plugin);
// The plugin's record deleted (ModelNotFound when there is none), as the window with
// `window_label`, or background without one.
[[nodiscard]] std::expected<Plugin, ModelError> uninstall_plugin_record(
    QueryManager& query_manager, std::string_view plugin_id,
    std::optional<std::string_view> window_label);

// ---- GraphQL introspections and cookie jars ----

[[nodiscard]] std::expected<GraphQlIntrospection, ModelError> store_graphql_introspection(
    QueryManager& query_manager, std::string_view workspace_id, std::string_view request_id,
    std::optional<std::string> content, const UpdateSource& source);
// The jar a WebSocket handshake filled (source background).
[[nodiscard]] std::expected<CookieJar, ModelError> store_websocket_cookie_jar(
    QueryManager& query_manager, const CookieJar& jar);

// ---- commands ----

// The front end's generic writes, each one ClientDb operation in its own transaction; each
// gives the record's id. A removed response's body goes only from inside `responses_dir`.
[[nodiscard]] std::expected<std::string, ModelError> upsert_model(
    QueryManager& query_manager, AnyModel model, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
[[nodiscard]] std::expected<std::string, ModelError> delete_model(
    QueryManager& query_manager, AnyModel model, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
[[nodiscard]] std::expected<std::string, ModelError> duplicate_model(
    QueryManager& query_manager, std::string_view model_type, std::string_view model_id,
    const UpdateSource& source);
// A request's whole history of one kind, rows only (the bodies wait for the start-up clean-up);
// the HTTP form gives how many responses went.
[[nodiscard]] std::expected<std::uint64_t, ModelError> delete_request_responses(
    QueryManager& query_manager, std::string_view request_id, const UpdateSource& source);
[[nodiscard]] std::expected<void, ModelError> delete_request_grpc_connections(
    QueryManager& query_manager, std::string_view request_id, const UpdateSource& source);
[[nodiscard]] std::expected<void, ModelError> delete_request_websocket_connections(
    QueryManager& query_manager, std::string_view request_id, const UpdateSource& source);
// The workspace's meta record, created when missing (source background).
[[nodiscard]] std::expected<WorkspaceMeta, ModelError> load_workspace_meta(
    QueryManager& query_manager, std::string_view workspace_id);
// The workspace's base environment, default cookie jar and meta record, each created when
// missing (source background).
[[nodiscard]] std::expected<void, ModelError> ensure_workspace_defaults(
    QueryManager& query_manager, std::string_view workspace_id);
// Every HTTP response, gRPC connection and WebSocket connection of the workspace, rows only.
[[nodiscard]] std::expected<void, ModelError> delete_send_history(QueryManager& query_manager,
                                                                  std::string_view workspace_id,
                                                                  const UpdateSource& source);
// ("notifications", "seen") = `seen`, the JSON array of the dismissed notifications' ids.
[[nodiscard]] std::expected<void, ModelError> save_seen_notifications(
    QueryManager& query_manager, std::string seen, const UpdateSource& source);

// ---- the launch record ----

// What one start records in namespace "analytics". The caller fills the inputs; the
// transaction fills the rest.
struct LaunchRecord {
  std::string version;         // this program's version
  DateTime now;                // the start's time, UTC
  DateTime since;              // the stored "last_tracked_version_since" (now when none)
  std::int32_t num_launches = 0;  // the stored count plus one
  std::string previous_version;   // out: the version that ran before this one, or empty
  bool changed = false;           // out: the version differs from the last one recorded
};
[[nodiscard]] std::expected<void, ModelError> record_launch(QueryManager& query_manager,
                                                            LaunchRecord& launch);

// ---- blobs ----

// One chunk of a request body, in a blob transaction of its own.
[[nodiscard]] std::expected<void, ModelError> store_body_chunk(BlobManager& blobs,
                                                               const BodyChunk& chunk);

}  // namespace quib::models
