// The logger of the plugin protocol's records (target "quib_plugins::events"). It writes to the
// sinks of the default logger, which start-up configures.
#pragma once

#include <spdlog/logger.h>

namespace quib::plugins {

spdlog::logger& events_log();

}  // namespace quib::plugins
