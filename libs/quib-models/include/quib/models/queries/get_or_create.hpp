// The lookups that store what they miss: a workspace's default cookie jar and its meta, and the
// settings record. They need the write transaction, so they take its ClientDb.
#pragma once

#include <expected>
#include <optional>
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
// (journalled and queued). A row that exists but cannot be read counts as missing for the
// caller, who gets the defaults, and is not written: replacing it with them would throw away
// what is left of the user's settings. Why it does not read goes to `damage`.
[[nodiscard]] std::expected<Settings, ModelError> get_or_create_settings(
    ClientDb& db, const UpdateSource& source, std::optional<ModelError>* damage = nullptr);

}  // namespace quib::models
