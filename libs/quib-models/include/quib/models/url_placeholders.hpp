// Path placeholders: a URL path segment written ":name" takes the value of the enabled URL
// parameter named ":name", percent-encoded. A pure text function; the URL is not parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"

namespace quib::models {

struct FilledUrl {
  std::string url;
  // Copies of the enabled, named parameters that filled nothing, in input order; callers append
  // them as the query string.
  std::vector<HttpUrlParameter> remaining;
  bool operator==(const FilledUrl&) const = default;
};

// Each "/" followed by a placeholder parameter's whole name and then the end, "/", "?", "#" or
// ":" gets the encoded value after the "/". Disabled and nameless parameters are dropped.
FilledUrl apply_path_placeholders(std::string_view url,
                                  const std::vector<HttpUrlParameter>& parameters);

// Every byte but RFC 3986's unreserved characters as "%XX", upper-case hex.
std::string encode_path_value(std::string_view value);

}  // namespace quib::models
