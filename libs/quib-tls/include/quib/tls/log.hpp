// The TLS library's logger (target "quib_tls").
#pragma once

#include <spdlog/logger.h>

namespace quib::tls {

spdlog::logger& log();

}  // namespace quib::tls
