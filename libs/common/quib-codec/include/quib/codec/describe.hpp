// How error messages name a value that was refused: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"x\"", "sequence", "map".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quib/codec/json.hpp"

namespace quib::codec {

std::string describe_json(const Json& value);
std::string describe_string(std::string_view text);
std::string describe_bool(bool value);
std::string describe_u64(std::uint64_t value);
std::string describe_i64(std::int64_t value);
// Floats as JSON texts and JSON values describe them: the shortest text that reads back, with an
// exponent for very large or small magnitudes and no plus sign in it ("1e20", "5.0").
std::string describe_f64(double value);

// Appends text with the escapes a debug form and a found-description use: quotation mark,
// backslash and control characters behind a backslash.
void append_debug_escaped(std::string& out, std::string_view text);

}  // namespace quib::codec
