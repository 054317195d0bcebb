// The plugin library's loggers. They write to the sinks of the default logger, which start-up
// configures: "quib_plugins::events" (the protocol's records), "quib_plugins::manager",
// "quib_plugins::nodejs" (the runtime process and its output), "quib_plugins::server_ws",
// "quib_plugins::api" (the plugin registry) and "quib_plugins::install".
#pragma once

#include <spdlog/logger.h>

namespace quib::plugins {

spdlog::logger& events_log();
spdlog::logger& manager_log();
spdlog::logger& nodejs_log();
spdlog::logger& server_ws_log();
spdlog::logger& api_log();
spdlog::logger& install_log();

}  // namespace quib::plugins
