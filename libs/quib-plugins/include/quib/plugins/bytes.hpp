// Bytes as text: base64 (standard alphabet, "=" padding, no line breaks) and the UTF-8 check.
#pragma once

#include <string>
#include <string_view>

namespace quib::plugins {

std::string base64_encode(std::string_view bytes);

// Well-formed UTF-8: no overlong forms, surrogates or code points beyond U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace quib::plugins
