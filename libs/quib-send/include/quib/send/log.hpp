// The send pipeline's logger. It writes to the sinks of the default logger, which start-up
// configures; made on first use and kept, so a test can add a sink.
#pragma once

#include <spdlog/logger.h>

namespace quib::send {

// Target "quib::send".
spdlog::logger& log();

}  // namespace quib::send
