#include "quib/models/default_headers.hpp"

namespace quib::models {

std::vector<HttpRequestHeader> default_workspace_headers() {
  return {
      {.enabled = true, .name = "User-Agent", .value = "quib", .id = std::nullopt},
      {.enabled = true, .name = "Accept", .value = "*/*", .id = std::nullopt},
  };
}

}  // namespace quib::models
