/*
 * Decodes UTF-8 one character at a time, encodes it again, and classifies characters, asking ICU
 * about alphanumerics beyond ASCII. decode_at is the base: decode, is_blank and trim_end all step
 * by the length it reports. Malformed input is not an error but yields an escaped one-byte result,
 * so the forward loops always advance and end.
 */
#include "unicode.hpp"

#include <unicode/uchar.h>

namespace quib::templates::unicode {

// `pos` must be less than text.size(), since the first byte is read without a check. The bytes E2
// 82 AC give 0x2, then 0x82, then 0x20AC with length 3.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  const Decoded invalid{static_cast<char32_t>(0xDC00 + b0), 1};
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so they
  // fall through to invalid along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A cut-off sequence gives up only its first byte; the next call starts at the byte after it.
  if (text.size() - pos < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 yields 0, below the 0x800 that three bytes must reach.
  // Rejecting encoded surrogates keeps the escape range unambiguous.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, length};
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    out.push_back(d.cp);
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    // Must be tested before the three-byte branch, which would also accept this range. It starts
    // at U+DC80 because bytes below 0x80 decode as themselves.
    out.push_back(static_cast<char>(cp));
  } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
    out.push_back(static_cast<char>(cp - 0xDC00));  // an escaped byte that was not UTF-8
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c >= 0xD800 && c <= 0xDFFF) return false;  // includes the escaped bytes
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_whitespace(byte)) return false;
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (!is_whitespace(d.cp)) return false;
    pos += d.length;
  }
  return true;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!is_whitespace(last)) break;
      text.remove_suffix(1);
      continue;
    }
    // The last character starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = decode_at(text, start);
    // If the decoded character does not reach the exact end, the last byte is a stray and trimming
    // stops. For "a" followed by a lone 0x85, the scan backs up to "a", whose length 1 falls short
    // of 2.
    if (start + d.length != text.size() || !is_whitespace(d.cp)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace quib::templates::unicode
