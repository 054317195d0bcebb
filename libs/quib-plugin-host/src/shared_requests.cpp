// The core kinds: each turns its request into one read or one write transaction and its outcome
// into the reply. The workspace rule is checked on the records as stored, inside the same read
// or transaction as the work, so a check and the write it guards see the same rows.
#include "quib/plugin_host/shared_requests.hpp"

#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/models/init.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/plugin_host/log.hpp"

namespace quib::plugin_events {
namespace {

using models::ClientDb;
using models::ClientDbReader;
using models::ModelError;
using p::InternalEventPayload;

// Passed with the record upserts and deletes below to name a plugin as the origin of the change;
// the key value writes do not take it.
const models::UpdateSource kPluginSource = models::UpdateSourcePlugin{};

InternalEventPayload error_reply(std::string text) {
  return make_payload(p::payload::ErrorResponse{{std::move(text)}});
}

// The reply payload around a body: the variant is named by the body's own type.
template <class Variant, class Body>
InternalEventPayload as(Body body) {
  return make_payload(Variant{std::move(body)});
}

// Tells a missing record from a failed lookup. Lookups that treat absence as a normal answer test
// this before they turn the error into a reply.
bool is_not_found(const ModelError& error) { return error.kind() == models::ModelErrorKind::ModelNotFound; }

// Without a workspace the answer is false for every record, so a missing context refuses access
// instead of opening it.
bool in_scope(const std::optional<std::string>& workspace_id, std::string_view record_workspace) {
  return workspace_id && *workspace_id == record_workspace;
}

// A write's work may refuse (a record outside the workspace) without failing the transaction:
// nothing was written, and the refusal is the reply.
template <class T>
using Checked = std::expected<T, std::string>;

// ---- key values ----

InternalEventPayload get_key_value(models::QueryManager& queries, std::string_view plugin,
                                   const p::GetKeyValueRequest& request) {
  auto db = queries.connect();
  if (!db) return error_reply(fmt::format("Failed to get plugin key value: {}", db.error().message()));
  // The plugin name is part of the lookup, so the same key used by two plugins is asked for
  // separately.
  auto found = models::get_plugin_key_value(*db, plugin, request.key);
  if (!found) return error_reply(fmt::format("Failed to get plugin key value: {}", found.error().message()));
  p::GetKeyValueResponse response;
  // A key that was never stored is not an error: the reply goes out with value left unset.
  if (*found) response.value = std::move((*found)->value);
  return as<p::payload::GetKeyValueResponse>(std::move(response));
}

InternalEventPayload set_key_value(models::QueryManager& queries, std::string_view plugin,
                                   const p::SetKeyValueRequest& request) {
  auto stored = queries.with_tx([&](ClientDb& db) {
    return models::set_plugin_key_value(db, plugin, request.key, request.value);
  });
  if (!stored) {
    // The failure is logged here as well as sent back, so it shows on the host's side even if the
    // plugin drops the reply.
    plugin_events_log().warn("Failed to set plugin key value: {}", stored.error().message());
    return error_reply(fmt::format("Failed to set plugin key value: {}", stored.error().message()));
  }
  return as<p::payload::SetKeyValueResponse>(p::SetKeyValueResponse{});
}

InternalEventPayload delete_key_value(models::QueryManager& queries, std::string_view plugin,
                                      const p::DeleteKeyValueRequest& request) {
  auto deleted = queries.with_tx([&](ClientDb& db) { return models::delete_plugin_key_value(db, plugin, request.key); });
  if (!deleted) {
    return error_reply(fmt::format("Failed to delete plugin key '{}' : {}", request.key, deleted.error().message()));
  }
  // The reply carries what the delete returned, so the plugin learns its outcome rather than just
  // that the transaction succeeded.
  return as<p::payload::DeleteKeyValueResponse>(p::DeleteKeyValueResponse{*deleted});
}

// ---- reads ----

InternalEventPayload get_http_request(models::QueryManager& queries, const std::optional<std::string>& workspace,
                                      const p::GetHttpRequestByIdRequest& request) {
  auto db = queries.connect();
  if (!db) return error_reply(fmt::format("Failed to get HTTP request: {}", db.error().message()));
  auto found = models::get_http_request(*db, request.id);
  // Has to stand before the general error branch: a missing request is answered with an empty
  // response, and only other failures become error replies.
  if (!found && is_not_found(found.error())) return as<p::payload::GetHttpRequestByIdResponse>(p::GetHttpRequestByIdResponse{});
  if (!found) return error_reply(fmt::format("Failed to get HTTP request: {}", found.error().message()));
  // The request names only an id, so the workspace can be judged only once the record is loaded.
  // Nothing of a foreign record is put in the reply except the id the plugin sent.
  if (!in_scope(workspace, found->workspace_id)) return error_reply(outside_workspace("HTTP request", request.id));
  return as<p::payload::GetHttpRequestByIdResponse>(p::GetHttpRequestByIdResponse{std::move(*found)});
}

InternalEventPayload list_folders(models::QueryManager& queries, const std::optional<std::string>& workspace) {
  // The workspace is the query's only filter, so there is nothing to list without one.
  if (!workspace) return error_reply("workspace_id is required for list_folders_request");
  auto db = queries.connect();
  if (!db) return error_reply(fmt::format("Failed to list folders: {}", db.error().message()));
  auto folders = models::list_folders(*db, *workspace);
  if (!folders) return error_reply(fmt::format("Failed to list folders: {}", folders.error().message()));
  return as<p::payload::ListFoldersResponse>(p::ListFoldersResponse{std::move(*folders)});
}

InternalEventPayload list_http_requests(models::QueryManager& queries, const std::optional<std::string>& workspace,
                                        const p::ListHttpRequestsRequest& request) {
  // With a folder the listing is scoped by that folder's stored workspace; without one it is
  // scoped by the plugin's workspace. The first branch needs no separate test for an absent
  // workspace, because in_scope refuses it.
  if (request.folder_id) {
    auto db = queries.connect();
    if (!db) return error_reply(fmt::format("Failed to list HTTP requests for folder: {}", db.error().message()));
    auto folder = models::get_folder(*db, *request.folder_id);
    // A folder that does not exist ends in an error reply here, not in an empty list.
    if (!folder) {
      return error_reply(fmt::format("Failed to list HTTP requests for folder: {}", folder.error().message()));
    }
    if (!in_scope(workspace, folder->workspace_id)) return error_reply(outside_workspace("Folder", folder->id));
    auto listed = models::list_http_requests_in_folder(*db, *request.folder_id);
    if (!listed) {
      return error_reply(fmt::format("Failed to list HTTP requests for folder: {}", listed.error().message()));
    }
    return as<p::payload::ListHttpRequestsResponse>(p::ListHttpRequestsResponse{std::move(*listed)});
  }
  // Only this branch needs the workspace as a filter, so the error names the missing folder_id as
  // the other way to ask.
  if (!workspace) return error_reply("workspace_id is required for list_http_requests_request without folder_id");
  auto db = queries.connect();
  if (!db) return error_reply(fmt::format("Failed to list HTTP requests: {}", db.error().message()));
  auto listed = models::list_http_requests(*db, *workspace);
  if (!listed) return error_reply(fmt::format("Failed to list HTTP requests: {}", listed.error().message()));
  return as<p::payload::ListHttpRequestsResponse>(p::ListHttpRequestsResponse{std::move(*listed)});
}

InternalEventPayload find_http_responses(models::QueryManager& queries, const std::optional<std::string>& workspace,
                                         const p::FindHttpResponsesRequest& request) {
  auto db = queries.connect();
  if (!db) return error_reply(fmt::format("Failed to find HTTP responses: {}", db.error().message()));
  // The owning request is loaded first because its workspace decides whether its responses may be
  // listed.
  auto owner = models::get_http_request(*db, request.request_id);
  // A request that does not exist has no responses.
  if (!owner && is_not_found(owner.error())) return as<p::payload::FindHttpResponsesResponse>(p::FindHttpResponsesResponse{});
  if (!owner) return error_reply(fmt::format("Failed to find HTTP responses: {}", owner.error().message()));
  if (!in_scope(workspace, owner->workspace_id)) return error_reply(outside_workspace("HTTP request", owner->id));
  // Stays unset when the plugin gave no limit. The clamp must come before the cast: -1 cast
  // directly to 64 bits unsigned would be 18446744073709551615, while clamped first it is 0.
  std::optional<std::uint64_t> limit;
  // A negative limit asks for nothing rather than for everything.
  if (request.limit) limit = static_cast<std::uint64_t>(std::max(*request.limit, 0));
  auto listed = models::list_http_responses_of_request(*db, request.request_id, limit);
  if (!listed) return error_reply(fmt::format("Failed to find HTTP responses: {}", listed.error().message()));
  return as<p::payload::FindHttpResponsesResponse>(p::FindHttpResponsesResponse{std::move(*listed)});
}

// The workspace is handed on because this function checks nothing itself: the reader has to judge
// the response's workspace. Its error text is wrapped with the response id.
InternalEventPayload body_info(ResponseBodyReader& bodies, const std::optional<std::string>& workspace,
                               const p::GetHttpResponseBodyInfoRequest& request) {
  auto info = bodies.body_info(request.response_id, workspace);
  if (!info) return error_reply(fmt::format("Failed to read body of response {}: {}", request.response_id, info.error()));
  return as<p::payload::GetHttpResponseBodyInfoResponse>(std::move(*info));
}

// Offset and length pass through as sent; bounding them is left to the reader, so the reply may
// hold fewer bytes than requested.
InternalEventPayload read_chunk(ResponseBodyReader& bodies, const std::optional<std::string>& workspace,
                                const p::ReadHttpResponseBodyChunkRequest& request) {
  auto bytes = bodies.read_chunk(request.response_id, workspace, request.offset, request.length);
  if (!bytes) {
    return error_reply(fmt::format("Failed to read body of response {}: {}", request.response_id, bytes.error()));
  }
  return as<p::payload::ReadHttpResponseBodyChunkResponse>(p::ReadHttpResponseBodyChunkResponse::from_bytes(*bytes));
}

// ---- writes ----

// The stored record of `id`, when there is one.
template <class T>
std::expected<std::optional<T>, ModelError> stored(ClientDbReader& db, std::string_view id) {
  // An empty id marks a record that has not been stored yet, so there is nothing to look up and
  // the callers take the path for new records.
  if (id.empty()) return std::nullopt;
  return db.db().find_optional<T>("id", id);
}

// A folder a record is put into must be one of the same workspace.
std::expected<Checked<void>, ModelError> check_folder(ClientDbReader& db, const std::optional<std::string>& folder_id,
                                                      const std::optional<std::string>& workspace) {
  // A record outside any folder has no folder to check.
  if (!folder_id) return Checked<void>{};
  auto folder = stored<models::Folder>(db, *folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A missing folder and a folder of another workspace get the same refusal, so the reply does not
  // tell the plugin which of the two it met.
  if (!*folder || !in_scope(workspace, (*folder)->workspace_id)) {
    // The refusal sits in the inner result; the outer error is kept for failures of the store.
    // Callers must look at both.
    return Checked<void>(std::unexpected(outside_workspace("Folder", *folder_id)));
  }
  return Checked<void>{};
}

// The record as sent, and the stored one it replaces, must both lie in the plugin's workspace.
template <class T>
std::expected<Checked<void>, ModelError> check_write(ClientDbReader& db, const T& record,
                                                     const std::optional<std::string>& workspace,
                                                     std::string_view what) {
  // A workspace is judged by its own id, since it is the scope itself. For a plugin in workspace
  // "w1", a record with id "w2" is refused if "w2" is stored and allowed if it is not.
  if constexpr (std::is_same_v<T, models::Workspace>) {
    // A new workspace is no other workspace's record; an existing one must be the plugin's.
    auto old = stored<T>(db, record.id);
    if (!old) return std::unexpected(std::move(old.error()));
    if (*old && !in_scope(workspace, record.id)) return Checked<void>(std::unexpected(outside_workspace(what, record.id)));
    return Checked<void>{};
  } else {
    // Judges the record as sent, before any query. A record without an id appears as "(new)" in
    // the refusal.
    if (!in_scope(workspace, record.workspace_id)) {
      return Checked<void>(std::unexpected(outside_workspace(what, record.id.empty() ? "(new)" : record.id)));
    }
    auto old = stored<T>(db, record.id);
    if (!old) return std::unexpected(std::move(old.error()));
    // The sent workspace_id alone proves nothing: a record could claim "w1" while its id belongs
    // to a stored record of "w2". Without this second test the upsert would overwrite that record.
    if (*old && !in_scope(workspace, (*old)->workspace_id)) {
      return Checked<void>(std::unexpected(outside_workspace(what, record.id)));
    }
    // Chosen at compile time by whether the type has a folder_id field. Types without one must
    // offer parent_model and parent_id, or the template does not compile.
    if constexpr (requires { record.folder_id; }) {
      // A record of ours that already names its folder keeps it, found or not (a folder stored
      // later by another workspace is missing to it): the store judges that as every reader.
      if (*old && (*old)->folder_id == record.folder_id) return Checked<void>{};
      // Reached when the record is new or is being moved to a different folder, including out of
      // all folders, which check_folder allows.
      return check_folder(db, record.folder_id, workspace);
    } else {
      // A folder's own environment names its folder as parent.
      if (record.parent_model != "folder") return Checked<void>{};
      // As with folder_id above, an unchanged parent is left alone, so editing other fields does
      // not fail over a folder that was not touched.
      if (*old && (*old)->parent_id == record.parent_id) return Checked<void>{};
      return check_folder(db, record.parent_id, workspace);
    }
  }
}

// Environments go through their own upsert function and the other types through the generic one.
// Both return the record as stored, which is what the reply carries.
template <class T>
std::expected<T, ModelError> upsert_record(ClientDb& db, const T& record) {
  if constexpr (std::is_same_v<T, models::Environment>) {
    return models::upsert_environment(db, record, kPluginSource);
  } else {
    return db.upsert(record, kPluginSource);
  }
}

// The transaction's result has two layers: the outer error is a failure of the store, the inner
// one a refusal by check_write. They are told apart so that only the first gets the "Failed to
// upsert" prefix.
template <class T>
InternalEventPayload upsert_model(models::QueryManager& queries, const std::optional<std::string>& workspace,
                                  const T& record, std::string_view what) {
  auto written = queries.with_tx([&](ClientDb& db) -> std::expected<Checked<T>, ModelError> {
    // Must run before upsert_record, since it compares the sent record with the stored one that
    // the upsert would replace.
    auto allowed = check_write(db, record, workspace, what);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    // Returned as a successful outcome of the work that holds a refusal; upsert_record has not
    // been called at this point.
    if (!*allowed) return Checked<T>(std::unexpected(std::move(allowed->error())));
    auto upserted = upsert_record(db, record);
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    return Checked<T>(std::move(*upserted));
  });
  if (!written) return error_reply(fmt::format("Failed to upsert {}: {}", what, written.error().message()));
  // Safe to read only after the outer test above, because dereferencing an expected that holds an
  // error is undefined.
  if (!*written) return error_reply(std::move(written->error()));
  // The first star unwraps the transaction's result and the second the permission check, leaving
  // the stored record.
  return as<p::payload::UpsertModelResponse>(p::UpsertModelResponse{models::AnyModel(std::in_place_type<T>, std::move(**written))});
}

// The list of types is an allow list fixed at compile time: a new kind of model falls to the last
// branch and is refused until it is given a branch of its own.
InternalEventPayload upsert(models::QueryManager& queries, const std::optional<std::string>& workspace,
                            const p::UpsertModelRequest& request) {
  return std::visit(
      [&](const auto& record) -> InternalEventPayload {
        using T = std::decay_t<decltype(record)>;
        // Settings, plugin records, workspace metadata, responses (and so their body paths)
        // and every other kind stay out of a plugin's reach.
        if constexpr (std::is_same_v<T, models::Environment>) return upsert_model(queries, workspace, record, "environment");
        else if constexpr (std::is_same_v<T, models::Folder>) return upsert_model(queries, workspace, record, "folder");
        else if constexpr (std::is_same_v<T, models::GrpcRequest>) return upsert_model(queries, workspace, record, "gRPC request");
        else if constexpr (std::is_same_v<T, models::HttpRequest>) return upsert_model(queries, workspace, record, "HTTP request");
        else if constexpr (std::is_same_v<T, models::WebsocketRequest>) return upsert_model(queries, workspace, record, "WebSocket request");
        else if constexpr (std::is_same_v<T, models::Workspace>) return upsert_model(queries, workspace, record, "workspace");
        else return error_reply("Upsert not supported for this model type");
      },
      request.model);
}

// T fixes which table the id is looked up in, and remove does the deletion, so the two must be for
// the same kind of record. Results are layered as in upsert_model.
template <class T, class Delete>
InternalEventPayload delete_model(models::QueryManager& queries, const std::optional<std::string>& workspace,
                                  std::string_view id, std::string_view what, Delete remove) {
  auto removed = queries.with_tx([&](ClientDb& db) -> std::expected<Checked<T>, ModelError> {
    // Unlike the optional lookup used for upserts, a missing record is an error here, so deleting
    // an unknown id gives a "Failed to delete" reply.
    auto record = db.db().find_one<T>("id", id);
    if (!record) return std::unexpected(std::move(record.error()));
    // The delete request carries no workspace, so the stored record is the only thing to judge,
    // and that has to happen before remove runs.
    if (!in_scope(workspace, record->workspace_id)) return Checked<T>(std::unexpected(outside_workspace(what, id)));
    auto deleted = remove(db, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // The reply holds the record that remove returned, not the copy loaded for the check.
    return Checked<T>(std::move(*deleted));
  });
  if (!removed) return error_reply(fmt::format("Failed to delete {}: {}", what, removed.error().message()));
  if (!*removed) return error_reply(std::move(removed->error()));
  return as<p::payload::DeleteModelResponse>(p::DeleteModelResponse{models::AnyModel(std::in_place_type<T>, std::move(**removed))});
}

InternalEventPayload delete_by_kind(models::QueryManager& queries, const std::optional<std::string>& workspace,
                                    const p::DeleteModelRequest& request) {
  const std::string_view id = request.id;
  // Adapts a delete function that takes a source to the two arguments delete_model calls it with,
  // and fixes the source to the plugin's.
  auto by = [](auto fn) {
    return [fn](ClientDb& db, std::string_view record_id) { return fn(db, record_id, kPluginSource); };
  };
  // The kind arrives as text and must match exactly; "Folder" with a capital falls through to the
  // refusal at the end.
  if (request.model == "folder") {
    return delete_model<models::Folder>(queries, workspace, id, "folder", by(models::delete_folder_by_id));
  }
  if (request.model == "environment") {
    return delete_model<models::Environment>(queries, workspace, id, "environment", by(models::delete_environment_by_id));
  }
  if (request.model == "http_request") {
    return delete_model<models::HttpRequest>(queries, workspace, id, "HTTP request", by(models::delete_http_request_by_id));
  }
  if (request.model == "grpc_request") {
    return delete_model<models::GrpcRequest>(queries, workspace, id, "gRPC request", by(models::delete_grpc_request_by_id));
  }
  if (request.model == "websocket_request") {
    return delete_model<models::WebsocketRequest>(queries, workspace, id, "WebSocket request",
                                                  by(models::delete_websocket_request_by_id));
  }
  return error_reply("Delete not supported for this model type");
}

}  // namespace

// One wording for every workspace refusal, used by the stored body reader too. For "Folder" and
// "f1" it gives "Folder f1 is not in the workspace of the plugin's context".
std::string outside_workspace(std::string_view what, std::string_view id) {
  return fmt::format("{} {} is not in the workspace of the plugin's context", what, id);
}

// Has three outcomes: an error when a lookup fails, a text when a named record lies outside the
// workspace, and an empty optional when there is nothing to refuse. Callers must not take an empty
// optional for a failure.
std::expected<std::optional<std::string>, ModelError> named_records_refusal(ClientDbReader& db,
                                                                          std::string_view workspace_id,
                                                                          std::string_view what,
                                                                          std::string_view request_id,
                                                                          const std::optional<std::string>& folder_id) {
  // An empty id names no stored request, so only the folder chain is checked.
  if (!request_id.empty()) {
    auto request = models::get_any_request(db, request_id);
    // A request id that is not stored is let through, since it belongs to no other workspace; any
    // other lookup failure stops the check.
    if (!request && !is_not_found(request.error())) return std::unexpected(std::move(request.error()));
    // The request may be of several kinds, so the visitor reads workspace_id from whichever one
    // was found.
    if (request && std::visit([](const auto& r) { return r.workspace_id; }, *request) != workspace_id) {
      return outside_workspace(what, request_id);
    }
  }
  // Remembers the folders already visited, so a chain that loops back cannot keep the walk going
  // forever.
  std::set<std::string, std::less<>> seen;
  // Climbs from the given folder through its parents. For f3 inside f2 inside f1 it makes three
  // lookups and stops when f1 names no parent. Checking only f3 would miss a parent that lies in
  // another workspace.
  for (std::optional<std::string> next = folder_id; next && !next->empty();) {
    // A cycle ends here; the walk that renders fails on it on its own.
    if (!seen.insert(*next).second) break;
    auto folder = stored<models::Folder>(db, *next);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A missing folder is refused here, whereas a missing request above is not.
    if (!*folder || (*folder)->workspace_id != workspace_id) return outside_workspace("Folder", *next);
    // Copies the parent's id out, because the folder record is gone when this pass of the loop
    // ends.
    next = (*folder)->folder_id;
  }
  return std::nullopt;
}

// Answers the shared kinds itself and hands the rest back: a host request for the caller to serve,
// or Ignored when the payload is no request. Key values are scoped by plugin name, the other kinds
// by workspace.
SharedOutcome handle_shared_request(models::QueryManager& queries, ResponseBodyReader& bodies,
                                    const p::InternalEventPayload& payload, std::string_view plugin_name,
                                    const std::optional<std::string>& workspace_id) {
  // The routed value holds pointers into payload, not copies of the bodies.
  RoutedRequest routed = route_request(payload);
  // The pointer travels on to the caller, so the payload must stay alive until the host request
  // has been served.
  if (auto* host = std::get_if<HostRequest>(&routed)) return std::move(*host);
  auto* shared = std::get_if<SharedRequest>(&routed);
  if (!shared) return Ignored{};
  const auto& ws = workspace_id;
  auto answer = [&](const auto* request) -> InternalEventPayload {
    using R = std::decay_t<decltype(*request)>;
    // The last branch takes what is left, the delete request. A new alternative in SharedRequest
    // without a branch here would reach delete_by_kind, which accepts only that type, so the
    // omission shows up as a compile error.
    if constexpr (std::is_same_v<R, p::GetKeyValueRequest>) return get_key_value(queries, plugin_name, *request);
    else if constexpr (std::is_same_v<R, p::SetKeyValueRequest>) return set_key_value(queries, plugin_name, *request);
    else if constexpr (std::is_same_v<R, p::DeleteKeyValueRequest>) return delete_key_value(queries, plugin_name, *request);
    else if constexpr (std::is_same_v<R, p::GetHttpRequestByIdRequest>) return get_http_request(queries, ws, *request);
    else if constexpr (std::is_same_v<R, p::ListFoldersRequest>) return list_folders(queries, ws);
    else if constexpr (std::is_same_v<R, p::ListHttpRequestsRequest>) return list_http_requests(queries, ws, *request);
    else if constexpr (std::is_same_v<R, p::FindHttpResponsesRequest>) return find_http_responses(queries, ws, *request);
    else if constexpr (std::is_same_v<R, p::GetHttpResponseBodyInfoRequest>) return body_info(bodies, ws, *request);
    else if constexpr (std::is_same_v<R, p::ReadHttpResponseBodyChunkRequest>) return read_chunk(bodies, ws, *request);
    else if constexpr (std::is_same_v<R, p::UpsertModelRequest>) return upsert(queries, ws, *request);
    else return delete_by_kind(queries, ws, *request);
  };
  return std::visit(answer, *shared);
}

}  // namespace quib::plugin_events
