// Planning: one importer reply becomes a reviewable ImportPlan for a destination (new ids, the
// destination workspace, environment rules, template references, source keys, warnings, one
// item per record), reconciled with an earlier import of the same origin; several inputs are
// planned one by one and merged. Planning only reads the database, on connections borrowed for
// one group of reads each. Log target quib::import.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quib/import/plan.hpp"
#include "quib/models/error.hpp"
#include "quib/models/init.hpp"

namespace quib::import {

using models::ModelError;

// One accepted input of `cmd_import_data`: what the importer answered, and where it came from.
struct ImportSourceInput {
  std::string importer;
  BatchUpsertResult resources;
  std::optional<SourceKeys> source_keys;  // importer record id -> the importer's own key
  ImportOrigin origin;
};

[[nodiscard]] std::expected<ImportPlan, ModelError> plan_import(
    models::QueryManager& query_manager, const std::string& importer,
    const ImportDestination& destination, BatchUpsertResult resources,
    const std::optional<SourceKeys>& importer_keys, const std::optional<ImportOrigin>& origin);

// One input: its plan as it is. Several: one plan with a source per input; inputs that bring
// no workspace fold into the first one that does. No input: "Choose at least one import source".
[[nodiscard]] std::expected<ImportPlan, ModelError> plan_import_sources(
    models::QueryManager& query_manager, ImportDestination destination,
    std::vector<ImportSourceInput> inputs);

}  // namespace quib::import
