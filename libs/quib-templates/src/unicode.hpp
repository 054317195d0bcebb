// The few Unicode facts the template engine needs: UTF-8 to scalar values and back (bytes that
// are not UTF-8 survive the round trip), White_Space, and the "alphanumeric" class of names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quib/codec/utf8.hpp"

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
inline bool is_whitespace(char32_t c) { return codec::is_unicode_space(c); }

// ASCII letters and digits, or Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Whether `text` holds only White_Space characters (true when empty).
bool is_blank(std::string_view text);
// `text` without the White_Space characters at its end.
std::string_view trim_end(std::string_view text);

}  // namespace quib::templates::unicode
