// The HTTP layer's loggers, one per target ("quib_http::types", "quib_http::sender", ...).
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace quib::http {

// Made on first use from the default logger's sinks and kept, so a test can add a sink.
spdlog::logger& log(std::string_view target);

}  // namespace quib::http
