// Putting the built-in permission model in force: the shell's grant checks and add-on scopes
// from the context, and the asset route over the configuration's asset scope.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "quib/app_client/config.hpp"
#include "quib/shell/app.hpp"
#include "quib/shell/assets.hpp"

namespace quib::app_client {

// Before the application is built: from then on the front end calls exactly the granted add-on
// commands.
[[nodiscard]] std::expected<void, std::string> enforce_permissions(shell::App& app, const AppContext& context);

// The asset scope of the configuration as the shell's scope record.
permissions::AddonScope asset_scope(const AppConfig& config);

// The asset route on a free port of 127.0.0.1, with a token of its own.
[[nodiscard]] std::expected<std::unique_ptr<shell::AssetServer>, std::string> start_asset_route(
    shell::App& app, const AppConfig& config);

}  // namespace quib::app_client
