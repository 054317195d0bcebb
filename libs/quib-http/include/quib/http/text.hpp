// ASCII text helpers of the layer and of the request mapping above it: header names, hosts and
// schemes compare without regard to ASCII case.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "quib/codec/ascii.hpp"

namespace quib::http::text {

using codec::ascii::iequals;
using codec::ascii::lower;
using codec::ascii::lower_char;

// Without the given characters at both ends (white space by default).
inline std::string_view trim(std::string_view text, std::string_view chars = " \t\r\n\f\v") {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// An IPv6 literal in brackets or a dotted IPv4 address: no name to resolve or domain-match.
inline bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace quib::http::text
