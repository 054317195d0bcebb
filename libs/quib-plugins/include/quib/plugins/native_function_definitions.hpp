// The core's own template functions as the template-function summary lists them, after every
// plugin's, under the plugin ref id "__NATIVE__". Only their definitions live here: calls of
// them never reach the plugin manager.
#pragma once

#include <vector>

#include "quib/plugins/events_template.hpp"

namespace quib::plugins {

// `secure`, then `keychain`.
std::vector<TemplateFunction> native_function_definitions();

}  // namespace quib::plugins
