/*
 * Lowercases header names and merges two header lists so that a name in the second replaces the
 * same name in the first. The merge compares names through unicode_lower, which decodes UTF-8 one
 * code point at a time and lowers each through a shared locale, or by ASCII rules when that locale
 * is missing.
 */
#include "quib/models/default_headers.hpp"

#include <locale.h>
#include <wctype.h>

#include <set>
#include <utility>

#include "quib/codec/utf8.hpp"

namespace quib::models {
namespace {

// glibc's C.UTF-8 carries the whole Unicode simple case mapping; taken once and never freed.
// Without it (a libc lacking the locale) only ASCII is lowered.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

bool is_letter(char32_t code) {
  const locale_t locale = utf8_locale();
  // Setting bit 0x20 folds ASCII case: 'A' (0x41) becomes 0x61, inside 'a' to 'z'.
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
    const std::size_t length = codec::decode_utf8(text, i, code);
    if (length == 0) {
      // A byte that does not decode is copied unchanged and stepped over singly, so the loop still
      // advances and counts it as a non-letter.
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
      // i is already past the sigma here, so this peeks without consuming: "ΑΣ" ends in ς, while
      // "ΣΑ" and a lone "Σ" give σ.
      const bool letter_follows =
          i < text.size() && codec::decode_utf8(text, i, next) != 0 && is_letter(next);
      codec::append_utf8(out, after_letter && !letter_follows ? 0x3c2 : 0x3c3);
    } else {
      codec::append_utf8(out, simple_lower(code));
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
    // Only names are compared, so a disabled own header still displaces the inherited one.
    // Duplicates within either list all stay, in order, inherited first.
    if (!own_names.contains(unicode_lower(header.name))) merged.push_back(std::move(header));
  }
  for (HttpRequestHeader& header : own) merged.push_back(std::move(header));
  return merged;
}

}  // namespace quib::models
