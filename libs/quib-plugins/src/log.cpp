#include "quib/plugins/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace quib::plugins {

spdlog::logger& events_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      spdlog::default_logger()->clone("quib_plugins::events");
  return *logger;
}

}  // namespace quib::plugins
