#include "quib/models/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::models {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()->clone("quib_models");
  return *logger;
}

}  // namespace quib::models
