/*
 * Gives each area of the plugin library a named spdlog logger, fetched from quib::log on the first
 * call and kept in a static shared pointer, so later calls reuse it.
 */
#include "quib/plugins/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>

namespace quib::plugins {
namespace {

// The reference does not own the logger; it stays valid because the caller's static pointer holds
// it until exit.
spdlog::logger& plugins_logger(const std::shared_ptr<spdlog::logger>& logger) { return *logger; }

}  // namespace

spdlog::logger& events_log() {
  static const auto logger = quib::log::logger("quib_plugins::events");
  return plugins_logger(logger);
}

spdlog::logger& manager_log() {
  static const auto logger = quib::log::logger("quib_plugins::manager");
  return plugins_logger(logger);
}

spdlog::logger& nodejs_log() {
  static const auto logger = quib::log::logger("quib_plugins::nodejs");
  return plugins_logger(logger);
}

spdlog::logger& server_ws_log() {
  static const auto logger = quib::log::logger("quib_plugins::server_ws");
  return plugins_logger(logger);
}

spdlog::logger& api_log() {
  static const auto logger = quib::log::logger("quib_plugins::api");
  return plugins_logger(logger);
}

spdlog::logger& install_log() {
  static const auto logger = quib::log::logger("quib_plugins::install");
  return plugins_logger(logger);
}

}  // namespace quib::plugins
