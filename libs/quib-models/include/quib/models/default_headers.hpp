// The two headers every request inherits beneath its workspace's own: no record stores them.
#pragma once

#include <vector>

#include "quib/models/common.hpp"

namespace quib::models {

// User-Agent "quib" then Accept "*/*", both enabled and without an id; a new list per call.
std::vector<HttpRequestHeader> default_workspace_headers();

}  // namespace quib::models
