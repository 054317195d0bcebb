// What a window's URL carries: the workspace in its path, the chosen request, environment and
// cookie jar in its query. Also the form reading of a query, which deep links use. These hold no
// state and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quib::shell_utils::window {

// The query (between "?" and "#") read as application/x-www-form-urlencoded: split at "&",
// empty pieces skipped, each split at its first "=", "+" as a space, percent escapes decoded,
// invalid UTF-8 replaced by U+FFFD. Pairs in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url);

// The decoded value of the first parameter whose decoded name is exactly `name`.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

// The `id` group of /workspaces/(?<id>\w+) at its first match in the whole URL text; \w takes
// Unicode letters, digits, marks and connector punctuation.
std::optional<std::string> workspace_id_from_url(std::string_view url);

}  // namespace quib::shell_utils::window
