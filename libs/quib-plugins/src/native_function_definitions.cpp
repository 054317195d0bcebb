// The definitions of the core's own template functions, built afresh on each request.
#include "quib/plugins/native_function_definitions.hpp"

#include "quib/plugins/native_template_functions.hpp"

namespace quib::plugins {

std::vector<TemplateFunction> native_function_definitions() {
  return {native_template_functions::secure_function(), native_template_functions::keychain_function()};
}

}  // namespace quib::plugins
