/*
 * Hands out one import logger, held by a function static so references stay valid.
 */
#include "log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::import {

spdlog::logger& import_log() {
  static const std::shared_ptr<spdlog::logger> logger = quib::log::logger("quib::import");
  return *logger;
}

}  // namespace quib::import
