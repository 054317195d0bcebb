// The models library's logger (target "quib_models"). It writes to the sinks of the default
// logger, which start-up configures.
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace quib::models {

spdlog::logger& log();

// The logger of one query module, target "quib_models::queries::<module>"; made on first use
// and kept, so a test can add a sink to it.
spdlog::logger& query_log(std::string_view module);

}  // namespace quib::models
