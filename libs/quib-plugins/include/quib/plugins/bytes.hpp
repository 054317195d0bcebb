// Bytes as text: base64 (standard alphabet, "=" padding, no line breaks) and the UTF-8 check.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quib::plugins {

std::string base64_encode(std::string_view bytes);

// The strict inverse of base64_encode: only the text it would write decodes. The length must be
// a multiple of four, "=" may only pad the last group (as much as needed, no more), and the
// bits a last symbol leaves unused must be zero. The error describes the first fault found:
// "Invalid input length.", "Invalid symbol 33, offset 4.", "Invalid padding.",
// "Invalid last symbol 66, offset 2.".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or code points beyond U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace quib::plugins
