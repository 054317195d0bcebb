// The record writes whose kind is known only at run time (the front end's generic upsert and
// delete), and the plugin upsert that keeps one record per directory. The dispatch holds no rule
// of its own: what a write of a kind does lives in that kind's operation.
#include "quib/models/queries/record_writes.hpp"

#include <string>

#include "quib/codec/codec.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/send_history.hpp"
#include "columns.hpp"

namespace quib::models {
namespace {

// How the generic commands may write a kind.
enum class AnyWrite {
  Refused,    // the front end may not write the kind this way
  Journalled, // the plain journalled write of the kind
  OwnRules,   // the kind's own operation (cascade, pruning, environment rules)
};

// The default is Refused, so a new kind cannot be written through the generic commands until it is
// given a line here. The upsert and delete tables are separate and must each be considered.
template <class T> constexpr AnyWrite kUpsert = AnyWrite::Refused;
template <> constexpr AnyWrite kUpsert<CookieJar> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<Environment> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kUpsert<Folder> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<GrpcRequest> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<HttpRequest> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<HttpResponse> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kUpsert<KeyValue> = AnyWrite::Journalled;
// Marked Journalled, yet upsert_any_model sends it to upsert_plugin through a branch of its own.
// The static_assert there would not notice if that branch went: plugins would then fall through to
// the plain upsert and lose the rule of one record per directory.
template <> constexpr AnyWrite kUpsert<Plugin> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<Settings> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<WebsocketRequest> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<Workspace> = AnyWrite::Journalled;
template <> constexpr AnyWrite kUpsert<WorkspaceMeta> = AnyWrite::Journalled;

// Differs from the upsert table on purpose-bearing kinds: gRPC and WebSocket connections can be
// deleted but not upserted, while KeyValue, Settings and WorkspaceMeta can be upserted but not
// deleted. A folder is upserted plainly but deleted by its own operation.
template <class T> constexpr AnyWrite kDelete = AnyWrite::Refused;
template <> constexpr AnyWrite kDelete<CookieJar> = AnyWrite::Journalled;
template <> constexpr AnyWrite kDelete<Environment> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kDelete<Folder> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kDelete<GrpcConnection> = AnyWrite::Journalled;
template <> constexpr AnyWrite kDelete<GrpcRequest> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kDelete<HttpRequest> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kDelete<HttpResponse> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kDelete<Plugin> = AnyWrite::Journalled;
template <> constexpr AnyWrite kDelete<WebsocketConnection> = AnyWrite::Journalled;
template <> constexpr AnyWrite kDelete<WebsocketRequest> = AnyWrite::OwnRules;
template <> constexpr AnyWrite kDelete<Workspace> = AnyWrite::OwnRules;

// The refusal names the record in its debug form; the format's own ")" follows the form's.
ModelError refused(std::string_view verb, const AnyModel& model) {
  return ModelError::generic_error("Cannot " + std::string(verb) + " AnyModel " +
                                   codec::to_debug(model) + ")");
}

}  // namespace

// Finds the plugin stored for the directory and, if it has another id, writes the record under
// that id. With "a" stored for a directory, a record "b" for the same directory updates "a", and
// the returned plugin has id "a". Callers must go on with the returned id, not the one they
// passed.
std::expected<Plugin, ModelError> upsert_plugin(ClientDb& db, const Plugin& record,
                                                const UpdateSource& source) {
  auto stored = db.db().find_optional<Plugin>("directory", record.directory);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // No plugin holds the directory, or it is this very record: the id stands as given.
  if (!*stored || (*stored)->id == record.id) return db.upsert(record, source);
  Plugin same_directory = record;
  same_directory.id = (*stored)->id;
  return db.upsert(same_directory, source);
}

// Returns the id of the stored record, which for a plugin may differ from the id in the model
// passed in. Of the kinds handled here, only an HTTP response uses the blob store and the
// responses directory.
std::expected<std::string, ModelError> upsert_any_model(
    ClientDb& db, AnyModel model, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  return std::visit(
      [&]<class T>(const T& record) -> std::expected<std::string, ModelError> {
        // Tested first, so a kind marked Refused stays refused even if a branch for it exists
        // below. The choice is made at compile time for each type of the variant.
        if constexpr (kUpsert<T> == AnyWrite::Refused) {
          return std::unexpected(refused("upsert", model));
        } else if constexpr (std::is_same_v<T, Environment>) {
          return id_of(upsert_environment(db, record, source));
        } else if constexpr (std::is_same_v<T, HttpResponse>) {
          return id_of(upsert_http_response_pruned(db, record, source, blobs, responses_dir));
        } else if constexpr (std::is_same_v<T, Plugin>) {
          return id_of(upsert_plugin(db, record, source));
        } else {
          // Turns a forgotten branch into a build error: a kind marked OwnRules that has none
          // above lands here and fails the assertion instead of being written without its rules.
          static_assert(kUpsert<T> == AnyWrite::Journalled, "a kind with rules needs its branch");
          return id_of(db.upsert(record, source));
        }
      },
      model);
}

// Mirrors upsert_any_model with the delete table. The blob store and the responses directory go to
// the HTTP response and workspace deletes only.
std::expected<std::string, ModelError> delete_any_model(
    ClientDb& db, AnyModel model, const UpdateSource& source, BlobManager& blobs,
    const std::filesystem::path& responses_dir) {
  return std::visit(
      [&]<class T>(const T& record) -> std::expected<std::string, ModelError> {
        if constexpr (kDelete<T> == AnyWrite::Refused) {
          return std::unexpected(refused("delete", model));
        } else if constexpr (std::is_same_v<T, Environment>) {
          return id_of(delete_environment(db, record, source));
        } else if constexpr (std::is_same_v<T, Folder>) {
          return id_of(delete_folder(db, record, source));
        } else if constexpr (std::is_same_v<T, GrpcRequest>) {
          return id_of(delete_grpc_request(db, record, source));
        } else if constexpr (std::is_same_v<T, HttpRequest>) {
          return id_of(delete_http_request(db, record, source));
        } else if constexpr (std::is_same_v<T, HttpResponse>) {
          return id_of(delete_http_response_with_body(db, record, source, blobs, responses_dir));
        } else if constexpr (std::is_same_v<T, WebsocketRequest>) {
          return id_of(delete_websocket_request(db, record, source));
        } else if constexpr (std::is_same_v<T, Workspace>) {
          return id_of(delete_workspace(db, record, source, blobs, responses_dir));
        } else {
          static_assert(kDelete<T> == AnyWrite::Journalled, "a kind with rules needs its branch");
          // Cookie jars, plugins and the two connection kinds end up here: the row is deleted
          // through the journal with no operation of the kind's own.
          return id_of(db.delete_row(record, source));
        }
      },
      model);
}

}  // namespace quib::models
