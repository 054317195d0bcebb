// ASCII case: header names, hosts, schemes and the other protocol words compare without regard
// to it, and lower-casing them needs no locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quib::codec::ascii {

constexpr char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_char);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

}  // namespace quib::codec::ascii
