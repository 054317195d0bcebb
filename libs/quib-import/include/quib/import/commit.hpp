// Applying a reviewed plan: its shape is checked without the database, then one write
// transaction checks the destination and every record the plan would touch, writes the chosen
// records, deletes those the user agreed to remove, records the linked import sources and
// commits; the change events go out only after COMMIT. Every write names the update source
// `import`. Log target quib::import.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "quib/import/plan.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/error.hpp"
#include "quib/models/init.hpp"

namespace quib::import {

using models::ModelError;

// Whether some environment, folder or request lies outside the given workspaces, or in another
// workspace than `workspace_id`.
bool any_resource_outside_workspaces(const BatchUpsertResult& resources,
                                     const std::set<std::string, std::less<>>& workspace_ids);
bool any_resource_of_another_workspace(const BatchUpsertResult& resources,
                                       std::string_view workspace_id);

// The shape checks; reads nothing. Their failures are GenericError.
[[nodiscard]] std::expected<void, ModelError> validate_import_plan(const ImportPlan& plan);

// The whole commit: the records as the batch upsert stored them.
[[nodiscard]] std::expected<BatchUpsertResult, ModelError> commit_import(
    models::QueryManager& query_manager, ImportPlan plan);

// The writes, inside the commit's open transaction. Before anything is written, every record
// the plan would write or delete must be new, or a record of the destination workspace that one
// of the plan's own sources imported; anything else refuses the plan. The requests it writes are
// moved out of the plan, keeping only their ids.
[[nodiscard]] std::expected<BatchUpsertResult, ModelError> apply_import_plan(models::ClientDb& db,
                                                                           ImportPlan& plan);

// Deletes one record with what depends on it; a record that cannot be read is left alone.
[[nodiscard]] std::expected<void, ModelError> delete_imported_model(models::ClientDb& db,
                                                                  ImportResourceType kind,
                                                                  std::string_view id);

}  // namespace quib::import
