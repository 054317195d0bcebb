// The models library's logger (target "quib_models"). It writes to the sinks of the default
// logger, which start-up configures.
#pragma once

#include <spdlog/logger.h>

namespace quib::models {

spdlog::logger& log();

}  // namespace quib::models
