/*
 * Supplies this library's loggers: a fixed one fetched once and kept, and one per query module
 * looked up on each call.
 */
#include "quib/models/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quib::models {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = quib::log::logger("quib_models");
  return *logger;
}

spdlog::logger& query_log(std::string_view module) {
  return *quib::log::logger("quib_models::queries::" + std::string(module));
}

}  // namespace quib::models
