// The WebSocket library's loggers. They write to the sinks of the default logger, which start-up
// configures; made on first use and kept, so a test can add a sink.
#pragma once

#include <spdlog/logger.h>

namespace quib::ws {

// Target "quib_ws::connect": the handshake.
spdlog::logger& connect_log();
// Target "quib_ws::manager": the registry, its readers, closes.
spdlog::logger& manager_log();
// Target "quib_ws::render": the decision on a templated `authentication.disabled`.
spdlog::logger& render_log();

}  // namespace quib::ws
