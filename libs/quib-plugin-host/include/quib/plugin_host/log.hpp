// The loggers of the core's plugin-event handling.
#pragma once

#include <spdlog/logger.h>

namespace quib::plugin_events {

// Target quib::plugin_events.
spdlog::logger& plugin_events_log();

}  // namespace quib::plugin_events
