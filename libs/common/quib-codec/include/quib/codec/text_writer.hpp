// The compact JSON text writer: no white space anywhere, strings escaped minimally, numbers in
// the codec's number text. Everything appends to one growing buffer and cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "quib/codec/json.hpp"

namespace quib::codec {

// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, other control characters
// as \u00xx; everything else (solidus, DEL, non-ASCII) as its bytes.
void append_json_string(std::string& out, std::string_view text);
// A JSON value, objects in their (ascending) key order.
void append_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);

// Makes JSON text pure ASCII: every character beyond ASCII becomes \uXXXX (upper-case hex; a
// surrogate pair beyond U+FFFF), which means the same inside a JSON string. A byte sequence that
// is not UTF-8 becomes \uFFFD.
std::string ascii_escape_json_text(std::string_view text);

}  // namespace quib::codec
