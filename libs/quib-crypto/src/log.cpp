/*
 * Hands out the library's two loggers, each obtained on first use and kept in a function-local
 * static.
 */
#include "quib/crypto/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::crypto {

spdlog::logger& master_key_log() {
  static const auto logger = quib::log::logger("quib_crypto::master_key");
  return *logger;
}

spdlog::logger& manager_log() {
  static const auto logger = quib::log::logger("quib_crypto::manager");
  return *logger;
}

}  // namespace quib::crypto
