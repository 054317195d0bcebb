// Names the query sources share: the columns they filter on and the step that turns a written
// record into its id. One copy for all of them, so the sources can build as one unity batch.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quib/models/error.hpp"

namespace quib::models {

inline constexpr std::string_view kWorkspaceId = "workspace_id";
inline constexpr std::string_view kFolderId = "folder_id";

// The id of a record just written, or the write's error.
template <class T>
std::expected<std::string, ModelError> id_of(std::expected<T, ModelError> written) {
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(written->id);
}

}  // namespace quib::models
