/*
 * Hands out the "quib::send" logger, fetched on first use and then kept.
 */
#include "quib/send/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::send {

spdlog::logger& log() {
  static const auto logger = quib::log::logger("quib::send");
  return *logger;
}

}  // namespace quib::send
