// The journalled write of each record kind by name, and the writes whose kind is known only at
// run time (the front end's generic upsert and delete). Each goes through ClientDb::upsert or
// delete_row, or through the kind's own operation where the kind has rules of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "quib/models/client_db.hpp"

namespace quib::models {

class BlobManager;

// The named writes over upsert/delete_row; each journals and queues like them.
inline auto upsert_workspace(ClientDb& db, const Workspace& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_folder(ClientDb& db, const Folder& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_cookie_jar(ClientDb& db, const CookieJar& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_key_value(ClientDb& db, const KeyValue& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_grpc_event(ClientDb& db, const GrpcEvent& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_websocket_event(ClientDb& db, const WebsocketEvent& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_http_response_event(ClientDb& db, const HttpResponseEvent& r,
                                       const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_import_source(ClientDb& db, const ImportSource& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_workspace_meta(ClientDb& db, const WorkspaceMeta& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_grpc_request(ClientDb& db, const GrpcRequest& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_http_request(ClientDb& db, const HttpRequest& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_http_response(ClientDb& db, const HttpResponse& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_websocket_request(ClientDb& db, const WebsocketRequest& r,
                                     const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_graphql_introspection(ClientDb& db, const GraphQlIntrospection& r,
                                         const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto upsert_settings(ClientDb& db, const Settings& r, const UpdateSource& s) {
  return db.upsert(r, s);
}
inline auto delete_cookie_jar(ClientDb& db, const CookieJar& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_plugin(ClientDb& db, const Plugin& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_environment_row(ClientDb& db, const Environment& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_http_response(ClientDb& db, const HttpResponse& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_grpc_connection(ClientDb& db, const GrpcConnection& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_websocket_connection(ClientDb& db, const WebsocketConnection& r,
                                        const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_folder_row(ClientDb& db, const Folder& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
inline auto delete_workspace_row(ClientDb& db, const Workspace& r, const UpdateSource& s) {
  return db.delete_row(r, s);
}
// Sync states are only ever written by directory sync, whoever calls.
inline auto upsert_sync_state(ClientDb& db, const SyncState& r) {
  return db.upsert(r, UpdateSourceSync{});
}
inline auto delete_sync_state(ClientDb& db, const SyncState& r) {
  return db.delete_row(r, UpdateSourceSync{});
}

// One plugin record per directory: a record whose directory is already stored takes the
// stored record's id, so it overwrites that record instead of adding a second one.
[[nodiscard]] std::expected<Plugin, ModelError> upsert_plugin(ClientDb& db, const Plugin& record,
                                                              const UpdateSource& source);

// The write a record of any kind needs, chosen by its kind; gives the record's id. The kinds
// that the front end may not write this way fail with "Cannot upsert AnyModel {})" /
// "Cannot delete AnyModel {})" and the record's debug form, before anything is written.
// A response's body file is removed only inside `responses_dir`, after the commit.
[[nodiscard]] std::expected<std::string, ModelError> upsert_any_model(
    ClientDb& db, AnyModel model, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);
[[nodiscard]] std::expected<std::string, ModelError> delete_any_model(
    ClientDb& db, AnyModel model, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir);

}  // namespace quib::models
