// Loggers by target. Every library logs under targets of its own ("quib_models::queries::
// environments"), which the application's filter gives levels by prefix; the logger of a target
// is the default logger cloned at the target's first use, so the application sets its outputs up
// before anything logs.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace quib::log {

// The logger of `target`, made at its first use and shared by every caller naming it. Safe from
// any thread.
[[nodiscard]] const std::shared_ptr<spdlog::logger>& logger(std::string_view target);

}  // namespace quib::log
