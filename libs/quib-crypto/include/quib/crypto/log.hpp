// The encryption library's loggers, clones of the default logger: "quib_crypto::master_key" and
// "quib_crypto::manager". Nothing secret is ever logged through them.
#pragma once

#include <spdlog/logger.h>

namespace quib::crypto {

spdlog::logger& master_key_log();
spdlog::logger& manager_log();

}  // namespace quib::crypto
