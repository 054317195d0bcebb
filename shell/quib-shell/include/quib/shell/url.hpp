// Query parameters of a URL or request target, as forms encode them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quib::shell {

// Percent escapes resolved and "+" read as a blank; a malformed escape stays as it is.
std::string form_decode(std::string_view text);

// The value of the first query parameter whose decoded name equals `name` exactly; an empty
// text for a name without "=". The fragment is not part of the query.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

}  // namespace quib::shell
