// The directory-sync library's loggers, target "quib_sync::<module>" ("sync", "models",
// "watch"): clones of the default logger, made on first use and kept, so a test can add a sink.
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace quib::sync {

spdlog::logger& sync_log(std::string_view module);

}  // namespace quib::sync
