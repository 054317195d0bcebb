// The application's side of the permission model: it hands the context's authority to the shell
// and starts the asset route; the enforcement itself is the shell's.
#include "quib/app_client/permissions.hpp"

#include "quib/shell/ipc.hpp"
#include "quib/shell/permissions.hpp"

namespace quib::app_client {

std::expected<void, std::string> enforce_permissions(shell::App& app, const AppContext& context) {
  auto enforced = shell::use_permissions(app, context.permissions);
  if (!enforced) return std::unexpected(enforced.error().text);
  return {};
}

permissions::AddonScope asset_scope(const AppConfig& config) {
  permissions::AddonScope scope;
  for (const auto& pattern : config.asset_scope_allow) scope.allowed.push_back(permissions::ScopeEntry::path(pattern));
  return scope;
}

std::expected<std::unique_ptr<shell::AssetServer>, std::string> start_asset_route(shell::App& app,
                                                                                 const AppConfig& config) {
  auto server = shell::AssetServer::start(app, asset_scope(config), shell::random_token());
  if (!server) return std::unexpected(server.error().text);
  return std::move(*server);
}

}  // namespace quib::app_client
