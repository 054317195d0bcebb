// The JSON value tree: nlohmann's default json keeps object keys in ascending byte order and,
// when text repeats a key, the last value, which is what the records' JSON-value members need.
#pragma once

#include <nlohmann/json.hpp>

namespace quib::codec {
using Json = nlohmann::json;
}  // namespace quib::codec
