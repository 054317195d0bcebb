// The two headers every request inherits beneath its workspace's own (no record stores them),
// and the rule by which each level of the folder chain replaces inherited headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"

namespace quib::models {

// User-Agent "quib" then Accept "*/*", both enabled and without an id; a new list per call.
std::vector<HttpRequestHeader> default_workspace_headers();

// The inherited rows without those whose name (case-insensitively, by the full Unicode lower-case
// mapping) is among the own rows' names, then all own rows. A disabled own row so hides an
// inherited one and stays in the list; no row's `enabled` changes.
std::vector<HttpRequestHeader> merge_inherited_headers(std::vector<HttpRequestHeader> inherited,
                                                       std::vector<HttpRequestHeader> own);

// `text` with every letter in lower case by the full Unicode mapping; bytes that are not UTF-8
// pass through unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace quib::models
