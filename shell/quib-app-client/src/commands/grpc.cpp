// The gRPC commands: the reflection command, which rebuilds a request's descriptor pool (from
// its .proto files or by asking the server) and lists its services. Reads and the pool's build
// run on the blocking pool; rendering and the authentication metadata on the command's task.
#include <filesystem>

#include "command_body.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/app_client/url_scheme.hpp"
#include "quib/commands/requests_grpc_ws.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/templates/render_request.hpp"
#include "quib/tls/tls.hpp"
#include "template_callback.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdGrpcReflectReq;

// What the command reads before it renders.
struct ReflectInputs {
  InheritedGrpcRequest inherited;
  std::vector<models::Environment> chain;
  bool validate_certificates = true;
  std::int32_t message_size = 0;
  std::vector<models::ClientCertificate> client_certificates;
};

Result<ReflectInputs> read_inputs(const shell::Window& window, const CmdGrpcReflectReq& request) {
  return read_db(window.app(), [&](models::ClientDbReader& db) -> std::expected<ReflectInputs, models::ModelError> {
    auto stored = models::get_grpc_request(db, request.request_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto inherited = resolve_inherited_grpc_request(db, *stored);
    if (!inherited) return std::unexpected(std::move(inherited.error()));
    const std::optional<std::string_view> environment_id =
        request.environment_id ? std::optional<std::string_view>(*request.environment_id) : std::nullopt;
    const std::optional<std::string_view> folder_id =
        stored->folder_id ? std::optional<std::string_view>(*stored->folder_id) : std::nullopt;
    auto chain = models::resolve_environments(db, stored->workspace_id, folder_id, environment_id);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto settings = models::resolve_settings_for_grpc_request(db, *stored);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto stored_settings = models::get_settings(db);
    if (!stored_settings) return std::unexpected(std::move(stored_settings.error()));
    return ReflectInputs{std::move(*inherited), std::move(*chain), settings->validate_certificates.value,
                         settings->request_message_size.value, std::move(stored_settings->client_certificates)};
  });
}

AppError grpc_failure(const grpc::Error& error) { return AppError::generic(error.message()); }

Future cmd_grpc_reflect(shell::Window window, CmdGrpcReflectReq request) {
  auto inputs = co_await on_pool(window, [&] { return read_inputs(window, request); });
  if (!inputs) co_return std::unexpected(inputs.error().message());

  auto callback = co_await template_callback(window, plugins::RenderPurpose::Send);
  if (!callback) co_return std::unexpected(callback.error().message());
  auto rendering = templates::render_grpc_request(inputs->inherited.request, std::move(inputs->chain), **callback,
                                                  templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) {
    co_return std::unexpected(
        AppError::wrapped(AppErrorKind::TemplateError, rendered.error().message(), rendered.error().message()).message());
  }

  auto gathering = authentication_metadata(window, *rendered, inputs->inherited.auth_context_id);
  auto metadata = co_await std::move(gathering);
  if (!metadata) co_return std::unexpected(metadata.error().message());

  grpc::PoolRequest pool_request;
  pool_request.request_id = rendered->id;
  pool_request.uri = url_with_default_scheme(rendered->url);
  // The certificate is chosen for the URL as typed.
  pool_request.client_certificate = tls::find_client_certificate(rendered->url, inputs->client_certificates);
  for (const auto& file : request.proto_files) pool_request.proto_files.emplace_back(file);
  pool_request.metadata = std::move(*metadata);
  pool_request.message_size = inputs->message_size;
  pool_request.validate_certificates = inputs->validate_certificates;

  auto text = co_await on_pool(window, [&]() -> Result<std::string> {
    auto services = grpc_handle_state(window.app()).services(pool_request);
    if (!services) return std::unexpected(grpc_failure(services.error()));
    return codec::to_json_text(*services);
  });
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}

}  // namespace

void register_grpc_commands(Router& router) {
  router.add<CmdGrpcReflectReq>("cmd_grpc_reflect", cmd_grpc_reflect);
}

}  // namespace quib::app_client::app_commands
