#include "quib/ws/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::ws {

spdlog::logger& connect_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_ws::connect");
  return *logger;
}

spdlog::logger& manager_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_ws::manager");
  return *logger;
}

spdlog::logger& render_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_ws::render");
  return *logger;
}

}  // namespace quib::ws
