// The commit of a reviewed plan and its checks. A plan comes back from the front end and is
// not trusted: besides its shape, the records it names are checked against the store inside
// the write transaction before anything is written.
#include "quib/import/commit.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "quib/import/linked_sources.hpp"
#include "quib/models/queries/batch.hpp"
#include "quib/models/queries/deletes.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/lookups.hpp"
#include "records.hpp"

namespace quib::import {
namespace {

using ItemMap = std::map<std::string, ImportPlanItem, std::less<>>;
using IdSet = std::set<std::string, std::less<>>;

// Wraps the text as an unexpected GenericError, which converts to the result type of whichever
// check returns it.
std::unexpected<ModelError> refuse(std::string text) {
  return std::unexpected(ModelError::generic_error(std::move(text)));
}

// Runs the check on the workspace_id of the records in the content lists. The list walk cannot be
// left early, so `found` latches at the first hit and later records no longer reach the check.
// Resources without content records give false.
template <class Check>
bool any_resource(const BatchUpsertResult& resources, Check&& check) {
  bool found = false;
  detail::for_each_content_list(resources, [&](const auto& list) {
    for (const auto& record : list) {
      if (!found && check(record.workspace_id)) found = true;
    }
  });
  return found;
}

// A base environment hangs directly off its workspace; a folder environment has the parent_model
// "folder" instead.
bool is_base(const models::Environment& environment) { return environment.parent_model == "workspace"; }

// Decides whether the batch may write a record, by its item. A record without an item is written.
// An Update with `selected` false is held back, while a KeepLocal with `selected` true is written
// over the local record.
bool admitted(const ItemMap& items, const std::string& id) {
  const auto found = items.find(id);
  if (found == items.end()) return true;
  const ImportPlanItem& item = found->second;
  switch (item.action) {
    case ImportPlanAction::Create:
    case ImportPlanAction::Update:
    case ImportPlanAction::KeepLocal:
    case ImportPlanAction::Ignored: return item.selected;
    case ImportPlanAction::Delete:
    case ImportPlanAction::Unchanged: return false;
    // A conflict ignores `selected`. An absent resolution compares unequal to TakeSource, so an
    // undecided conflict leaves the stored record as it is.
    case ImportPlanAction::Conflict: return item.resolution == ImportConflictResolution::TakeSource;
  }
  return false;
}

// Unselected new (or ignored) folders and everything below them.
IdSet skipped_folders(const std::vector<models::Folder>& folders, const ItemMap& items) {
  IdSet skipped;
  for (const models::Folder& folder : folders) {
    const auto found = items.find(folder.id);
    if (found == items.end()) continue;
    const ImportPlanItem& item = found->second;
    // An unselected Update does not start a skipped subtree: it holds back the folder's own row
    // through `admitted`, and the records below it can still be written.
    if ((item.action == ImportPlanAction::Create || item.action == ImportPlanAction::Ignored) && !item.selected) {
      skipped.insert(folder.id);
    }
  }
  // Folders may be listed before their parents, so the passes repeat until one adds nothing. With
  // the list C (in B), B (in A), A and only A skipped, the first pass adds B, the second adds C
  // and the third ends the loop. Folders that form a cycle cannot keep it running, because a
  // repeated insert does not count as growth.
  for (bool grew = true; grew;) {
    grew = false;
    for (const models::Folder& folder : folders) {
      if (folder.folder_id && skipped.contains(*folder.folder_id) && skipped.insert(folder.id).second) grew = true;
    }
  }
  return skipped;
}

// The sources the commit records: the plan's own, or one made from its origin.
std::vector<ImportPlanSource> sources_to_record(const ImportPlan& plan, const BatchUpsertResult& written) {
  // The plan's own sources take precedence over its origin; a plan with neither records nothing.
  if (!plan.sources.empty()) return plan.sources;
  if (!plan.origin) return {};
  std::string workspace_id;
  if (const auto* existing = std::get_if<ExistingWorkspace>(&plan.destination)) {
    workspace_id = existing->workspace_id;
  } else if (!written.workspaces.empty()) {
    // With several new workspaces, a source made from the origin is recorded under the first.
    workspace_id = written.workspaces.front().id;
  } else {
    return {};
  }
  return {ImportPlanSource{plan.importer, *plan.origin, std::move(workspace_id), plan.source_keys, std::nullopt}};
}

// The records the plan's sources imported into the destination before: the only stored
// records the plan may overwrite or delete.
std::expected<IdSet, ModelError> records_of_plan_sources(models::ClientDb& db, const ImportPlan& plan,
                                                         const std::vector<ImportPlanSource>& sources) {
  // The workspaces this plan writes into: the existing destination, or the new ones it brings. A
  // source has to name one of them.
  IdSet workspaces;
  if (const auto* existing = std::get_if<ExistingWorkspace>(&plan.destination)) {
    workspaces.insert(existing->workspace_id);
  } else {
    for (const models::Workspace& workspace : plan.resources.workspaces) workspaces.insert(workspace.id);
  }
  IdSet imported;
  for (const ImportPlanSource& source : sources) {
    if (!workspaces.contains(source.workspace_id)) {
      return refuse(fmt::format("An import plan source names workspace {}, which the plan does not import into",
                                source.workspace_id));
    }
    std::optional<models::ImportSource> linked;
    if (!plan.sources.empty()) {
      // A source without a linked id claims no earlier import, so it adds nothing to the result,
      // and stored records it names will be refused by check_target.
      if (!source.linked_source_id) continue;
      auto found = db.db().find_optional<models::ImportSource>("id", *source.linked_source_id);
      if (!found) return std::unexpected(std::move(found.error()));
      // A missing source row and one of another workspace are refused with the same message; a
      // failed read was already returned as its own error above.
      if (!*found || (*found)->workspace_id != source.workspace_id) {
        return refuse(fmt::format("An import plan must not link to import source {}, which is not in workspace {}",
                                  *source.linked_source_id, source.workspace_id));
      }
      linked = std::move(**found);
    } else {
      // A source made from the origin carries no linked id, so the match is worked out again from
      // its importer, origin and source keys. An ambiguous or absent match leaves `linked` empty,
      // and the source then permits no overwrites.
      auto match = find_linked_import_source(db, source.workspace_id, source.importer, source.origin.origin,
                                             source_key_set(source.source_keys));
      if (!match) return std::unexpected(std::move(match.error()));
      if (auto* found = std::get_if<LinkedSourceFound>(&*match)) linked = std::move(found->source);
    }
    if (!linked) continue;
    auto rows = models::list_import_source_resources(db, linked->id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
      // A link row may name no local record; such a row permits nothing.
      if (row.model_id) imported.insert(*row.model_id);
    }
  }
  return imported;
}

// Passes an id that is not stored yet. A stored record passes when it lies in the destination
// workspace and its id is in `imported`; a folder of the right workspace that the user created by
// hand is therefore refused.
template <class R>
std::expected<void, ModelError> check_target(models::ClientDb& db, const std::string& id,
                                             const std::optional<std::string>& destination,
                                             const IdSet& imported) {
  auto stored = db.db().find_optional<R>("id", id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  bool ours = false;
  // `ours` stays false for a workspace, so a plan that brings a workspace whose id is already
  // stored is refused. In a new-workspace plan `destination` is empty, which refuses stored
  // records of the other kinds too.
  if constexpr (!std::is_same_v<R, models::Workspace>) {
    ours = destination && (*stored)->workspace_id == *destination && imported.contains(id);
  }
  if (ours) return {};
  return refuse(fmt::format("An import plan must not change {} {}, which its sources did not import",
                            model_text(detail::kind_of<R>()), id));
}

// Turns the item's runtime kind into the record type check_target needs. A workspace passes
// unchecked because delete_imported_model does nothing for that kind.
std::expected<void, ModelError> check_delete_target(models::ClientDb& db, const ImportPlanItem& item,
                                                    const std::optional<std::string>& destination,
                                                    const IdSet& imported) {
  switch (item.model) {
    case ImportResourceType::Workspace: return {};
    case ImportResourceType::Environment:
      return check_target<models::Environment>(db, item.model_id, destination, imported);
    case ImportResourceType::Folder: return check_target<models::Folder>(db, item.model_id, destination, imported);
    case ImportResourceType::HttpRequest:
      return check_target<models::HttpRequest>(db, item.model_id, destination, imported);
    case ImportResourceType::GrpcRequest:
      return check_target<models::GrpcRequest>(db, item.model_id, destination, imported);
    case ImportResourceType::WebsocketRequest:
      return check_target<models::WebsocketRequest>(db, item.model_id, destination, imported);
  }
  return {};
}

// Every record the plan names must be new, or one of the destination's that its sources
// imported; a forged plan cannot reach into another workspace or over records of its own.
std::expected<void, ModelError> check_plan_targets(models::ClientDb& db, const ImportPlan& plan,
                                                   const std::vector<ImportPlanSource>& sources) {
  auto imported = records_of_plan_sources(db, plan, sources);
  if (!imported) return std::unexpected(std::move(imported.error()));
  std::optional<std::string> destination;
  if (const auto* existing = std::get_if<ExistingWorkspace>(&plan.destination)) destination = existing->workspace_id;

  // Starts as success and keeps the first failure; once it is set, the remaining records cause no
  // further reads.
  std::expected<void, ModelError> checked;
  const auto check_all = [&](const auto& list) {
    using R = typename std::decay_t<decltype(list)>::value_type;
    for (const auto& record : list) {
      if (checked) checked = check_target<R>(db, record.id, destination, *imported);
    }
  };
  // Workspaces are not among the content lists, so they are checked separately. Records the user
  // left unselected are checked as well, so one foreign record refuses the whole plan.
  check_all(plan.resources.workspaces);
  detail::for_each_content_list(plan.resources, check_all);
  // Deletions are named by items rather than by `resources`. The condition matches the one
  // apply_import_plan uses when it deletes, so whatever is deleted there has been checked here.
  for (const ImportPlanItem& item : plan.items) {
    if (checked && item.action == ImportPlanAction::Delete && item.selected) {
      checked = check_delete_target(db, item, destination, *imported);
    }
  }
  return checked;
}

}  // namespace

bool any_resource_outside_workspaces(const BatchUpsertResult& resources,
                                     const std::set<std::string, std::less<>>& workspace_ids) {
  return any_resource(resources, [&](const std::string& id) { return !workspace_ids.contains(id); });
}

bool any_resource_of_another_workspace(const BatchUpsertResult& resources, std::string_view workspace_id) {
  return any_resource(resources, [&](const std::string& id) { return id != workspace_id; });
}

std::expected<void, ModelError> validate_import_plan(const ImportPlan& plan) {
  const BatchUpsertResult& resources = plan.resources;
  if (const auto* existing = std::get_if<ExistingWorkspace>(&plan.destination)) {
    if (!resources.workspaces.empty()) {
      return refuse("An existing-workspace import plan must not contain workspace updates");
    }
    if (any_resource_of_another_workspace(resources, existing->workspace_id)) {
      return refuse("An existing-workspace import plan contains resources for another workspace");
    }
    for (const models::Environment& environment : resources.environments) {
      if (!is_base(environment)) continue;
      // A base environment may go into an existing workspace if an item for its id treats it as a
      // record already there. With a Create or Ignored item, or none, it would be a second base
      // and is refused. Whether the plan's sources really imported it is settled later, by
      // check_plan_targets.
      const bool replaces_own = std::ranges::any_of(plan.items, [&](const ImportPlanItem& item) {
        return item.model_id == environment.id &&
               (item.action == ImportPlanAction::Update || item.action == ImportPlanAction::Delete ||
                item.action == ImportPlanAction::Unchanged || item.action == ImportPlanAction::KeepLocal ||
                item.action == ImportPlanAction::Conflict);
      });
      if (!replaces_own) return refuse("An existing-workspace import plan must not replace the base environment");
    }
  } else {
    IdSet workspaces;
    for (const models::Workspace& workspace : resources.workspaces) workspaces.insert(workspace.id);
    if (workspaces.empty()) return refuse("A new-workspace import plan has no workspace");
    if (any_resource_outside_workspaces(resources, workspaces)) {
      return refuse("A new-workspace import plan contains resources outside its workspaces");
    }
    IdSet with_base;
    for (const models::Environment& environment : resources.environments) {
      // The insert fails on the second base environment of the same workspace. A workspace that
      // brings none passes.
      if (is_base(environment) && !with_base.insert(environment.workspace_id).second) {
        return refuse("A new-workspace import plan contains multiple base environments for one workspace");
      }
    }
  }
  // For both destinations, a folder environment must belong to a folder that the plan itself
  // carries; one without a parent id is refused too.
  IdSet folders;
  for (const models::Folder& folder : resources.folders) folders.insert(folder.id);
  for (const models::Environment& environment : resources.environments) {
    if (environment.parent_model == "folder" && (!environment.parent_id || !folders.contains(*environment.parent_id))) {
      return refuse("An import plan must not replace an existing folder environment");
    }
  }
  return {};
}

// Takes the plan by value because apply_import_plan moves the requests out of it. The shape is
// checked first, so a malformed plan is refused before a transaction is opened.
std::expected<BatchUpsertResult, ModelError> commit_import(models::QueryManager& query_manager, ImportPlan plan) {
  if (auto valid = validate_import_plan(plan); !valid) return std::unexpected(std::move(valid.error()));
  import_log().info("Committing staged import from {}", plan.importer);
  return query_manager.with_tx([&](models::ClientDb& db) -> std::expected<BatchUpsertResult, ModelError> {
    // Has to precede apply_import_plan, which uses the destination's workspace id without looking
    // the workspace up.
    if (auto checked = validate_existing_destination(db, plan.destination); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return apply_import_plan(db, plan);
  });
}

// The order matters: check the targets, filter, upsert, delete, then record the sources. The first
// error ends the sequence and is returned to the caller's transaction.
std::expected<BatchUpsertResult, ModelError> apply_import_plan(models::ClientDb& db, ImportPlan& plan) {
  ItemMap items;
  // If two items name the same id, the later one decides whether the record is written.
  for (const ImportPlanItem& item : plan.items) items.insert_or_assign(item.model_id, item);
  BatchUpsertResult& resources = plan.resources;

  // The sources as they will be recorded; a plan without workspaces records none, so an
  // empty written list stands in for the batch's result here.
  std::vector<ImportPlanSource> sources = sources_to_record(plan, resources);
  // Must run before the upsert. Afterwards the plan's own new records would be found in the store
  // and refused as records its sources did not import.
  if (auto targets = check_plan_targets(db, plan, sources); !targets) return std::unexpected(std::move(targets.error()));

  const IdSet skipped = skipped_folders(resources.folders, items);
  std::vector<models::Environment> environments;
  for (const models::Environment& environment : resources.environments) {
    // A folder environment goes with its folder: selected or not, it is dropped when that folder
    // is skipped.
    const bool in_skipped = environment.parent_model == "folder" && environment.parent_id &&
                            skipped.contains(*environment.parent_id);
    if (admitted(items, environment.id) && !in_skipped) environments.push_back(environment);
  }
  std::vector<models::Folder> folders;
  for (const models::Folder& folder : resources.folders) {
    // Both tests are needed. A selected folder inside an unselected new one is admitted by its own
    // item, yet writing it would leave it pointing at a parent that is not stored.
    if (admitted(items, folder.id) && !skipped.contains(folder.id)) folders.push_back(folder);
  }
  // Moved out of the plan, so an import's requests are not held twice: after the write only
  // their ids are read (the source links), and each keeps its id.
  const auto requests = [&](auto& list) {
    std::remove_reference_t<decltype(list)> kept;
    kept.reserve(list.size());
    for (auto& request : list) {
      if (admitted(items, request.id) && !(request.folder_id && skipped.contains(*request.folder_id))) {
        kept.push_back(std::move(request));
        // The move leaves the id in an unspecified state, so it is copied back from the kept
        // request. Requests that were not admitted stay whole in the plan.
        request.id = kept.back().id;
      }
    }
    return kept;
  };
  // Workspaces go in unfiltered. The three `requests` calls may be evaluated in any order, which
  // does not matter because each empties a different list.
  auto written = models::batch_upsert(db, resources.workspaces, std::move(environments), std::move(folders),
                                      requests(resources.http_requests), requests(resources.grpc_requests),
                                      requests(resources.websocket_requests), models::UpdateSourceImport{});
  if (!written) return written;

  // Deletion follows the upsert, so a record the batch moved to another folder is already stored
  // there when its old folder goes. The first pass takes everything but folders and the second
  // takes the folders, so a record with its own delete item is removed by its own call before a
  // folder that may contain it.
  for (const bool folders_pass : {false, true}) {
    for (const ImportPlanItem& item : plan.items) {
      if (item.action != ImportPlanAction::Delete || !item.selected) continue;
      if ((item.model == ImportResourceType::Folder) != folders_pass) continue;
      if (auto removed = delete_imported_model(db, item.model, item.model_id); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
  }

  // Works out the sources again, this time from the stored result, so a source made from the
  // origin takes the new workspace's id as the batch returned it. `items` still holds the full
  // plan, including records that were not written.
  for (const ImportPlanSource& source : sources_to_record(plan, *written)) {
    if (auto recorded = record_import_source(db, plan, source, items, *written); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return written;
}

// Each kind pairs a read with an erase, since the delete queries take the whole record rather than
// its id.
std::expected<void, ModelError> delete_imported_model(models::ClientDb& db, ImportResourceType kind,
                                                      std::string_view id) {
  const models::UpdateSource source = models::UpdateSourceImport{};
  // A record that cannot be read (deleted meanwhile, among others) is left alone.
  const auto remove = [&](auto read, auto erase) -> std::expected<void, ModelError> {
    auto record = read();
    // A failed read counts as success. If folders A and B, with B inside A, both have delete
    // items, deleting A may already have removed B; B's own turn then finds nothing and the commit
    // goes on.
    if (!record) return {};
    if (auto removed = erase(*record); !removed) return std::unexpected(std::move(removed.error()));
    return {};
  };
  switch (kind) {
    // An import does not delete workspaces, so such an item is accepted without effect.
    case ImportResourceType::Workspace: return {};
    case ImportResourceType::Environment:
      return remove([&] { return models::get_environment(db, id); },
                    [&](const auto& r) { return models::delete_environment(db, r, source); });
    case ImportResourceType::Folder:
      return remove([&] { return models::get_folder(db, id); },
                    [&](const auto& r) { return models::delete_folder(db, r, source); });
    case ImportResourceType::HttpRequest:
      return remove([&] { return models::get_http_request(db, id); },
                    [&](const auto& r) { return models::delete_http_request(db, r, source); });
    case ImportResourceType::GrpcRequest:
      return remove([&] { return models::get_grpc_request(db, id); },
                    [&](const auto& r) { return models::delete_grpc_request(db, r, source); });
    case ImportResourceType::WebsocketRequest:
      return remove([&] { return models::get_websocket_request(db, id); },
                    [&](const auto& r) { return models::delete_websocket_request(db, r, source); });
  }
  return {};
}

}  // namespace quib::import
