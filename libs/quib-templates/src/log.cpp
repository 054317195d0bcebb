/*
 * Hands out two named loggers, each fetched on first use and kept in a static for the life of the
 * process.
 */
#include "quib/templates/log.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::templates {

spdlog::logger& renderer_log() {
  static const auto logger = quib::log::logger("quib_templates::renderer");
  return *logger;
}

spdlog::logger& request_render_log() {
  static const auto logger = quib::log::logger("quib_models::render");
  return *logger;
}

}  // namespace quib::templates
