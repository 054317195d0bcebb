#include "log.hpp"

#include <spdlog/spdlog.h>

namespace quib::import {

spdlog::logger& import_log() {
  static const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()->clone("quib::import");
  return *logger;
}

}  // namespace quib::import
