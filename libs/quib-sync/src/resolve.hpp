// YAML 1.2 core-schema resolution of plain scalars, shared by the YAML reader (what a plain
// scalar means) and the YAML emitter (whether a text may be written plain).
#pragma once

#include <string_view>

#include "value_tree.hpp"

namespace quib::sync::detail {

// The node a plain scalar stands for: null (empty, "~", "null", "Null", "NULL"), a boolean
// ("true", "True", "TRUE" and the three forms of false), an integer (decimal with a sign, "0o"
// octal, "0x" hexadecimal; beyond 64 bits a float), a float (decimal, ".inf", ".nan" in their
// case forms), otherwise the text itself.
Node resolve_plain(std::string_view text);

// True when a YAML 1.1 reader (yaml.org's type library, as PyYAML, SnakeYAML and Ruby's Psych
// resolve it) takes a plain scalar for something other than text where the core schema may not:
// the booleans yes/no/on/off/y/n, integers and floats with "_", binary, base 60 ("1:20"), dates
// and timestamps, the merge key "<<" and the value key "=". The emitter quotes these for such
// readers; here they read back the same either way.
bool yaml11_not_text(std::string_view text);

}  // namespace quib::sync::detail
