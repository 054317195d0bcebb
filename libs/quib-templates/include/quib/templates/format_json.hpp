// Pretty-prints a JSON body as the user typed it, tags, comments and errors included. It never
// parses: one pass re-lays structural characters with its own line breaks and indentation and
// drops the whitespace between tokens, then blank lines and trailing blanks go. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace quib::templates {

// `indent` is the unit repeated once per nesting level (the format command passes two spaces).
std::string format_json(std::string_view text, std::string_view indent);

}  // namespace quib::templates
