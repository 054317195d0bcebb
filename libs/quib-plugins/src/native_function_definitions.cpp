// The definitions of the core's own template functions, built afresh on each request.
#include "quib/plugins/native_function_definitions.hpp"

#include "quib/codec/codec.hpp"

namespace quib::plugins {

std::vector<TemplateFunction> native_function_definitions() {
  constexpr std::string_view kText = R"([
    {"name":"secure","description":"Securely store encrypted text",
     "args":[{"type":"text","name":"value","label":"Value","password":true,"multiLine":true}]},
    {"name":"keychain","description":"Get a password from the OS keychain","aliases":["keyring"],
     "args":[{"type":"text","name":"service","label":"Service"},
             {"type":"text","name":"account","label":"Account"}]}
  ])";
  auto read = codec::from_json_text<std::vector<TemplateFunction>>(kText);
  return read ? std::move(*read) : std::vector<TemplateFunction>{};
}

}  // namespace quib::plugins
