// The gRPC requests as the commands take them: inherited authentication and metadata, what a
// command reads before it renders, and the metadata a call or reflection carries, with the
// headers its authentication scheme's plugin adds.
#include "quib/app_client/grpc.hpp"

#include "quib/app_client/plugins_addon.hpp"
#include "service_work.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugin_host/authentication.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::app_client {
namespace {

// The application's words for a failed authentication step.
AppError auth_failure(const plugin_events::AuthError& error) {
  if (error.kind == plugin_events::AuthError::Kind::Values) {
    return AppError::wrapped(AppErrorKind::JsonError, error.text, error.debug);
  }
  return AppError::wrapped(AppErrorKind::PluginError, error.text, error.debug);
}

}  // namespace

std::expected<InheritedGrpcRequest, models::ModelError> resolve_inherited_grpc_request(
    models::ClientDbReader& db, const models::GrpcRequest& request) {
  auto auth = models::resolve_auth_for_grpc_request(db, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto metadata = models::resolve_headers_for_grpc_request(db, request);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  InheritedGrpcRequest out{request, std::move(auth->source_id)};
  out.request.authentication_type = std::move(auth->authentication_type);
  out.request.authentication = std::move(auth->authentication);
  out.request.metadata = std::move(*metadata);
  return out;
}

std::expected<GrpcRequestInputs, AppError> load_grpc_request_inputs(const shell::App& app,
                                                                    const std::string& request_id,
                                                                    const std::optional<std::string>& environment_id) {
  auto db = query_manager_db(app);
  // The pool's sentence alone, as the front end has always been told.
  if (!db) return std::unexpected(AppError::generic(db.error().payload()));
  auto stored = models::get_grpc_request(*db, request_id);
  if (!stored) return std::unexpected(AppError(stored.error()));
  auto inherited = resolve_inherited_grpc_request(*db, *stored);
  if (!inherited) return std::unexpected(AppError(inherited.error()));
  auto chain = models::resolve_environments(*db, stored->workspace_id, view(stored->folder_id), view(environment_id));
  if (!chain) return std::unexpected(AppError(chain.error()));
  auto settings = models::resolve_settings_for_grpc_request(*db, *stored);
  if (!settings) return std::unexpected(AppError(settings.error()));
  auto stored_settings = models::get_settings(*db);
  if (!stored_settings) return std::unexpected(AppError(stored_settings.error()));
  return GrpcRequestInputs{std::move(*inherited), std::move(*chain), settings->validate_certificates.value,
                           settings->request_message_size.value, std::move(stored_settings->client_certificates)};
}

boost::asio::awaitable<std::expected<grpc::MetadataMap, AppError>> authentication_metadata(
    shell::Window window, models::GrpcRequest rendered, std::string auth_context_id) {
  shell::App app = window.app();
  // Every call waits for the runtime, whether or not its scheme needs a plugin.
  auto waiting = plugins_ext::plugin_manager(app);
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(AppError::wrapped(AppErrorKind::PluginError, manager.error().message(),
                                                            manager.error().debug()));

  grpc::MetadataMap metadata;
  for (const auto& row : rendered.metadata) {
    if (!row.enabled || (row.name.empty() && row.value.empty())) continue;
    metadata.insert_or_assign(row.name, row.value);
  }
  if (!rendered.authentication_type || *rendered.authentication_type == "none") co_return metadata;

  // The plugin sees a request image: "POST", the URL as rendered, the rows as headers, no body.
  plugin_events::AuthInput input{
      plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window)),
      std::move(auth_context_id),
      rendered.authentication_type,
      std::move(rendered.authentication),
      "POST",
      std::move(rendered.url),
      {metadata.begin(), metadata.end()},
      std::nullopt};
  auto source = [app]() { return plugins_ext::plugin_manager(app); };
  auto applying = plugin_events::authenticate(std::move(source), std::move(input));
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(auth_failure(applied.error()));
  // A header of the same name replaces a row; one that differs in letter case stays beside it.
  for (auto& [name, value] : applied->headers) metadata.insert_or_assign(std::move(name), std::move(value));
  co_return metadata;
}

}  // namespace quib::app_client
