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

}  // namespace quib::sync::detail
