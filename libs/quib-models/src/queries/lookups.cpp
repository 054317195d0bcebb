// The plain lookups of the record store: one record by id, or a workspace's (connection's,
// response's) records in the kind's fixed order. Each is one generic table operation; the few
// with a decision of their own (any request, settings, the default cookie jar) say it here.
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/get_or_create.hpp"

#include <utility>
#include <variant>

#include "columns.hpp"

namespace quib::models {
namespace {

// The column that each by-id lookup below filters on, taken from RecordKind so the name is kept in
// one place.
constexpr std::string_view kId = RecordKind::id_column;

// Lifts a lookup's result of one concrete request kind into AnyRequest. The error is moved over
// unchanged, and in_place_type picks the alternative by type instead of leaving it to conversion,
// so T must be one of AnyRequest's alternatives.
template <class T>
std::expected<AnyRequest, ModelError> as_any(std::expected<T, ModelError> found) {
  if (!found) return std::unexpected(std::move(found.error()));
  return AnyRequest(std::in_place_type<T>, std::move(*found));
}

}  // namespace

// An id without a row is an error here, as in the other find_one lookups. Where absence is an
// ordinary answer, the lookups further down use find_optional instead.
std::expected<Workspace, ModelError> get_workspace(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<Workspace>(kId, id);
}

// Workspaces have no parent to filter by, so this reads the whole table.
std::expected<std::vector<Workspace>, ModelError> list_workspaces(ClientDbReader& db) {
  return db.db().find_all<Workspace>();
}

std::expected<Folder, ModelError> get_folder(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<Folder>(kId, id);
}

// Filters on the workspace column alone and does not check that the workspace itself exists. The
// other lists by workspace work the same way.
std::expected<std::vector<Folder>, ModelError> list_folders(ClientDbReader& db,
                                                            std::string_view workspace_id) {
  return db.db().find_many<Folder>(kWorkspaceId, workspace_id);
}

std::expected<HttpRequest, ModelError> get_http_request(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<HttpRequest>(kId, id);
}

std::expected<std::vector<HttpRequest>, ModelError> list_http_requests(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<HttpRequest>(kWorkspaceId, workspace_id);
}

std::expected<GrpcRequest, ModelError> get_grpc_request(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<GrpcRequest>(kId, id);
}

std::expected<std::vector<GrpcRequest>, ModelError> list_grpc_requests(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<GrpcRequest>(kWorkspaceId, workspace_id);
}

std::expected<WebsocketRequest, ModelError> get_websocket_request(ClientDbReader& db,
                                                                  std::string_view id) {
  return db.db().find_one<WebsocketRequest>(kId, id);
}

std::expected<std::vector<WebsocketRequest>, ModelError> list_websocket_requests(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<WebsocketRequest>(kWorkspaceId, workspace_id);
}

// Tries HTTP, then gRPC, then WebSocket, and stops at the first table that gives a record. A
// WebSocket request's id therefore costs three lookups, and the two errors met on the way are
// dropped.
std::expected<AnyRequest, ModelError> get_any_request(ClientDbReader& db, std::string_view id) {
  // The id does not say its kind, so every failure (not only a missing row) moves on to the
  // next table.
  if (auto http = as_any(get_http_request(db, id))) return http;
  if (auto grpc = as_any(get_grpc_request(db, id))) return grpc;
  // The last table's answer is returned whether it succeeded or not, so when all three lookups
  // fail the caller sees only the WebSocket lookup's error.
  return as_any(get_websocket_request(db, id));
}

std::expected<HttpResponse, ModelError> get_http_response(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<HttpResponse>(kId, id);
}

// The limit is handed to find_many with the filter; nothing is trimmed here after the read.
std::expected<std::vector<HttpResponse>, ModelError> list_http_responses(
    ClientDbReader& db, std::string_view workspace_id, std::optional<std::uint64_t> limit) {
  return db.db().find_many<HttpResponse>(kWorkspaceId, workspace_id, limit);
}

// Reads the same table as list_http_responses but filters on the owning request, so the limit
// applies to that request's responses alone.
std::expected<std::vector<HttpResponse>, ModelError> list_http_responses_of_request(
    ClientDbReader& db, std::string_view request_id, std::optional<std::uint64_t> limit) {
  return db.db().find_many<HttpResponse>("request_id", request_id, limit);
}

// Events are reached through their response, not through a workspace; the gRPC and WebSocket
// events below hang on their connection in the same way.
std::expected<std::vector<HttpResponseEvent>, ModelError> list_http_response_events(
    ClientDbReader& db, std::string_view response_id) {
  return db.db().find_many<HttpResponseEvent>("response_id", response_id);
}

std::expected<GrpcConnection, ModelError> get_grpc_connection(ClientDbReader& db,
                                                              std::string_view id) {
  return db.db().find_one<GrpcConnection>(kId, id);
}

std::expected<std::vector<GrpcConnection>, ModelError> list_grpc_connections(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<GrpcConnection>(kWorkspaceId, workspace_id);
}

std::expected<std::vector<GrpcEvent>, ModelError> list_grpc_events(ClientDbReader& db,
                                                                   std::string_view connection_id) {
  return db.db().find_many<GrpcEvent>("connection_id", connection_id);
}

std::expected<WebsocketConnection, ModelError> get_websocket_connection(ClientDbReader& db,
                                                                        std::string_view id) {
  return db.db().find_one<WebsocketConnection>(kId, id);
}

std::expected<std::vector<WebsocketConnection>, ModelError> list_websocket_connections(
    ClientDbReader& db, std::string_view workspace_id) {
  return db.db().find_many<WebsocketConnection>(kWorkspaceId, workspace_id);
}

std::expected<std::vector<WebsocketEvent>, ModelError> list_websocket_events(
    ClientDbReader& db, std::string_view connection_id) {
  return db.db().find_many<WebsocketEvent>("connection_id", connection_id);
}

std::expected<CookieJar, ModelError> get_cookie_jar(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<CookieJar>(kId, id);
}

std::expected<std::vector<CookieJar>, ModelError> list_cookie_jars(ClientDbReader& db,
                                                                   std::string_view workspace_id) {
  return db.db().find_many<CookieJar>(kWorkspaceId, workspace_id);
}

// The caller has two layers to check: the outer expected tells whether the read worked, the inner
// optional whether this request has a stored introspection. An empty optional is not a failure.
std::expected<std::optional<GraphQlIntrospection>, ModelError> get_graphql_introspection(
    ClientDbReader& db, std::string_view request_id) {
  return db.db().find_optional<GraphQlIntrospection>("request_id", request_id);
}

std::expected<Plugin, ModelError> get_plugin(ClientDbReader& db, std::string_view id) {
  return db.db().find_one<Plugin>(kId, id);
}

// The directory is passed on exactly as given, with no path normalisation here, so callers must
// use the same spelling that was stored. No match gives an empty optional.
std::expected<std::optional<Plugin>, ModelError> get_plugin_by_directory(
    ClientDbReader& db, std::string_view directory) {
  return db.db().find_optional<Plugin>("directory", directory);
}

std::expected<std::vector<Plugin>, ModelError> list_plugins(ClientDbReader& db) {
  return db.db().find_all<Plugin>();
}

// Reads the single settings row, whose id is "default", and never writes, so a plain reader is
// enough. When there is no readable record the caller gets the defaults and is not told whether
// the row was missing or damaged; get_or_create_settings makes that distinction.
std::expected<Settings, ModelError> get_settings(ClientDbReader& db) {
  auto found = db.db().find_readable<Settings>(kId, "default");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->record) return default_settings();
  return std::move(*found->record);
}

// Three outcomes follow a successful read: a readable row is returned, a damaged one gives the
// defaults without a write, and a missing one is created from the defaults. `damage` may be null;
// it is assigned only in the damaged case and otherwise left untouched, so a caller that reuses
// the variable must clear it first.
std::expected<Settings, ModelError> get_or_create_settings(ClientDb& db, const UpdateSource& source,
                                                          std::optional<ModelError>* damage) {
  auto found = db.db().find_readable<Settings>(kId, "default");
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->record) return std::move(*found->record);
  // This has to come before the upsert: without it a damaged row would be taken for a missing one,
  // and the defaults would be written over what the user had stored.
  if (found->damage) {
    // Left as it is: the user's next change of a setting replaces it.
    if (damage) *damage = std::move(found->damage);
    return default_settings();
  }
  // The only path that writes, and so the only one that uses `source`.
  return db.upsert(default_settings(), source);
}

// Makes sure the workspace has at least one cookie jar. It returns no list despite its name, so a
// caller that wants the jars must call list_cookie_jars afterwards.
std::expected<void, ModelError> list_cookie_jars_or_create(ClientDb& db,
                                                           std::string_view workspace_id) {
  auto jars = list_cookie_jars(db, workspace_id);
  if (!jars) return std::unexpected(std::move(jars.error()));
  // One jar of any name is enough: a workspace whose only jar is called "Work" gets no "Default"
  // beside it.
  if (!jars->empty()) return {};
  CookieJar jar;
  jar.workspace_id = workspace_id;
  jar.name = "Default";
  // The function takes no source from its caller, so the new jar is written as a background
  // change.
  auto stored = db.upsert(jar, UpdateSource(UpdateSourceBackground{}));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace quib::models
