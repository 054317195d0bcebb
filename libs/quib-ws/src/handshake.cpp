// The handshake's plain values: the header map and the header rules.
#include "quib/ws/handshake.hpp"

#include <algorithm>

#include "quib/http/text.hpp"
#include "quib/http/types.hpp"

namespace quib::ws {

void HeaderMap::set(std::string name, std::string value) {
  const auto found = std::ranges::find_if(
      entries_, [&](const Header& header) { return http::text::iequals(header.name, name); });
  if (found != entries_.end()) {
    found->value = std::move(value);
    return;
  }
  entries_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  const auto found = std::ranges::find_if(
      entries_, [&](const Header& header) { return http::text::iequals(header.name, name); });
  if (found == entries_.end()) return std::nullopt;
  return found->value;
}

std::optional<std::string> header_refusal(std::string_view name, std::string_view value) {
  if (!http::is_valid_header_name(name)) return "Invalid header name \"" + std::string(name) + "\"";
  return http::header_value_refusal(name, value);
}

}  // namespace quib::ws
