// The example workspace a new user can create from the front end: one workspace with two
// environments, four folders and nine HTTP requests against a public demo API, compiled in.
#pragma once

#include <expected>
#include <string_view>

#include "quib/models/batch_upsert.hpp"
#include "quib/models/change.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

class QueryManager;

// The template: WorkspaceExportResources as JSON text, with "{{NAME}}" placeholders where the
// example's ids belong.
std::string_view example_workspace_template();

// A fresh copy of the example, every placeholder replaced by a new id of its kind, stored in one
// write transaction through the batch upsert with `source`. Each call makes an independent copy;
// nothing checks for an earlier one.
[[nodiscard]] std::expected<BatchUpsertResult, ModelError> seed_example_workspace(
    QueryManager& query_manager, const UpdateSource& source);

}  // namespace quib::models
