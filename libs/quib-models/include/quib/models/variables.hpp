// What a render consumes of environments: the variable map flattened from the environment chain,
// and request lists with their disabled rows taken out. Both are pure; the chain itself is read
// by resolve_environments (queries/environments.hpp).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/environment.hpp"

namespace quib::models {

using VariableMap = std::unordered_map<std::string, std::string>;

// The enabled variables of the chain (nearest environment first). An earlier environment wins
// over a later one, and within one environment the last enabled row of a name wins; disabled
// rows neither add nor hide a name. Names compare exactly.
VariableMap make_vars_hashmap(std::vector<Environment> chain);

// A JSON array without its elements that are objects whose "enabled" is the boolean false; only
// the top level is filtered. Any other value comes back unchanged.
Json strip_disabled_entries(Json value);

}  // namespace quib::models
