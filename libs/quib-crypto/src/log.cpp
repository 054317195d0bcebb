#include "quib/crypto/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::crypto {

spdlog::logger& master_key_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_crypto::master_key");
  return *logger;
}

spdlog::logger& manager_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_crypto::manager");
  return *logger;
}

}  // namespace quib::crypto
