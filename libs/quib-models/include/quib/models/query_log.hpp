// The loggers of the query modules, one per module under the target
// "quib_models::queries::<module>" ("key_values", ...). They write to the default logger's sinks.
#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace quib::models {

// The same logger for the same module every time; safe from any thread.
spdlog::logger& query_log(std::string_view module);

}  // namespace quib::models
