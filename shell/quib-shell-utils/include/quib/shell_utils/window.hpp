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

// The path of a window on the workspace `id`: "/workspaces/" and the id percent-encoded (all but
// RFC 3986's unreserved bytes), so that any id a workspace can have reads back whole.
std::string workspace_path(std::string_view id);

// The id of the first "/workspaces/" in the whole URL text: the text after it up to the next
// "/", "?", "#" or "&", percent-decoded; none when that is empty or not UTF-8. A generated id
// (word characters) reads as the pattern /workspaces/(?<id>\w+) reads it, and an id with any other
// character reads whole rather than cut at it (in another workspace).
std::optional<std::string> workspace_id_from_url(std::string_view url);

}  // namespace quib::shell_utils::window
