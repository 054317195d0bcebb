// The plain lookups of the record store: one record by id, or a workspace's (connection's,
// response's) records in the kind's fixed order. Each is one generic table operation; the few
// with a decision of their own (any request, settings, the default cookie jar) say it here.
#include <utility>
#include <variant>

#include "quib/models/client_db.hpp"
#include "columns.hpp"

namespace quib::models {
namespace {

constexpr std::string_view kId = RecordKind::id_column;

template <class T>
std::expected<AnyRequest, ModelError> as_any(std::expected<T, ModelError> found) {
  if (!found) return std::unexpected(std::move(found.error()));
  return AnyRequest(std::in_place_type<T>, std::move(*found));
}

}  // namespace

std::expected<Workspace, ModelError> ClientDbReader::get_workspace(std::string_view id) {
  return db().find_one<Workspace>(kId, id);
}

std::expected<std::vector<Workspace>, ModelError> ClientDbReader::list_workspaces() {
  return db().find_all<Workspace>();
}

std::expected<Folder, ModelError> ClientDbReader::get_folder(std::string_view id) {
  return db().find_one<Folder>(kId, id);
}

std::expected<std::vector<Folder>, ModelError> ClientDbReader::list_folders(
    std::string_view workspace_id) {
  return db().find_many<Folder>(kWorkspaceId, workspace_id);
}

std::expected<HttpRequest, ModelError> ClientDbReader::get_http_request(std::string_view id) {
  return db().find_one<HttpRequest>(kId, id);
}

std::expected<std::vector<HttpRequest>, ModelError> ClientDbReader::list_http_requests(
    std::string_view workspace_id) {
  return db().find_many<HttpRequest>(kWorkspaceId, workspace_id);
}

std::expected<GrpcRequest, ModelError> ClientDbReader::get_grpc_request(std::string_view id) {
  return db().find_one<GrpcRequest>(kId, id);
}

std::expected<std::vector<GrpcRequest>, ModelError> ClientDbReader::list_grpc_requests(
    std::string_view workspace_id) {
  return db().find_many<GrpcRequest>(kWorkspaceId, workspace_id);
}

std::expected<WebsocketRequest, ModelError> ClientDbReader::get_websocket_request(
    std::string_view id) {
  return db().find_one<WebsocketRequest>(kId, id);
}

std::expected<std::vector<WebsocketRequest>, ModelError> ClientDbReader::list_websocket_requests(
    std::string_view workspace_id) {
  return db().find_many<WebsocketRequest>(kWorkspaceId, workspace_id);
}

std::expected<AnyRequest, ModelError> ClientDbReader::get_any_request(std::string_view id) {
  // The id does not say its kind, so every failure (not only a missing row) moves on to the
  // next table.
  if (auto http = as_any(get_http_request(id))) return http;
  if (auto grpc = as_any(get_grpc_request(id))) return grpc;
  return as_any(get_websocket_request(id));
}

std::expected<HttpResponse, ModelError> ClientDbReader::get_http_response(std::string_view id) {
  return db().find_one<HttpResponse>(kId, id);
}

std::expected<std::vector<HttpResponse>, ModelError> ClientDbReader::list_http_responses(
    std::string_view workspace_id, std::optional<std::uint64_t> limit) {
  return db().find_many<HttpResponse>(kWorkspaceId, workspace_id, limit);
}

std::expected<std::vector<HttpResponse>, ModelError>
ClientDbReader::list_http_responses_of_request(std::string_view request_id,
                                               std::optional<std::uint64_t> limit) {
  return db().find_many<HttpResponse>("request_id", request_id, limit);
}

std::expected<std::vector<HttpResponseEvent>, ModelError>
ClientDbReader::list_http_response_events(std::string_view response_id) {
  return db().find_many<HttpResponseEvent>("response_id", response_id);
}

std::expected<GrpcConnection, ModelError> ClientDbReader::get_grpc_connection(
    std::string_view id) {
  return db().find_one<GrpcConnection>(kId, id);
}

std::expected<std::vector<GrpcConnection>, ModelError> ClientDbReader::list_grpc_connections(
    std::string_view workspace_id) {
  return db().find_many<GrpcConnection>(kWorkspaceId, workspace_id);
}

std::expected<std::vector<GrpcEvent>, ModelError> ClientDbReader::list_grpc_events(
    std::string_view connection_id) {
  return db().find_many<GrpcEvent>("connection_id", connection_id);
}

std::expected<WebsocketConnection, ModelError> ClientDbReader::get_websocket_connection(
    std::string_view id) {
  return db().find_one<WebsocketConnection>(kId, id);
}

std::expected<std::vector<WebsocketConnection>, ModelError>
ClientDbReader::list_websocket_connections(std::string_view workspace_id) {
  return db().find_many<WebsocketConnection>(kWorkspaceId, workspace_id);
}

std::expected<std::vector<WebsocketEvent>, ModelError> ClientDbReader::list_websocket_events(
    std::string_view connection_id) {
  return db().find_many<WebsocketEvent>("connection_id", connection_id);
}

std::expected<CookieJar, ModelError> ClientDbReader::get_cookie_jar(std::string_view id) {
  return db().find_one<CookieJar>(kId, id);
}

std::expected<std::vector<CookieJar>, ModelError> ClientDbReader::list_cookie_jars(
    std::string_view workspace_id) {
  return db().find_many<CookieJar>(kWorkspaceId, workspace_id);
}

std::expected<std::optional<GraphQlIntrospection>, ModelError>
ClientDbReader::get_graphql_introspection(std::string_view request_id) {
  return db().find_optional<GraphQlIntrospection>("request_id", request_id);
}

std::expected<Plugin, ModelError> ClientDbReader::get_plugin(std::string_view id) {
  return db().find_one<Plugin>(kId, id);
}

std::expected<std::optional<Plugin>, ModelError> ClientDbReader::get_plugin_by_directory(
    std::string_view directory) {
  return db().find_optional<Plugin>("directory", directory);
}

std::expected<std::vector<Plugin>, ModelError> ClientDbReader::list_plugins() {
  return db().find_all<Plugin>();
}

std::expected<Settings, ModelError> ClientDbReader::get_settings() {
  auto found = db().find_optional<Settings>(kId, "default");
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return default_settings();
  return std::move(**found);
}

std::expected<void, ModelError> ClientDb::list_cookie_jars_or_create(
    std::string_view workspace_id) {
  auto jars = list_cookie_jars(workspace_id);
  if (!jars) return std::unexpected(std::move(jars.error()));
  if (!jars->empty()) return {};
  CookieJar jar;
  jar.workspace_id = workspace_id;
  jar.name = "Default";
  auto stored = upsert(jar, UpdateSource(UpdateSourceBackground{}));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace quib::models
