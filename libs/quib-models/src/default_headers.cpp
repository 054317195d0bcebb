#include "quib/models/default_headers.hpp"

#include <locale.h>
#include <wctype.h>

#include <set>
#include <utility>

namespace quib::models {
namespace {

// glibc's C.UTF-8 carries the whole Unicode simple case mapping; taken once and never freed.
// Without it (a libc lacking the locale) only ASCII is lowered.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// One code point at `i`, or none for a byte that does not start valid UTF-8.
bool decode(std::string_view text, std::size_t i, char32_t& code, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    code = lead;
    length = 1;
    return true;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return false;
  }
  if (i + length > text.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if ((byte & 0xc0) != 0x80) return false;
    code = (code << 6) | (byte & 0x3f);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  return code >= smallest[length] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
}

void encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

bool is_letter(char32_t code) {
  const locale_t locale = utf8_locale();
  if (locale == locale_t{}) return (code | 0x20) >= 'a' && (code | 0x20) <= 'z';
  return iswalpha_l(static_cast<wint_t>(code), locale) != 0;
}

char32_t simple_lower(char32_t code) {
  const locale_t locale = utf8_locale();
  if (locale == locale_t{}) return code >= 'A' && code <= 'Z' ? code + 0x20 : code;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale));
}

}  // namespace

std::vector<HttpRequestHeader> default_workspace_headers() {
  return {
      {.enabled = true, .name = "User-Agent", .value = "quib", .id = std::nullopt},
      {.enabled = true, .name = "Accept", .value = "*/*", .id = std::nullopt},
  };
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_letter = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    std::size_t length = 0;
    if (!decode(text, i, code, length)) {
      out += text[i++];
      after_letter = false;
      continue;
    }
    i += length;
    if (code == 0x130) {
      // The one unconditional mapping to two code points: dotted capital I.
      out += "i\xcc\x87";
    } else if (code == 0x3a3) {
      // Capital sigma ends a word as the final form.
      char32_t next = 0;
      std::size_t next_length = 0;
      const bool letter_follows =
          i < text.size() && decode(text, i, next, next_length) && is_letter(next);
      encode(after_letter && !letter_follows ? 0x3c2 : 0x3c3, out);
    } else {
      encode(simple_lower(code), out);
    }
    after_letter = is_letter(code);
  }
  return out;
}

std::vector<HttpRequestHeader> merge_inherited_headers(std::vector<HttpRequestHeader> inherited,
                                                       std::vector<HttpRequestHeader> own) {
  std::set<std::string, std::less<>> own_names;
  for (const HttpRequestHeader& header : own) own_names.insert(unicode_lower(header.name));
  std::vector<HttpRequestHeader> merged;
  merged.reserve(inherited.size() + own.size());
  for (HttpRequestHeader& header : inherited) {
    if (!own_names.contains(unicode_lower(header.name))) merged.push_back(std::move(header));
  }
  for (HttpRequestHeader& header : own) merged.push_back(std::move(header));
  return merged;
}

}  // namespace quib::models
