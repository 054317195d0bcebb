// The import library's logger, target "quib::import": a clone of the default logger made on
// first use and kept, so a test can add a sink to it.
#pragma once

#include <spdlog/logger.h>

namespace quib::import {

spdlog::logger& import_log();

}  // namespace quib::import
