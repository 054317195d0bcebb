// The few Unicode facts the template engine needs: UTF-8 to scalar values and back (bytes that
// are not UTF-8 survive the round trip), White_Space, and the "alphanumeric" class of names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quib::templates::unicode {

// A byte that starts no valid UTF-8 sequence decodes to U+DC00 + byte (a lone surrogate, which
// valid UTF-8 never holds) and encodes back to that byte.
struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes consumed, at least 1
};
Decoded decode_at(std::string_view text, std::size_t pos);
std::u32string decode(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

// The White_Space property.
constexpr bool is_whitespace(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ASCII letters and digits, or Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Whether `text` holds only White_Space characters (true when empty).
bool is_blank(std::string_view text);
// `text` without the White_Space characters at its end.
std::string_view trim_end(std::string_view text);

}  // namespace quib::templates::unicode
