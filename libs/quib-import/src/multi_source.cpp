// Planning several inputs of one import: each is planned alone, then the plans are merged into
// one that lists every input as a source. Inputs that bring no workspace of their own fold into
// the first one that does, so a new workspace keeps a single base environment.
#include <fmt/format.h>

#include "quib/import/commit.hpp"
#include "quib/import/linked_sources.hpp"
#include "quib/import/planner.hpp"
#include "quib/import/source_keys.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::import {
namespace {

// The flag is taken from the input, not from the plan: a plan may hold a workspace that its input
// did not bring.
struct InputPlan {
  ImportPlan plan;
  bool brought_workspace = false;
};

// Moves a plan into another input's workspace. The source keys of its own workspaces are erased
// first, because their ids are read from the list that is cleared next.
void fold_into(ImportPlan& plan, const models::Workspace& workspace) {
  for (const models::Workspace& removed : plan.resources.workspaces) plan.source_keys.erase(removed.id);
  plan.resources.workspaces.clear();
  auto& resources = plan.resources;
  const auto move_all = [&](auto& list) {
    for (auto& record : list) record.workspace_id = workspace.id;
  };
  move_all(resources.environments);
  move_all(resources.folders);
  move_all(resources.http_requests);
  move_all(resources.grpc_requests);
  move_all(resources.websocket_requests);
  // An environment that hung on the workspace becomes an ordinary one, so the target keeps its own
  // base environment. "Globals" becomes "Globals (Imported)".
  for (models::Environment& environment : resources.environments) {
    if (environment.parent_model != "workspace") continue;
    environment.parent_model = "environment";
    environment.name += " (Imported)";
  }
  // The items are rebuilt last so that they show the new names. They are all Create items,
  // replacing whatever the plan held.
  plan.items = new_workspace_plan_items(plan.resources);
}

// The elements of the second list are moved from, so anything that reads them has to run before
// this.
template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::expected<ImportPlan, ModelError> plan_import_sources(models::QueryManager& query_manager,
                                                          ImportDestination destination,
                                                          std::vector<ImportSourceInput> inputs) {
  std::vector<InputPlan> plans;
  for (ImportSourceInput& input : inputs) {
    // Must be read before the next statement moves the resources away.
    const bool brought = !input.resources.workspaces.empty();
    auto plan = plan_import(query_manager, input.importer, destination, std::move(input.resources),
                            input.source_keys, input.origin);
    if (!plan) return std::unexpected(std::move(plan.error()));
    plans.push_back({std::move(*plan), brought});
  }
  if (plans.empty()) return std::unexpected(ModelError::generic_error("Choose at least one import source"));
  // A single plan is returned as it was made, without the renaming and overlap checks below.
  if (plans.size() == 1) return std::move(plans.front().plan);

  // The first input with its own workspace is the primary one, or the first input if none has one.
  // For inputs without, with, with, it is index 1.
  std::size_t primary = 0;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].brought_workspace) {
      primary = i;
      break;
    }
  }
  // A copy is needed: inputs before the primary one fold into this workspace, and the merge later
  // moves the original out of its plan.
  std::optional<models::Workspace> planned_workspace;
  if (!plans[primary].plan.resources.workspaces.empty()) {
    planned_workspace = plans[primary].plan.resources.workspaces.front();
  }

  // The block ends the connection before the loop below opens others.
  Names used_names;
  {
    auto db = query_manager.connect();
    if (!db) return std::unexpected(std::move(db.error()));
    auto workspaces = models::list_workspaces(*db);
    if (!workspaces) return std::unexpected(std::move(workspaces.error()));
    for (const models::Workspace& workspace : *workspaces) used_names.insert(workspace.name);
  }

  const auto* existing = std::get_if<ExistingWorkspace>(&destination);
  ImportPlan merged;
  merged.destination = destination;
  std::set<std::string, std::less<>> seen_models;
  std::set<std::string, std::less<>> used_links;
  std::vector<std::string> importers;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    ImportPlan& plan = plans[i].plan;
    if (i != primary && planned_workspace && !plans[i].brought_workspace) fold_into(plan, *planned_workspace);
    for (models::Workspace& workspace : plan.resources.workspaces) {
      // Each chosen name joins the used names, so two inputs with the same workspace name do not
      // clash with each other either.
      workspace.name = unique_name(workspace.name, used_names);
      used_names.insert(workspace.name);
    }
    for (const ImportPlanItem& item : plan.items) {
      // The set spans all inputs, so two plans that touch the same record are refused instead of
      // one overwriting the other.
      if (!seen_models.insert(item.model_id).second) {
        return std::unexpected(ModelError::generic_error(fmt::format(
            "More than one import source changes {}. Import these sources separately to resolve the overlap.",
            item.name)));
      }
    }
    if (std::ranges::find(importers, plan.importer) == importers.end()) importers.push_back(plan.importer);

    if (plan.origin) {
      std::string workspace_id;
      // A folded plan has no workspaces left, so it falls through to the planned one.
      if (existing) workspace_id = existing->workspace_id;
      else if (!plan.resources.workspaces.empty()) workspace_id = plan.resources.workspaces.front().id;
      else if (planned_workspace) workspace_id = planned_workspace->id;
      else return std::unexpected(ModelError::generic_error("An import source has no workspace to go into"));
      std::optional<std::string> linked;
      // The link found here is carried in the merged source, and record_import_source uses it
      // without searching again. An ambiguous match leaves it unset.
      if (existing) {
        auto db = query_manager.connect();
        if (!db) return std::unexpected(std::move(db.error()));
        auto match = find_linked_import_source(*db, workspace_id, plan.importer, plan.origin->origin,
                                               source_key_set(plan.source_keys));
        if (!match) return std::unexpected(std::move(match.error()));
        if (auto* found = std::get_if<LinkedSourceFound>(&*match)) linked = found->source.id;
      }
      // Two inputs linked to one source would both update its row and links, so the import stops.
      if (linked && !used_links.insert(*linked).second) {
        return std::unexpected(ModelError::generic_error(
            "More than one input matches the same linked import. Keep only one version of that source."));
      }
      // The source keys are copied here because the merge below moves the key strings out of the
      // plan.
      merged.sources.push_back({plan.importer, *plan.origin, std::move(workspace_id), plan.source_keys, linked});
    }

    append(merged.resources.workspaces, plan.resources.workspaces);
    append(merged.resources.environments, plan.resources.environments);
    append(merged.resources.folders, plan.resources.folders);
    append(merged.resources.http_requests, plan.resources.http_requests);
    append(merged.resources.grpc_requests, plan.resources.grpc_requests);
    append(merged.resources.websocket_requests, plan.resources.websocket_requests);
    append(merged.items, plan.items);
    for (auto& [id, key] : plan.source_keys) merged.source_keys.insert_or_assign(id, std::move(key));
    for (ImportPlanWarning& warning : plan.warnings) {
      if (std::ranges::find(merged.warnings, warning) == merged.warnings.end()) merged.warnings.push_back(std::move(warning));
    }
  }
  // Importer names appear once, in order of first use: inputs from a, b and a give "a, b".
  merged.importer = fmt::format("{}", fmt::join(importers, ", "));
  // The parts were planned separately, so the merged whole is validated before it is returned.
  if (auto valid = validate_import_plan(merged); !valid) return std::unexpected(std::move(valid.error()));
  return merged;
}

}  // namespace quib::import
