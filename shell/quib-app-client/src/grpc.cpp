// The gRPC requests as the commands take them: inherited authentication and metadata, and the
// metadata a call or reflection carries, with the headers of its authentication scheme.
#include "quib/app_client/grpc.hpp"

#include <spdlog/spdlog.h>

#include "quib/app_client/grpc_auth.hpp"
#include "quib/app_client/plugins_ext.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::app_client {
namespace {

// The plugin manager's line for a disabled scheme, which asks no plugin.
spdlog::logger& disabled_auth_log() {
  static const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()->clone("quib_plugins::manager");
  return *logger;
}

AppError plugin_error(std::string text) {
  return AppError::wrapped(AppErrorKind::PluginError, text, "PluginErr(" + codec::to_debug(text) + ")");
}

bool disabled(const models::AuthenticationMap& authentication) {
  auto found = authentication.find("disabled");
  return found != authentication.end() && found->second.is_boolean() && found->second.get<bool>();
}

}  // namespace

GrpcAuthenticator no_plugin_authenticator() {
  return [](GrpcAuthCall call) -> boost::asio::awaitable<std::expected<std::vector<plugins::HttpHeader>, std::string>> {
    co_return std::unexpected("Auth plugin not found: " + call.scheme);
  };
}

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
  const auto& scheme = rendered.authentication_type;
  if (!scheme || *scheme == "none") co_return metadata;

  auto values = codec::from_json_value<plugins::ValuesMap>(codec::Json(rendered.authentication));
  if (!values) co_return std::unexpected(AppError::json(values.error()));
  if (disabled(rendered.authentication)) {
    disabled_auth_log().info("Not applying disabled auth {}", *scheme);
    co_return metadata;
  }

  GrpcAuthCall call{plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window)),
                    std::move(auth_context_id), *scheme, std::move(*values), "POST", rendered.url, {}};
  for (const auto& [name, value] : metadata) call.headers.push_back(plugins::HttpHeader{name, value});
  auto applying = app.state<GrpcAuthentication>().apply(std::move(call));
  auto headers = co_await std::move(applying);
  if (!headers) co_return std::unexpected(plugin_error(std::move(headers.error())));
  for (auto& header : *headers) metadata.insert_or_assign(std::move(header.name), std::move(header.value));
  co_return metadata;
}

}  // namespace quib::app_client
