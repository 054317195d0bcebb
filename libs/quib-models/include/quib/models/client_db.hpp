// The record queries of db.sqlite. `ClientDbReader` holds the queries that only read; it runs on
// a read-pool connection of its own (QueryManager::connect) or inside a write transaction.
// `ClientDb` is the context of one open write transaction and adds the writes: every journalled
// write changes the record's row, adds its `model_changes` row and queues its payload, all on
// the transaction's connection. `with_tx` runs a work in such a transaction and hands the queued
// payloads to the change sink only once COMMIT has succeeded, so nobody hears of a write that
// was rolled back.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quib/database/pool.hpp"
#include "quib/database/transaction.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/batch_upsert.hpp"
#include "quib/models/change_sink.hpp"
#include "quib/models/db_context.hpp"
#include "quib/models/error.hpp"
#include "quib/models/resolved_settings.hpp"
#include "quib/models/model_changes.hpp"

namespace quib::models {

class BlobManager;

// A request keeps at most this many entries of each history kind.
inline constexpr std::size_t kHistoryKeep = 20;

// The body file a response's `body_path` names, resolved, when it lies inside `responses_dir`
// (resolved too); none otherwise, and for an empty path or directory. Removals and reads of body
// files go through this, so a record cannot point them at any other file.
[[nodiscard]] std::optional<std::filesystem::path> response_body_file(
    const std::filesystem::path& responses_dir, std::string_view body_path);

// A name that no entry of `taken` equals byte for byte: `name`, then its successors (" Copy",
// " Copy 2", " Copy 3", ...). After 100 taken candidates the next one is given unchecked.
[[nodiscard]] std::string unique_duplicate_name(std::string_view name,
                                                std::span<const std::string> taken);

class ClientDbReader {
 public:
  // Owns a read-pool connection and hands it back when dropped.
  explicit ClientDbReader(database::PooledConnection connection)
      : owned_(std::make_unique<DbContext>(std::move(connection))), db_(owned_.get()) {}
  ClientDbReader(ClientDbReader&&) noexcept = default;
  ClientDbReader& operator=(ClientDbReader&&) noexcept = default;

  DbContext& db() { return *db_; }

  // ---- record lookups ----
  // A single record is ModelNotFound when no row matches; lists are newest first (a response's
  // timeline oldest first) with no second key, and empty when nothing matches. An optional
  // lookup is none only for a missing row: a row that does not read is an error, so a damaged
  // record is never taken for an absent one.

  [[nodiscard]] std::expected<Workspace, ModelError> get_workspace(std::string_view id);
  [[nodiscard]] std::expected<std::vector<Workspace>, ModelError> list_workspaces();
  [[nodiscard]] std::expected<Folder, ModelError> get_folder(std::string_view id);
  [[nodiscard]] std::expected<std::vector<Folder>, ModelError> list_folders(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<HttpRequest, ModelError> get_http_request(std::string_view id);
  [[nodiscard]] std::expected<std::vector<HttpRequest>, ModelError> list_http_requests(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<GrpcRequest, ModelError> get_grpc_request(std::string_view id);
  [[nodiscard]] std::expected<std::vector<GrpcRequest>, ModelError> list_grpc_requests(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<WebsocketRequest, ModelError> get_websocket_request(
      std::string_view id);
  [[nodiscard]] std::expected<std::vector<WebsocketRequest>, ModelError> list_websocket_requests(
      std::string_view workspace_id);
  // Tries HTTP, then gRPC, then WebSocket requests; the error is that of the last table tried.
  [[nodiscard]] std::expected<AnyRequest, ModelError> get_any_request(std::string_view id);

  [[nodiscard]] std::expected<HttpResponse, ModelError> get_http_response(std::string_view id);
  [[nodiscard]] std::expected<std::vector<HttpResponse>, ModelError> list_http_responses(
      std::string_view workspace_id, std::optional<std::uint64_t> limit = {});
  [[nodiscard]] std::expected<std::vector<HttpResponse>, ModelError>
  list_http_responses_of_request(std::string_view request_id,
                                 std::optional<std::uint64_t> limit = {});
  [[nodiscard]] std::expected<std::vector<HttpResponseEvent>, ModelError>
  list_http_response_events(std::string_view response_id);
  [[nodiscard]] std::expected<GrpcConnection, ModelError> get_grpc_connection(std::string_view id);
  [[nodiscard]] std::expected<std::vector<GrpcConnection>, ModelError> list_grpc_connections(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<std::vector<GrpcEvent>, ModelError> list_grpc_events(
      std::string_view connection_id);
  [[nodiscard]] std::expected<WebsocketConnection, ModelError> get_websocket_connection(
      std::string_view id);
  [[nodiscard]] std::expected<std::vector<WebsocketConnection>, ModelError>
  list_websocket_connections(std::string_view workspace_id);
  [[nodiscard]] std::expected<std::vector<WebsocketEvent>, ModelError> list_websocket_events(
      std::string_view connection_id);

  [[nodiscard]] std::expected<CookieJar, ModelError> get_cookie_jar(std::string_view id);
  [[nodiscard]] std::expected<std::vector<CookieJar>, ModelError> list_cookie_jars(
      std::string_view workspace_id);
  // The first meta of the workspace the store returns.
  [[nodiscard]] std::expected<std::optional<WorkspaceMeta>, ModelError> get_workspace_meta(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<std::vector<WorkspaceMeta>, ModelError> list_workspace_metas(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<std::optional<GraphQlIntrospection>, ModelError>
  get_graphql_introspection(std::string_view request_id);
  [[nodiscard]] std::expected<Plugin, ModelError> get_plugin(std::string_view id);
  [[nodiscard]] std::expected<std::optional<Plugin>, ModelError> get_plugin_by_directory(
      std::string_view directory);
  [[nodiscard]] std::expected<std::vector<Plugin>, ModelError> list_plugins();
  // The stored settings, or default_settings() while no row exists (nothing is stored here).
  [[nodiscard]] std::expected<Settings, ModelError> get_settings();
  // The states of the workspace recorded under exactly this directory (as UTF-8 text, bytes
  // that are not UTF-8 as U+FFFD); in no particular order.
  [[nodiscard]] std::expected<std::vector<SyncState>, ModelError> list_sync_states(
      std::string_view workspace_id, const std::filesystem::path& sync_dir);

  // ---- environments ----

  [[nodiscard]] std::expected<Environment, ModelError> get_environment(std::string_view id);
  [[nodiscard]] std::expected<std::vector<Environment>, ModelError> list_environments(
      std::string_view workspace_id);
  // The one environment with parent_model "workspace": MissingBaseEnvironment without one,
  // MultipleBaseEnvironments with more (never repaired here).
  [[nodiscard]] std::expected<Environment, ModelError> get_base_environment(
      std::string_view workspace_id);
  // The folder's environment most recently updated, or none.
  [[nodiscard]] std::expected<std::optional<Environment>, ModelError> get_folder_environment(
      std::string_view folder_id);
  // An environment the user may select in the workspace (InvalidEnvironment otherwise).
  [[nodiscard]] std::expected<Environment, ModelError> get_workspace_environment(
      std::string_view workspace_id, std::string_view environment_id);
  // The environments of one render, nearest first: the folders' from the given folder outwards,
  // the selected one, the base. A missing selected environment or base is left out; a missing
  // folder, several bases or folders that form a cycle fail it.
  [[nodiscard]] std::expected<std::vector<Environment>, ModelError> resolve_environments(
      std::string_view workspace_id, std::optional<std::string_view> folder_id,
      std::optional<std::string_view> environment_id);

  // ---- inherited settings ----
  // Each walk reads the parents of the record passed in, one lookup per level up to the
  // workspace; a parent that cannot be loaded, or folders that form a cycle, fail it whole.

  // The first record upwards with an authentication type supplies the type and its values.
  [[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_http_request(
      const HttpRequest& request);
  [[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_grpc_request(
      const GrpcRequest& request);
  [[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_websocket_request(
      const WebsocketRequest& request);
  [[nodiscard]] std::expected<ResolvedAuth, ModelError> resolve_auth_for_folder(
      const Folder& folder);

  // The default headers, then each level from the workspace down merged over what is above it
  // (merge_inherited_headers). A gRPC request's own rows are its metadata.
  [[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
  resolve_headers_for_http_request(const HttpRequest& request);
  [[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
  resolve_headers_for_grpc_request(const GrpcRequest& request);
  [[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
  resolve_headers_for_websocket_request(const WebsocketRequest& request);
  [[nodiscard]] std::expected<std::vector<HttpRequestHeader>, ModelError>
  resolve_headers_for_folder(const Folder& folder);

  // Each setting from the nearest level that enables it, with that level as its source.
  [[nodiscard]] std::expected<ResolvedRequestSettings, ModelError>
  resolve_settings_for_http_request(const HttpRequest& request);
  [[nodiscard]] std::expected<ResolvedRequestSettings, ModelError>
  resolve_settings_for_grpc_request(const GrpcRequest& request);
  [[nodiscard]] std::expected<ResolvedRequestSettings, ModelError>
  resolve_settings_for_websocket_request(const WebsocketRequest& request);
  [[nodiscard]] std::expected<ResolvedRequestSettings, ModelError> resolve_settings_for_folder(
      const Folder& folder);
  static ResolvedRequestSettings resolve_settings_for_workspace(const Workspace& workspace) {
    return resolve_from_workspace(workspace);
  }

  // Every HTTP request under the folder, depth first: each sub-folder's (newest created first)
  // before the folder's own, newest first. A folder met twice (a cycle) is listed once.
  [[nodiscard]] std::expected<std::vector<HttpRequest>, ModelError> list_http_requests_in_folder(
      std::string_view folder_id);

  // ---- change journal ----

  // At most `limit` journal rows after the cursor (`created_at`, `id`), oldest first. Fails only
  // when the statement fails; a row whose payload does not read comes back with its error.
  [[nodiscard]] std::expected<std::vector<ModelChangeRow>, ModelError> list_model_changes_since(
      std::string_view created_at, std::int64_t id, std::int64_t limit);

  // ---- key values ----

  // Every stored key value, in store order. A row that does not read fails the whole list.
  [[nodiscard]] std::expected<std::vector<KeyValue>, ModelError> list_key_values();
  // None only when no row has the pair; a failed query is an error, never "absent", so that a
  // write after it does not store a second row for the same pair.
  [[nodiscard]] std::expected<std::optional<KeyValue>, ModelError> get_key_value(
      std::string_view namespace_, std::string_view key);
  // The stored value read as the type; the default when there is none, and also, with an error
  // line in the log, when the stored JSON is not of the type. A failed lookup is an error.
  [[nodiscard]] std::expected<std::string, ModelError> get_key_value_string(
      std::string_view namespace_, std::string_view key, std::string_view fallback);
  [[nodiscard]] std::expected<std::int32_t, ModelError> get_key_value_int(
      std::string_view namespace_, std::string_view key, std::int32_t fallback);
  [[nodiscard]] std::expected<DateTime, ModelError> get_key_value_date(
      std::string_view namespace_, std::string_view key, const DateTime& fallback);

  // Plugin key values: none only when there is no row; any other failure is an error.
  [[nodiscard]] std::expected<std::optional<PluginKeyValue>, ModelError> get_plugin_key_value(
      std::string_view plugin_name, std::string_view key);

  // ---- import sources ----

  // Newest first; the origin matches byte for byte.
  [[nodiscard]] std::expected<std::vector<ImportSource>, ModelError> list_import_sources(
      std::string_view workspace_id);
  [[nodiscard]] std::expected<std::vector<ImportSource>, ModelError>
  list_import_sources_by_origin(std::string_view origin);
  // In the store's own order.
  [[nodiscard]] std::expected<std::vector<ImportSourceResource>, ModelError>
  list_import_source_resources(std::string_view import_source_id);

  // ---- deletes, history and copies ----
  // The children the folder cascades and copies walk through, newest first.

  // Environments by `parent_id` alone; `parent_model` is not compared.
  [[nodiscard]] std::expected<std::vector<Environment>, ModelError>
  list_environments_by_parent_id(std::string_view parent_id);
  [[nodiscard]] std::expected<std::vector<Folder>, ModelError> list_folders_by_folder_id(
      std::string_view folder_id);
  [[nodiscard]] std::expected<std::vector<GrpcRequest>, ModelError>
  list_grpc_requests_by_folder_id(std::string_view folder_id);

 protected:
  // Reads through a context that the derived class owns.
  explicit ClientDbReader(DbContext& borrowed) : db_(&borrowed) {}

 private:
  std::unique_ptr<DbContext> owned_;
  DbContext* db_;
};

class ClientDb : public ClientDbReader {
 public:
  // Borrows a write transaction that is already open.
  explicit ClientDb(database::Transaction& transaction)
      : ClientDbReader(static_cast<DbContext&>(db_)), db_(transaction) {}
  ClientDb(const ClientDb&) = delete;
  ClientDb& operator=(const ClientDb&) = delete;
  ClientDb(ClientDb&&) = delete;
  ClientDb& operator=(ClientDb&&) = delete;

  DbWriteContext& db() { return db_; }

  // The payloads of the journalled writes so far, in write order.
  const std::vector<ModelPayload>& pending() const { return pending_; }
  std::vector<ModelPayload> take_pending() { return std::exchange(pending_, {}); }

  // Stores the record and journals it; gives the row as stored (a new id for an empty one, the
  // timestamps the upsert chose). The record row goes first, then the journal row, and the
  // payload is queued only once both are written. A failed journal insert leaves the record row
  // to the transaction's rollback.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> upsert(const T& record, const UpdateSource& source) {
    auto stored = db_.upsert(record, source);
    if (!stored) return std::unexpected(std::move(stored.error()));
    ModelPayload payload{AnyModel(std::in_place_type<T>, stored->record), source,
                         ModelChangeUpsert{stored->created}};
    if (auto journalled = record_model_change(payload); !journalled) {
      return std::unexpected(std::move(journalled.error()));
    }
    pending_.push_back(std::move(payload));
    return std::move(stored->record);
  }

  // Removes the row with the record's id and journals the record as passed; a row that is
  // already gone is journalled and announced all the same. Rows that the schema's cascades
  // remove along with it are not journalled.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> delete_row(const T& record,
                                                        const UpdateSource& source) {
    if (auto removed = db_.delete_record(record); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    ModelPayload payload{AnyModel(std::in_place_type<T>, record), source, ModelChangeDelete{}};
    if (auto journalled = record_model_change(payload); !journalled) {
      return std::unexpected(std::move(journalled.error()));
    }
    pending_.push_back(std::move(payload));
    return record;
  }

  // Inserts the journal row of `payload` (change, source and payload as compact JSON); queues
  // nothing. SqlError when the insert fails.
  [[nodiscard]] std::expected<void, ModelError> record_model_change(const ModelPayload& payload);

  // The stored settings record; only when there is no row at all is the default record stored
  // (journalled and queued). A row that exists but cannot be read is an error: overwriting it
  // with defaults would silently throw away the user's settings.
  [[nodiscard]] std::expected<Settings, ModelError> get_or_create_settings(
      const UpdateSource& source);

  // ---- journalled writes of any kind ----

  // The named writes over upsert/delete_row; each journals and queues like them.
  auto upsert_workspace(const Workspace& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_folder(const Folder& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_cookie_jar(const CookieJar& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_key_value(const KeyValue& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_grpc_event(const GrpcEvent& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_websocket_event(const WebsocketEvent& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_http_response_event(const HttpResponseEvent& r, const UpdateSource& s) {
    return upsert(r, s);
  }
  auto upsert_import_source(const ImportSource& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_workspace_meta(const WorkspaceMeta& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_grpc_request(const GrpcRequest& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_http_request(const HttpRequest& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_http_response(const HttpResponse& r, const UpdateSource& s) { return upsert(r, s); }
  auto upsert_websocket_request(const WebsocketRequest& r, const UpdateSource& s) {
    return upsert(r, s);
  }
  auto upsert_graphql_introspection(const GraphQlIntrospection& r, const UpdateSource& s) {
    return upsert(r, s);
  }
  auto upsert_settings(const Settings& r, const UpdateSource& s) { return upsert(r, s); }
  auto delete_cookie_jar(const CookieJar& r, const UpdateSource& s) { return delete_row(r, s); }
  auto delete_plugin(const Plugin& r, const UpdateSource& s) { return delete_row(r, s); }
  auto delete_environment_row(const Environment& r, const UpdateSource& s) {
    return delete_row(r, s);
  }
  auto delete_http_response(const HttpResponse& r, const UpdateSource& s) {
    return delete_row(r, s);
  }
  auto delete_grpc_connection(const GrpcConnection& r, const UpdateSource& s) {
    return delete_row(r, s);
  }
  auto delete_websocket_connection(const WebsocketConnection& r, const UpdateSource& s) {
    return delete_row(r, s);
  }
  auto delete_folder_row(const Folder& r, const UpdateSource& s) { return delete_row(r, s); }
  auto delete_workspace_row(const Workspace& r, const UpdateSource& s) { return delete_row(r, s); }
  // Sync states are only ever written by directory sync, whoever calls.
  auto upsert_sync_state(const SyncState& r) { return upsert(r, UpdateSourceSync{}); }
  auto delete_sync_state(const SyncState& r) { return delete_row(r, UpdateSourceSync{}); }

  // One plugin record per directory: a record whose directory is already stored takes the
  // stored record's id, so it overwrites that record instead of adding a second one.
  [[nodiscard]] std::expected<Plugin, ModelError> upsert_plugin(const Plugin& record,
                                                                const UpdateSource& source);

  // The write a record of any kind needs, chosen by its kind; gives the record's id. The kinds
  // that the front end may not write this way fail with "Cannot upsert AnyModel {})" /
  // "Cannot delete AnyModel {})" and the record's debug form, before anything is written.
  // A response's body file is removed only inside `responses_dir`, after the commit.
  [[nodiscard]] std::expected<std::string, ModelError> upsert_any_model(
      AnyModel model, const UpdateSource& source, BlobManager& blobs,
      const std::filesystem::path& responses_dir);
  [[nodiscard]] std::expected<std::string, ModelError> delete_any_model(
      AnyModel model, const UpdateSource& source, BlobManager& blobs,
      const std::filesystem::path& responses_dir);

  // ---- GraphQL introspections ----

  // One entry per request: first the stale entries go (delete_stale_graphql_introspections),
  // then the request's entry gets `content` (its id, created_at and workspace kept), or a new
  // entry is stored. Journalled like any upsert. A failed lookup is an error, never "no entry".
  [[nodiscard]] std::expected<GraphQlIntrospection, ModelError>
  upsert_graphql_introspection_entry(std::string_view workspace_id, std::string_view request_id,
                                     std::optional<std::string> content,
                                     const UpdateSource& source);
  // Deletes the entries not written for seven days. Not journalled: no window hears of it.
  [[nodiscard]] std::expected<void, ModelError> delete_stale_graphql_introspections();

  // ---- start-up maintenance ----
  // Nothing here is journalled: the start-up job runs before any window exists.

  // Sets `state` to "closed" wherever it is not; no other column changes.
  [[nodiscard]] std::expected<void, ModelError> cancel_pending_http_responses();
  [[nodiscard]] std::expected<void, ModelError> cancel_pending_grpc_connections();
  [[nodiscard]] std::expected<void, ModelError> cancel_pending_websocket_connections();
  // Deletes, in one blob transaction, every body whose owning response (the body id up to its
  // first ".") is not stored; gives how many body ids went. The owners are all looked up before
  // anything is deleted, and a failed lookup is an error: it never counts as "no response".
  [[nodiscard]] std::expected<std::uint64_t, ModelError> cleanup_orphan_blobs(BlobManager& blobs);
  // cleanup_orphan_blobs, then removes each file directly inside `responses_dir` whose whole
  // name is the id of no stored response. An unreadable directory or entry, a non-file, a name
  // that is not UTF-8 and a failed removal are skipped; a failed lookup is an error and stops
  // the scan with that file kept. Gives the bodies and files removed.
  [[nodiscard]] std::expected<std::uint64_t, ModelError> cleanup_orphans(
      BlobManager& blobs, const std::filesystem::path& responses_dir);

  // ---- batch upsert ----

  // Stores the six lists through each kind's own journalled upsert (environments through
  // upsert_environment), kinds in this order: workspaces, HTTP, gRPC and WebSocket requests,
  // folders, environments. Workspaces first satisfy the one reference the store enforces; a
  // folder or parent is plain text and may come later. Ids and references are stored as given.
  // After each non-empty kind an info line "Upserted {n} {table}" (the HTTP one reads "Upserted
  // Imported {n} http_requests"). The first failure is returned at once; what came before it
  // goes with the caller's rollback.
  [[nodiscard]] std::expected<BatchUpsertResult, ModelError> batch_upsert(
      std::vector<Workspace> workspaces, std::vector<Environment> environments,
      std::vector<Folder> folders, std::vector<HttpRequest> http_requests,
      std::vector<GrpcRequest> grpc_requests, std::vector<WebsocketRequest> websocket_requests,
      const UpdateSource& source);

  // Deletes the journal rows written more than `hours` hours ago; gives how many. Not journalled.
  [[nodiscard]] std::expected<std::int64_t, ModelError> prune_model_changes(std::int64_t hours);

  // ---- environments ----
  // An environment's own rules hold for every write through these: one base per workspace, one
  // environment per folder named after it, no variable rows that are empty in name and value.

  // Drops empty variable rows; for a folder environment first deletes the folder's other
  // environments and takes the folder's name ("{} Environment"). Those two steps are best
  // effort; the upsert and its journal row are not.
  [[nodiscard]] std::expected<Environment, ModelError> upsert_environment(
      const Environment& environment, const UpdateSource& source);
  // Deletes the row, then re-creates the base environment if none is left.
  [[nodiscard]] std::expected<Environment, ModelError> delete_environment(
      const Environment& environment, const UpdateSource& source);
  [[nodiscard]] std::expected<Environment, ModelError> delete_environment_by_id(
      std::string_view id, const UpdateSource& source);
  // The base environment; a missing one is created as "Global Variables" (source background).
  // Several bases stay several and are reported.
  [[nodiscard]] std::expected<Environment, ModelError> ensure_base_environment(
      std::string_view workspace_id);

  // ---- lookups that create what they miss ----

  // Stores a jar named "Default" (source background) when the workspace has none.
  [[nodiscard]] std::expected<void, ModelError> list_cookie_jars_or_create(
      std::string_view workspace_id);
  // The workspace's meta; an empty one is stored (source background) when there is none.
  [[nodiscard]] std::expected<WorkspaceMeta, ModelError> get_or_create_workspace_meta(
      std::string_view workspace_id);

  // ---- key values ----

  // Stores `value` (JSON text) under the pair: a new journalled row the first time (`created`),
  // else the found row with its value replaced. A failed lookup or store is an error, which
  // rolls the caller's transaction back.
  [[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value(
      std::string_view namespace_, std::string_view key, std::string value,
      const UpdateSource& source);
  [[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value_string(
      std::string_view namespace_, std::string_view key, std::string_view value,
      const UpdateSource& source);
  [[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value_int(
      std::string_view namespace_, std::string_view key, std::int32_t value,
      const UpdateSource& source);
  [[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value_date(
      std::string_view namespace_, std::string_view key, const DateTime& value,
      const UpdateSource& source);
  // Nothing stored under the pair: nothing happens, nothing is queued.
  [[nodiscard]] std::expected<void, ModelError> delete_key_value(std::string_view namespace_,
                                                                 std::string_view key,
                                                                 const UpdateSource& source);

  // Plugin key values are not records: no journal row, no payload, no source.
  [[nodiscard]] std::expected<Upserted<PluginKeyValue>, ModelError> set_plugin_key_value(
      std::string_view plugin_name, std::string_view key, std::string_view value);
  // True when a row was deleted.
  [[nodiscard]] std::expected<bool, ModelError> delete_plugin_key_value(
      std::string_view plugin_name, std::string_view key);

  // ---- deletes, history and copies ----
  // Body files and request-body chunks live outside db.sqlite, so their removal cannot roll
  // back with the transaction. The operations below queue it with after_commit; with_tx runs
  // it once COMMIT has succeeded and drops it on a rollback. A body file is only ever removed
  // when it lies inside `responses_dir` (response_body_file): `body_path` is an ordinary field
  // that any record write may set.

  // Runs `removal` after this transaction commits (never after a rollback). It must only borrow
  // what outlives the with_tx call, and report its own failures: it cannot fail the write.
  void after_commit(std::function<void()> removal) { after_commit_.push_back(std::move(removal)); }
  std::vector<std::function<void()>> take_after_commit() { return std::exchange(after_commit_, {}); }

  // A request's history rows (journalled one by one, newest first), then the request. Body
  // files and chunks of the responses stay for the start-up clean-up of orphans.
  [[nodiscard]] std::expected<HttpRequest, ModelError> delete_http_request(
      const HttpRequest& request, const UpdateSource& source);
  [[nodiscard]] std::expected<GrpcRequest, ModelError> delete_grpc_request(
      const GrpcRequest& request, const UpdateSource& source);
  [[nodiscard]] std::expected<WebsocketRequest, ModelError> delete_websocket_request(
      const WebsocketRequest& request, const UpdateSource& source);
  // The folder's HTTP, gRPC and WebSocket requests, its environments, its child folders depth
  // first, then the folder itself; every row journalled. A folder met again below itself (a
  // cycle of `folder_id`s) is already being deleted and is not entered twice.
  [[nodiscard]] std::expected<Folder, ModelError> delete_folder(const Folder& folder,
                                                                const UpdateSource& source);
  // Every row of the workspace goes by bulk deletes, unjournalled; only the workspace row is
  // journalled. Its responses' body files and chunks are removed after the commit.
  [[nodiscard]] std::expected<Workspace, ModelError> delete_workspace(
      const Workspace& workspace, const UpdateSource& source, BlobManager& blobs,
      const std::filesystem::path& responses_dir);
  // Load by id (ModelNotFound when missing, nothing deleted), then the delete above.
  [[nodiscard]] std::expected<HttpRequest, ModelError> delete_http_request_by_id(
      std::string_view id, const UpdateSource& source);
  [[nodiscard]] std::expected<GrpcRequest, ModelError> delete_grpc_request_by_id(
      std::string_view id, const UpdateSource& source);
  [[nodiscard]] std::expected<WebsocketRequest, ModelError> delete_websocket_request_by_id(
      std::string_view id, const UpdateSource& source);
  [[nodiscard]] std::expected<Folder, ModelError> delete_folder_by_id(std::string_view id,
                                                                      const UpdateSource& source);
  [[nodiscard]] std::expected<Plugin, ModelError> delete_plugin_by_id(std::string_view id,
                                                                      const UpdateSource& source);
  // Import source resources are not records: these leave no journal row and queue nothing.
  // The upsert keeps a stored pair's created_at and takes the rest, with updated_at the store's
  // current time; the record's own model and times are ignored.
  [[nodiscard]] std::expected<ImportSourceResource, ModelError> upsert_import_source_resource(
      const ImportSourceResource& resource);
  // A pair that has no row is no error.
  [[nodiscard]] std::expected<void, ModelError> delete_import_source_resource(
      std::string_view import_source_id, std::string_view source_key);
  // Not journalled: import source resources are not records.
  [[nodiscard]] std::expected<void, ModelError> delete_import_source_resources(
      std::string_view import_source_id);

  // The pruned stores keep at most kHistoryKeep entries per request: before storing they delete
  // the request's entries from position kHistoryKeep on (newest first), never the record being
  // written itself.
  [[nodiscard]] std::expected<HttpResponse, ModelError> upsert_http_response_pruned(
      const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
      const std::filesystem::path& responses_dir);
  [[nodiscard]] std::expected<GrpcConnection, ModelError> upsert_grpc_connection_pruned(
      const GrpcConnection& connection, const UpdateSource& source);
  [[nodiscard]] std::expected<WebsocketConnection, ModelError> upsert_websocket_connection_pruned(
      const WebsocketConnection& connection, const UpdateSource& source);
  // Stores the response unpruned; one with an empty id is handed back unchanged, unstored.
  [[nodiscard]] std::expected<HttpResponse, ModelError> update_http_response_if_id(
      const HttpResponse& response, const UpdateSource& source);
  // The journalled row delete, with the body file and request-body chunks removed after the
  // commit; their failures are logged, never returned.
  [[nodiscard]] std::expected<HttpResponse, ModelError> delete_http_response_with_body(
      const HttpResponse& response, const UpdateSource& source, BlobManager& blobs,
      const std::filesystem::path& responses_dir);
  // Rows only, each journalled, newest first; the HTTP forms give how many.
  [[nodiscard]] std::expected<std::uint64_t, ModelError> delete_http_responses_of_request(
      std::string_view request_id, const UpdateSource& source);
  [[nodiscard]] std::expected<std::uint64_t, ModelError> delete_http_responses_of_workspace(
      std::string_view workspace_id, const UpdateSource& source);
  [[nodiscard]] std::expected<void, ModelError> delete_grpc_connections_of_request(
      std::string_view request_id, const UpdateSource& source);
  [[nodiscard]] std::expected<void, ModelError> delete_grpc_connections_of_workspace(
      std::string_view workspace_id, const UpdateSource& source);
  [[nodiscard]] std::expected<void, ModelError> delete_websocket_connections_of_request(
      std::string_view request_id, const UpdateSource& source);
  [[nodiscard]] std::expected<void, ModelError> delete_websocket_connections_of_workspace(
      std::string_view workspace_id, const UpdateSource& source);

  // Copies under a fresh id and a name free among the siblings (unique_duplicate_name). A request
  // or folder copy sorts 0.001 after its original; the contents of a copied folder keep their
  // names and priorities. Folders whose `folder_id`s form a cycle are refused with the Database
  // error "Folders form a cycle: ...", and the transaction's rollback takes the partial copy.
  [[nodiscard]] std::expected<Environment, ModelError> duplicate_environment(
      const Environment& environment, const UpdateSource& source);
  [[nodiscard]] std::expected<HttpRequest, ModelError> duplicate_http_request(
      const HttpRequest& request, const UpdateSource& source);
  [[nodiscard]] std::expected<GrpcRequest, ModelError> duplicate_grpc_request(
      const GrpcRequest& request, const UpdateSource& source);
  [[nodiscard]] std::expected<WebsocketRequest, ModelError> duplicate_websocket_request(
      const WebsocketRequest& request, const UpdateSource& source);
  [[nodiscard]] std::expected<Folder, ModelError> duplicate_folder(const Folder& folder,
                                                                   const UpdateSource& source);
  // The copy of the record of `model_type` ("folder", "environment", "grpc_request",
  // "http_request", "websocket_request"; exact text) with id `model_id`; gives the copy's id.
  // Another type is GenericError "Cannot duplicate model type {}".
  [[nodiscard]] std::expected<std::string, ModelError> duplicate_model(
      std::string_view model_type, std::string_view model_id, const UpdateSource& source);

 private:
  DbWriteContext db_;
  std::vector<ModelPayload> pending_;
  std::vector<std::function<void()>> after_commit_;
};

namespace tx_detail {

// Checks out the write connection: SqlPoolError when none came in time, the cause's own kind
// when opening one failed for good.
[[nodiscard]] std::expected<database::PooledConnection, ModelError> checkout(
    database::DbPool& write_pool);
// BEGIN IMMEDIATE (SqlError).
[[nodiscard]] std::expected<database::Transaction, ModelError> begin(
    database::Connection& connection);
// GenericError "Failed to commit transaction ..." / "Failed to rollback transaction ...". Either
// way the connection is left outside any transaction. A transaction that SQLite already ended on
// its own commits nothing and reports the first failure met inside it.
[[nodiscard]] std::expected<void, ModelError> commit(database::Transaction& transaction);
[[nodiscard]] std::expected<void, ModelError> rollback(database::Transaction& transaction);

template <class R>
struct IsModelResult : std::false_type {};
template <class V>
struct IsModelResult<std::expected<V, ModelError>> : std::true_type {};

}  // namespace tx_detail

// Runs `work(ClientDb&)`, which gives std::expected<V, ModelError>, in one immediate transaction
// on the write pool's connection. A failed work is rolled back and its error returned; a
// successful one is committed and its payloads sent to `changes` as one run. The connection is
// held until the run has been sent, so runs of different transactions never interleave. The
// removals queued with ClientDb::after_commit run last, and only after a successful COMMIT.
template <class Work>
  requires std::invocable<Work&, ClientDb&> &&
           tx_detail::IsModelResult<std::invoke_result_t<Work&, ClientDb&>>::value
std::invoke_result_t<Work&, ClientDb&> with_tx(database::DbPool& write_pool, ChangeSink& changes,
                                               Work&& work) {
  auto connection = tx_detail::checkout(write_pool);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Declared after the connection: an escaping exception rolls back before the hand-back.
  auto transaction = tx_detail::begin(connection->get());
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  std::vector<ModelPayload> pending;
  std::vector<std::function<void()>> removals;
  auto result = [&] {
    ClientDb client(*transaction);
    auto value = std::invoke(work, client);
    pending = client.take_pending();
    removals = client.take_after_commit();
    return value;
  }();

  if (!result) {
    if (auto rolled_back = tx_detail::rollback(*transaction); !rolled_back) {
      return std::unexpected(std::move(rolled_back.error()));
    }
    return result;
  }
  if (auto committed = tx_detail::commit(*transaction); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  if (!pending.empty()) changes.send(std::move(pending));
  // Only now are the rows that owned these bodies gone for good.
  for (auto& removal : removals) removal();
  return result;
}

}  // namespace quib::models
