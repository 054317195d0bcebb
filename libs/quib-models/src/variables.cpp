// Flattening the environment chain into the variable map, and filtering disabled JSON rows.
#include "quib/models/variables.hpp"

#include <ranges>
#include <utility>

namespace quib::models {

VariableMap make_vars_hashmap(std::vector<Environment> chain) {
  VariableMap variables;
  // Outermost first, so that nearer environments overwrite what the outer ones set.
  for (Environment& environment : std::views::reverse(chain)) {
    for (EnvironmentVariable& variable : environment.variables) {
      if (!variable.enabled) continue;
      variables.insert_or_assign(std::move(variable.name), std::move(variable.value));
    }
  }
  return variables;
}

Json strip_disabled_entries(Json value) {
  if (!value.is_array()) return value;
  Json kept = Json::array();
  for (Json& element : value) {
    if (element.is_object()) {
      const auto enabled = element.find("enabled");
      // Only the boolean false disables: the text "false" is left to the user to see.
      if (enabled != element.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
    }
    kept.push_back(std::move(element));
  }
  return kept;
}

}  // namespace quib::models
