/*
 * Converts between UTF-8 bytes and code points, and finds where a text stops being well formed. A
 * length of 0 is the shared signal for failure: decode_utf8 returns it for a malformed character,
 * and the scan and the space test both branch on it. lossy_utf8 walks the bytes itself instead,
 * because a replacement needs to know how much of a broken character was good. No state is kept
 * between calls.
 */
#include "quib/codec/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quib::codec {

// The caller must keep i below text.size(), since the lead byte is read before any length check.
// After a return of 0, cp may hold a half-built value and must not be used.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  // Leads 0xC0 and 0xC1 are left out because two bytes starting with them could only spell values
  // below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Subtracting from the size keeps a large i from overflowing, as i + length could.
  if (length > text.size() - i) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)),
                          static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

std::size_t find_invalid_utf8(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Whole words of ASCII first.
    while (i + 16 <= size) {
      std::uint64_t a;
      std::uint64_t b;
      // memcpy allows a read at any alignment, and byte order does not matter because the mask is
      // the same for all eight bytes.
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, data + i + 8, 8);
      if (((a | b) & kHigh) != 0) break;
      i += 16;
    }
    // A text whose ASCII blocks end exactly at its size stops here, before data[i] would read past
    // it.
    if (i >= size) break;
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::size_t unfinished_character_bytes(std::string_view text) {
  // A character is four bytes at most: a lead among the last three bytes, or none at all.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // For a text ending in E2 82, the lead is found at back 2 and wants 3 bytes, so 2 are
    // unfinished.
    return length > back ? back : 0;
  }
  return 0;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED and
      // values above 0x10FFFF after F4.
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xbf;
      if (byte < lo || byte > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      // The good prefix is skipped as one unit: E2 82 41 gives one replacement character, then
      // "A". A bad lead still advances by one, so the loop ends.
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::size_t unicode_space_length(std::string_view text, std::size_t i) {
  char32_t cp;
  const std::size_t length = decode_utf8(text, i, cp);
  // The length is tested first because cp may be unset when decoding fails.
  return length != 0 && is_unicode_space(cp) ? length : 0;
}

}  // namespace quib::codec
