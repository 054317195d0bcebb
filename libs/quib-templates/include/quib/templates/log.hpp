// The template engine's loggers. They write to the sinks of the default logger, which start-up
// configures; made on first use and kept, so a test can add a sink.
#pragma once

#include <spdlog/logger.h>

namespace quib::templates {

// Target "quib_templates::renderer": tags rendered empty under the `empty` policy.
spdlog::logger& renderer_log();
// Target "quib_models::render": the decision on a templated `authentication.disabled`.
spdlog::logger& request_render_log();

}  // namespace quib::templates
