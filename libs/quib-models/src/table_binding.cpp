// The per-kind table bindings. Columns outside a binding (`model`, `deleted_at`, workspace
// `variables`, settings `theme` and `telemetry`) are never written by an upsert.
#include "quib/models/table_binding.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quib::models {
namespace {

using Columns = std::span<const std::string_view>;
using C = std::string_view;

// Each of these update lists names the columns an upsert may overwrite in a row that already
// exists. None of them holds created_at, so a row keeps its first creation time. The strings have
// to equal the names column_name gives, as they are compared as plain text.
constexpr C kCookieJarUpdate[] = {"updated_at", "name", "cookies"};
// The parent columns are listed but workspace_id is not, so an environment can get a new parent
// while its workspace stays as inserted.
constexpr C kEnvironmentUpdate[] = {"updated_at", "parent_id", "parent_model", "color",
                                    "name",       "public",    "variables",    "sort_priority"};
// The setting columns are the union of those in the three request lists, plus nothing else. As
// folder_id is listed, a folder can move into another folder, but its workspace is insert-only.
constexpr C kFolderUpdate[] = {"updated_at",
                               "name",
                               "authentication",
                               "authentication_type",
                               "headers",
                               "description",
                               "folder_id",
                               "sort_priority",
                               "setting_send_cookies",
                               "setting_store_cookies",
                               "setting_validate_certificates",
                               "setting_follow_redirects",
                               "setting_request_timeout",
                               "setting_request_message_size",
                               "setting_http_version"};
// Only the content is replaced; the workspace and request it belongs to are fixed at insert.
constexpr C kIntrospectionUpdate[] = {"updated_at", "content"};
constexpr C kGrpcConnectionUpdate[] = {"updated_at", "service", "method",   "elapsed", "status",
                                       "state",      "error",   "trailers", "url"};
constexpr C kGrpcEventUpdate[] = {"updated_at", "content", "event_type",
                                  "metadata",   "status",  "error"};
// Here workspace_id can be updated, so the kind is paired with kNone below. Naming the column in
// both lists would make it appear twice in the binding.
constexpr C kGrpcRequestUpdate[] = {"updated_at",
                                    "workspace_id",
                                    "name",
                                    "description",
                                    "folder_id",
                                    "sort_priority",
                                    "url",
                                    "service",
                                    "method",
                                    "message",
                                    "authentication_type",
                                    "authentication",
                                    "metadata",
                                    "setting_validate_certificates",
                                    "setting_request_message_size"};
// Like the other request lists it includes workspace_id. The settings differ by kind: this one has
// the timeout, redirect and HTTP version columns, but not setting_request_message_size, which the
// gRPC and WebSocket request lists have.
constexpr C kHttpRequestUpdate[] = {"updated_at",
                                    "workspace_id",
                                    "name",
                                    "description",
                                    "folder_id",
                                    "method",
                                    "headers",
                                    "body",
                                    "body_type",
                                    "authentication",
                                    "authentication_type",
                                    "url",
                                    "url_parameters",
                                    "sort_priority",
                                    "setting_send_cookies",
                                    "setting_store_cookies",
                                    "setting_validate_certificates",
                                    "setting_follow_redirects",
                                    "setting_request_timeout",
                                    "setting_http_version"};
// The request and workspace of a response are missing here because kWorkspaceRequest supplies them
// for insert only.
constexpr C kHttpResponseUpdate[] = {"updated_at",
                                     "body_path",
                                     "content_length",
                                     "content_length_compressed",
                                     "elapsed",
                                     "elapsed_headers",
                                     "elapsed_dns",
                                     "error",
                                     "headers",
                                     "remote_addr",
                                     "request_content_length",
                                     "request_headers",
                                     "state",
                                     "status",
                                     "status_reason",
                                     "url",
                                     "version"};
constexpr C kResponseEventUpdate[] = {"updated_at", "event"};
constexpr C kImportSourceUpdate[] = {"updated_at", "importer", "origin", "origin_label",
                                     "last_imported_at"};
// Only the value can change: key and namespace say which entry the row is, so they are
// insert-only.
constexpr C kKeyValueUpdate[] = {"updated_at", "value"};
constexpr C kPluginUpdate[] = {"updated_at", "checked_at", "directory",
                               "url",        "enabled",    "source"};
// Covers every column of the settings field table except model, id and created_at. The order
// differs from that table, which does not affect TableBinding::writes, as it searches by name.
constexpr C kSettingsUpdate[] = {"updated_at",
                                 "appearance",
                                 "client_certificates",
                                 "editor_font_size",
                                 "editor_keymap",
                                 "editor_soft_wrap",
                                 "editor_font",
                                 "interface_font_size",
                                 "interface_scale",
                                 "interface_font",
                                 "hide_window_controls",
                                 "use_native_titlebar",
                                 "open_workspace_new_window",
                                 "proxy",
                                 "theme_dark",
                                 "theme_light",
                                 "update_channel",
                                 "prompt_feedback",
                                 "autoupdate",
                                 "auto_download_updates",
                                 "colored_methods",
                                 "check_notifications",
                                 "hotkeys"};
constexpr C kSyncStateUpdate[] = {"updated_at", "flushed_at", "checksum", "rel_path", "sync_dir"};
constexpr C kWebsocketConnectionUpdate[] = {"updated_at", "elapsed", "error", "headers",
                                            "state",      "status",  "url"};
constexpr C kWebsocketEventUpdate[] = {"updated_at", "message_type", "is_server", "message"};
// Carries the cookie, certificate and message size settings, but no timeout, redirect or HTTP
// version column.
constexpr C kWebsocketRequestUpdate[] = {"updated_at",
                                         "workspace_id",
                                         "folder_id",
                                         "authentication",
                                         "authentication_type",
                                         "description",
                                         "headers",
                                         "message",
                                         "name",
                                         "sort_priority",
                                         "url",
                                         "url_parameters",
                                         "setting_send_cookies",
                                         "setting_store_cookies",
                                         "setting_validate_certificates",
                                         "setting_request_message_size"};
// The only list with setting_dns_overrides. It holds encryption_key_challenge, while
// encryption_key itself is a column of the workspace_meta kind below.
constexpr C kWorkspaceUpdate[] = {"updated_at",
                                  "name",
                                  "authentication",
                                  "authentication_type",
                                  "headers",
                                  "description",
                                  "encryption_key_challenge",
                                  "setting_request_timeout",
                                  "setting_follow_redirects",
                                  "setting_request_message_size",
                                  "setting_validate_certificates",
                                  "setting_dns_overrides",
                                  "setting_send_cookies",
                                  "setting_store_cookies",
                                  "setting_http_version"};
constexpr C kWorkspaceMetaUpdate[] = {"updated_at", "encryption_key", "setting_sync_dir"};

// Insert-only lists are shared between kinds, so an edit reaches each entry that uses the list:
// this one serves cookie_jar, environment, folder, import_source and workspace_meta.
constexpr C kWorkspace[] = {"workspace_id"};
constexpr C kWorkspaceRequest[] = {"workspace_id", "request_id"};
constexpr C kWorkspaceResponse[] = {"workspace_id", "response_id"};
constexpr C kWorkspaceRequestConnection[] = {"workspace_id", "request_id", "connection_id"};
constexpr C kKeyNamespace[] = {"key", "namespace"};
constexpr C kWorkspaceModel[] = {"workspace_id", "model_id"};
// An empty span for kinds without insert-only columns: the three request kinds, plugin, settings
// and workspace.
constexpr Columns kNone{};

// The hand-written part of a TableBinding. Its spans own nothing and point at the arrays above,
// which last for the whole program; a list with a shorter life would leave them dangling.
struct Entry {
  // Must equal the model name at the same position in record_kinds().
  std::string_view model;
  Columns update;
  // Columns given a value when the row is created and left alone by later updates.
  Columns insert_only;
  // Entries that give only three values get false.
  bool ascending = false;
};

// Entries are matched by position, not looked up by name. A new kind therefore goes exactly where
// its alternative stands in AnyModel, not simply at the end.
constexpr Entry kEntries[] = {
    {"cookie_jar", kCookieJarUpdate, kWorkspace},
    {"environment", kEnvironmentUpdate, kWorkspace},
    {"folder", kFolderUpdate, kWorkspace},
    {"graphql_introspection", kIntrospectionUpdate, kWorkspaceRequest},
    {"grpc_connection", kGrpcConnectionUpdate, kWorkspaceRequest},
    {"grpc_event", kGrpcEventUpdate, kWorkspaceRequestConnection},
    {"grpc_request", kGrpcRequestUpdate, kNone},
    {"http_request", kHttpRequestUpdate, kNone},
    {"http_response", kHttpResponseUpdate, kWorkspaceRequest},
    // A response's timeline reads oldest first.
    {"http_response_event", kResponseEventUpdate, kWorkspaceResponse, true},
    {"import_source", kImportSourceUpdate, kWorkspace},
    {"key_value", kKeyValueUpdate, kKeyNamespace},
    {"plugin", kPluginUpdate, kNone},
    {"settings", kSettingsUpdate, kNone},
    {"sync_state", kSyncStateUpdate, kWorkspaceModel},
    {"websocket_connection", kWebsocketConnectionUpdate, kWorkspaceRequest},
    {"websocket_event", kWebsocketEventUpdate, kWorkspaceRequestConnection},
    {"websocket_request", kWebsocketRequestUpdate, kNone},
    {"workspace", kWorkspaceUpdate, kNone},
    {"workspace_meta", kWorkspaceMetaUpdate, kWorkspace},
};
// Stops the build when AnyModel gains or loses an alternative without the same change here. It
// compares counts only, so two swapped entries get past it and are caught by the name check in
// make_bindings.
static_assert(std::size(kEntries) == std::variant_size_v<AnyModel>);

// Joins each entry with the record kind at the same index. The array takes its size from kEntries,
// so no slot is left in its empty initial state.
std::array<TableBinding, std::size(kEntries)> make_bindings() {
  std::array<TableBinding, std::size(kEntries)> bindings{};
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Entry& entry = kEntries[i];
    // Both tables follow AnyModel's order; a slip here would store records in the wrong table.
    if (record_kinds()[i].model != entry.model) std::abort();
    // The binding keeps the address of the record kind, not a copy, so record_kinds() has to refer
    // to storage that outlives the bindings. The id and created_at column names are the same for
    // every kind.
    bindings[i] = {&record_kinds()[i], "id",          "created_at",
                   entry.ascending,    entry.update, entry.insert_only};
  }
  return bindings;
}

}  // namespace

// True for a column that an insert or an update of this table may set. For cookie_jar, "cookies"
// is found in the update list, "workspace_id" in the insert-only list and "created_at" is matched
// directly as no list holds it, while "id" and "model" give false. The comparison is exact,
// including case.
bool TableBinding::writes(std::string_view column) const {
  return column == "created_at" || std::ranges::find(update_columns, column) != update_columns.end() ||
         std::ranges::find(insert_only, column) != insert_only.end();
}

// The bindings come in AnyModel's order, so the index of a variant's active alternative is also
// the index of its binding.
std::span<const TableBinding> table_bindings() {
  // Built once, on the first call, with the thread-safe initialization of local statics. The
  // returned span points into this array, so callers may keep it without copying.
  static const auto bindings = make_bindings();
  return bindings;
}

}  // namespace quib::models
