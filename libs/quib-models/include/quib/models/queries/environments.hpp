// Environments: their lookups, the chain of environments behind a render, and the writes that
// keep an environment's own rules. Flattening the chain into variables is pure and lives with
// the records (variables.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"

namespace quib::models {

[[nodiscard]] std::expected<Environment, ModelError> get_environment(ClientDbReader& db,
                                                                     std::string_view id);
[[nodiscard]] std::expected<std::vector<Environment>, ModelError> list_environments(
    ClientDbReader& db, std::string_view workspace_id);
// The one environment with parent_model "workspace": MissingBaseEnvironment without one,
// MultipleBaseEnvironments with more (never repaired here).
[[nodiscard]] std::expected<Environment, ModelError> get_base_environment(
    ClientDbReader& db, std::string_view workspace_id);
// The folder's environment most recently updated, or none; one of another workspace naming the
// folder's id is not the folder's.
[[nodiscard]] std::expected<std::optional<Environment>, ModelError> get_folder_environment(
    ClientDbReader& db, const Folder& folder);
// An environment the user may select in the workspace (InvalidEnvironment otherwise).
[[nodiscard]] std::expected<Environment, ModelError> get_workspace_environment(
    ClientDbReader& db, std::string_view workspace_id, std::string_view environment_id);
// The environments of one render, nearest first: the folders' from the given folder outwards,
// the selected one, the base. A missing selected environment or base is left out; a missing
// folder, several bases or folders that form a cycle fail it.
[[nodiscard]] std::expected<std::vector<Environment>, ModelError> resolve_environments(
    ClientDbReader& db, std::string_view workspace_id, std::optional<std::string_view> folder_id,
    std::optional<std::string_view> environment_id);

// An environment's own rules hold for every write through these: one base per workspace, one
// environment per folder named after it, no variable rows that are empty in name and value.

// Drops empty variable rows; for a folder environment first deletes the folder's other
// environments and takes the name of the folder, when it is of the environment's workspace
// ("{} Environment"). Those two steps are best effort; the upsert and its journal row are not.
// `copied_from`: the stored environment a new one is a copy of (ClientDb::upsert_copy).
[[nodiscard]] std::expected<Environment, ModelError> upsert_environment(
    ClientDb& db, const Environment& environment, const UpdateSource& source,
    std::string_view copied_from = {});
// Deletes the row, then re-creates the base environment if none is left.
[[nodiscard]] std::expected<Environment, ModelError> delete_environment(
    ClientDb& db, const Environment& environment, const UpdateSource& source);
[[nodiscard]] std::expected<Environment, ModelError> delete_environment_by_id(
    ClientDb& db, std::string_view id, const UpdateSource& source);
// The base environment; a missing one is created as "Global Variables" (source background).
// Several bases stay several and are reported.
[[nodiscard]] std::expected<Environment, ModelError> ensure_base_environment(
    ClientDb& db, std::string_view workspace_id);

}  // namespace quib::models
