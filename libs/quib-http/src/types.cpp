// Header rules of the wire request.
#include "quib/http/types.hpp"

#include <algorithm>
#include <cctype>

#include "quib/http/text.hpp"

namespace quib::http {

using text::iequals;

// Names are compared without regard to case, and only the first match is touched, its spelling
// kept. A second cookie is joined to the first: "Cookie: x=1" given "COOKIE", "y=2" becomes
// "Cookie: x=1; y=2".
void SendableHttpRequest::insert_header(std::string name, std::string value) {
  const auto existing =
      std::ranges::find_if(headers, [&](const Header& h) { return iequals(h.first, name); });
  if (existing == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
  } else if (iequals(name, "cookie")) {
    existing->second += "; ";
    existing->second += value;
  } else {
    existing->second = std::move(value);
  }
}

// An empty name fails here, since `all_of` alone would accept it.
bool is_valid_header_name(std::string_view name) {
  constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenPunct.find(c) != std::string_view::npos;
  });
}

// CR and LF fall in the refused range, so a value cannot begin a header line of its own. Bytes
// from 0x80 up pass; `is_visible_ascii` is the stricter test.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

std::optional<std::string> header_value_refusal(std::string_view name, std::string_view value) {
  if (is_valid_header_value(value)) return std::nullopt;
  return "Invalid value for header \"" + std::string(name) + "\"";
}

// Only an all-blank value changes, to an empty view; " a " keeps its blanks.
std::string_view sent_header_value(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos ? std::string_view() : value;
}

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

}  // namespace quib::http
