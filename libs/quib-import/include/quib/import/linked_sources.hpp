// Linked import sources: what a workspace remembers about one import origin (an ImportSource
// and its link rows), found again when the same source is imported a second time, checked and
// brought up to date by each commit. Log target quib::import.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/import/plan.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/error.hpp"
#include "quib/models/import_source.hpp"

namespace quib::import {

using models::ModelError;
// The distinct source keys of a plan or plan source.
using SourceKeySet = std::set<std::string, std::less<>>;

SourceKeySet source_key_set(const SourceKeys& keys);

struct LinkedSourceFound {
  models::ImportSource source;
};
// Several sources qualify and none has the input's origin: nothing links to any of them.
struct LinkedSourceAmbiguous {
  std::vector<models::ImportSource> candidates;
};
struct LinkedSourceNotFound {};
using LinkedSourceMatch = std::variant<LinkedSourceFound, LinkedSourceAmbiguous, LinkedSourceNotFound>;

// The stored source of the workspace that an input of `importer` from `origin` updates: the one
// whose link rows a strict majority of both sides share, else one with the same importer and
// origin.
[[nodiscard]] std::expected<LinkedSourceMatch, ModelError> find_linked_import_source(
    models::ClientDbReader& db, std::string_view workspace_id, std::string_view importer,
    std::string_view origin, const SourceKeySet& keys);

// A new workspace passes; an existing one must exist, and so must its folder, in it.
[[nodiscard]] std::expected<void, ModelError> validate_existing_destination(
    models::ClientDbReader& db, const ImportDestination& destination);

// The bookkeeping of one plan source inside the commit's transaction: the ImportSource
// (found again or new), a link row per planned record, and the removal of links the origin no
// longer delivers. `written` is what the batch upsert stored.
[[nodiscard]] std::expected<void, ModelError> record_import_source(
    models::ClientDb& db, const ImportPlan& plan, const ImportPlanSource& source,
    const std::map<std::string, ImportPlanItem, std::less<>>& items, const BatchUpsertResult& written);

// The labels of the settings in which an imported workspace differs from an existing one.
std::vector<std::string> changed_workspace_settings(const models::Workspace& incoming,
                                                    const models::Workspace& existing);

}  // namespace quib::import
