#include "quib/ws/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::ws {

spdlog::logger& connect_log() {
  static const auto logger = quib::log::logger("quib_ws::connect");
  return *logger;
}

spdlog::logger& manager_log() {
  static const auto logger = quib::log::logger("quib_ws::manager");
  return *logger;
}

spdlog::logger& render_log() {
  static const auto logger = quib::log::logger("quib_ws::render");
  return *logger;
}

}  // namespace quib::ws
