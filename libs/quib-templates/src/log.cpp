#include "quib/templates/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::templates {

spdlog::logger& renderer_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_templates::renderer");
  return *logger;
}

spdlog::logger& request_render_log() {
  static const auto logger = spdlog::default_logger()->clone("quib_models::render");
  return *logger;
}

}  // namespace quib::templates
