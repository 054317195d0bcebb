// The lookups that store what they miss: a workspace's default cookie jar and its meta, and the
// settings record. They need the write transaction, so they take its ClientDb.
#pragma once

#include <expected>
#include <string_view>

#include "quib/models/client_db.hpp"

namespace quib::models {

// Stores a jar named "Default" (source background) when the workspace has none.
[[nodiscard]] std::expected<void, ModelError> list_cookie_jars_or_create(
    ClientDb& db, std::string_view workspace_id);
// The workspace's meta; an empty one is stored (source background) when there is none.
[[nodiscard]] std::expected<WorkspaceMeta, ModelError> get_or_create_workspace_meta(
    ClientDb& db, std::string_view workspace_id);
// The stored settings record; only when there is no row at all is the default record stored
// (journalled and queued). A row that exists but cannot be read is an error: overwriting it
// with defaults would silently throw away the user's settings.
[[nodiscard]] std::expected<Settings, ModelError> get_or_create_settings(
    ClientDb& db, const UpdateSource& source);

}  // namespace quib::models
