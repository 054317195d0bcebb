// The per-input planner: importer ids become the ids the records will have, the records move
// into the destination, environments get consistent parents, template references follow the new
// ids, every record gets a source key and an item, and an earlier import of the same origin is
// reconciled with. Reads only.
#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "quib/import/linked_sources.hpp"
#include "quib/import/planner.hpp"
#include "quib/import/source_keys.hpp"
#include "quib/import/templates.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/lookups.hpp"
#include "records.hpp"

namespace quib::import {
namespace {

using IdMap = import_templates::IdMap;

// Stripped from importer names when a workspace has to be named after its importer.
constexpr std::string_view kImporterPrefix = "@quib/importer-";
// Shared by the placer that writes this warning and by keep_base_environments, which finds it
// again by its title. Both must use this constant.
constexpr std::string_view kKeptSeparateTitle = "Base environment kept separate";

// The prefix is dereferenced without a check, so R must be a record type whose kind has an id
// prefix.
template <class R>
std::string new_id() {
  return models::generate_prefixed_model_id(*R::kind.id_prefix);
}

// "postman Import" for "@quib/importer-postman", the whole name otherwise.
std::string import_workspace_name(std::string_view importer) {
  if (importer.size() >= kImporterPrefix.size() && importer.starts_with(kImporterPrefix)) {
    importer.remove_prefix(kImporterPrefix.size());
  }
  return fmt::format("{} Import", importer);
}

// Information is the default level; the callers that report an ambiguous source or a second copy
// pass Warning explicitly.
ImportPlanWarning warning(std::string title, std::string detail,
                          ImportPlanWarningLevel level = ImportPlanWarningLevel::Info) {
  return {std::move(title), std::move(detail), level};
}

// What a "kept separate" warning needs to say about one base environment that was renamed on its
// way into an existing workspace.
struct KeptSeparate {
  std::string old_name;
  std::string new_name;
  std::size_t variables = 0;
};

// The keys of one planned record, before they are made distinct.
struct KeyRecord {
  // Used when no other record without an importer key has the same primary key.
  std::string primary;
  // The more specific choice when primary keys collide. For kinds other than requests it equals
  // the primary.
  std::string secondary;
  // The id the record has in the plan, under which its final key is stored.
  std::string planned_id;
  // When set, it takes precedence over both fallback keys.
  std::optional<std::string> importer_key;
};

// An empty method counts as GET, so a request delivered without a method gets the same descriptor
// as one that says GET. The text feeds the fallback keys, so changing its form changes the keys
// computed for later imports.
std::string request_descriptor(const models::HttpRequest& r) {
  return fmt::format("{} {}", r.method.empty() ? "GET" : r.method, r.url);
}
// Missing parts become empty text but the separators stay: url "u", service "S" and method "M"
// give "u S/M", while "u" alone gives "u /".
std::string request_descriptor(const models::GrpcRequest& r) {
  return fmt::format("{} {}/{}", r.url, r.service.value_or(""), r.method.value_or(""));
}
std::string request_descriptor(const models::WebsocketRequest& r) { return r.url; }

// The source key of every planned record, from the record the importer delivered at the same
// position: the importer's key, else the fallback key, made distinct with "~2", "~3".
class KeyBuilder {
 public:
  // Copies name and parent of each folder under its delivered id, so folder paths can be looked up
  // however the planned folders change later. If an id occurs twice, the later folder counts. The
  // importer keys are held by reference and must outlive the builder.
  KeyBuilder(const BatchUpsertResult& delivered, const std::optional<SourceKeys>& importer_keys)
      : importer_keys_(importer_keys) {
    for (const models::Folder& folder : delivered.folders) {
      folders_.insert_or_assign(folder.id, std::pair{folder.name, folder.folder_id});
    }
  }

  // Takes both forms of the record's identity: the delivered id finds the importer's key, the
  // planned id is what the result is stored under.
  void add_workspace(const models::Workspace& delivered, const std::string& planned_id) {
    add(fallback_source_key("workspace", {}, delivered.name), planned_id, delivered.id);
  }
  // This workspace was never delivered, so there is no delivered id to look up and no importer
  // key. Its key comes from the planned name, after that name was made unique.
  void add_made_workspace(const models::Workspace& planned) {
    const std::string key = fallback_source_key("workspace", {}, planned.name);
    records_.push_back({key, key, planned.id, std::nullopt});
  }
  void add_environment(const models::Environment& delivered, const std::string& planned_id) {
    // Only a folder environment has a path; one that belongs to a workspace or stands alone gets
    // its key from the name with an empty path.
    const auto path = delivered.parent_model == "folder" ? folder_name_path(folders_, delivered.parent_id)
                                                         : std::vector<std::string>{};
    add(fallback_source_key("environment", path, delivered.name), planned_id, delivered.id);
  }
  void add_folder(const models::Folder& delivered, const std::string& planned_id) {
    add(fallback_source_key("folder", folder_name_path(folders_, delivered.folder_id), delivered.name),
        planned_id, delivered.id);
  }
  // A request's keys, taken from it as delivered before it is placed; added (in the list's order)
  // after the other kinds.
  template <class Request>
  KeyRecord request_keys(const Request& delivered, const std::string& planned_id) const {
    // The folder path is looked up by the delivered folder id, and the importer key by the
    // delivered request id. Once the request is placed, both fields hold planned ids and neither
    // lookup would match.
    auto [primary, secondary] = request_fallback_source_keys(
        model_text(detail::kind_of<Request>()), folder_name_path(folders_, delivered.folder_id),
        delivered.name, request_descriptor(delivered));
    return {std::move(primary), std::move(secondary), planned_id, importer_key(delivered.id)};
  }
  // Moves the records out and empties the caller's list, so a list can't be added twice by
  // mistake.
  void add_requests(std::vector<KeyRecord>& keyed) {
    std::move(keyed.begin(), keyed.end(), std::back_inserter(records_));
    keyed.clear();
  }

  // Works in two passes, since whether a primary key is unique is known only after all records are
  // counted. Two requests with the same primary both fall back to their secondary; if those are
  // equal too, say "s", the first gets "s" and the second "s~2". Records are handled in the order
  // they were added, so that order decides who gets a suffix, and changing it changes the keys.
  SourceKeys build() const {
    std::map<std::string, std::size_t, std::less<>> primaries;
    for (const KeyRecord& record : records_) {
      // Records with an importer key are left out of the count: they don't use their primary, so
      // they must not push another record to its secondary.
      if (!record.importer_key) ++primaries[record.primary];
    }
    SourceKeys keys;
    Names taken;
    for (const KeyRecord& record : records_) {
      const std::string& base = record.importer_key          ? *record.importer_key
                                : primaries[record.primary] == 1 ? record.primary
                                                                 : record.secondary;
      std::string key = base;
      // Each candidate is checked against the keys already given, whatever their origin, so a
      // fallback key can't repeat an importer key and a generated "a~2" gives way to a real "a~2"
      // that came earlier.
      for (std::uint64_t n = 2; taken.contains(key); ++n) key = fmt::format("{}~{}", base, n);
      taken.insert(key);
      keys[record.planned_id] = std::move(key);
    }
    return keys;
  }

 private:
  // Primary and secondary are the same here, so equal keys of these kinds are told apart by the
  // suffix alone.
  void add(std::string key, const std::string& planned_id, const std::string& delivered_id) {
    records_.push_back({key, key, planned_id, importer_key(delivered_id)});
  }
  // Nullopt means either that the importer supplied no keys at all or that it has none for this
  // record; build then uses the fallback key in both cases.
  std::optional<std::string> importer_key(const std::string& delivered_id) const {
    if (!importer_keys_) return std::nullopt;
    const auto found = importer_keys_->find(delivered_id);
    if (found == importer_keys_->end()) return std::nullopt;
    return found->second;
  }

  const std::optional<SourceKeys>& importer_keys_;
  FolderTable folders_;
  std::vector<KeyRecord> records_;
};

// The display name of a local record's JSON value, or "Unknown" when it reads as no record.
std::string local_display_name(const codec::Json& value) {
  // Reads from a copy, because the caller goes on to take the parent from the same value.
  auto model = codec::from_json_value<models::AnyModel>(codec::Json(value));
  return model ? models::model_display_name(*model) : "Unknown";
}

// Tells a missing member from one that holds no string: both give nullopt, but present is false
// only for the first. The flag is overwritten on every call, so it must be read before the next
// one.
std::optional<std::string> string_member(const codec::Json& value, const char* name, bool& present) {
  const auto found = value.find(name);
  present = found != value.end();
  if (!present || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Reconciliation with the import source this input updates (step 12).
struct Reconciler {
  // Changed in place: its resources, source keys and warnings are rewritten, and its items are
  // filled at the end.
  ImportPlan& plan;
  // The environments as the importer gave them, at the same positions as those in the plan; their
  // original names are taken from here.
  const BatchUpsertResult& delivered;
  // The keys this import delivers. A remembered row whose key isn't among them has gone from the
  // source.
  const SourceKeySet& key_set;
  const models::ImportSource& source;

  // The order matters. Links to local records are found first, then templates, ids and source keys
  // are moved over to the local ids, then base environments and ignored folders are settled. Only
  // after that are items made, since they are planned from the final records. Deletions come last.
  // The first error ends the run, and the plan may then be partly rewritten.
  std::expected<void, ModelError> run(models::ClientDbReader& db) {
    PlanningContext context;
    context.db = &db;
    context.workspace_id = source.workspace_id;
    // A pointer to the plan's own map, so the link calls see it under planned ids and the item
    // calls see it under local ids, once the map has been replaced in place.
    context.source_keys = &plan.source_keys;
    auto rows = models::list_import_source_resources(db, source.id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& row : *rows) {
      // The key is copied out first because the row that holds it is moved in the same call.
      std::string key = row.source_key;
      context.links.insert_or_assign(std::move(key), std::move(row));
    }

    BatchUpsertResult& resources = plan.resources;
    std::expected<void, ModelError> linked;
    const auto link_all = [&](const auto& list) {
      using R = typename std::decay_t<decltype(list)>::value_type;
      for (const auto& record : list) {
        // A return here would leave only the lambda, so the first error is kept in linked and
        // turns the remaining calls into no-ops. The item loop below works the same way.
        if (linked) linked = link_existing_resource(context, record.id, detail::kind_of<R>());
      }
    };
    link_all(resources.folders);
    link_all(resources.environments);
    link_all(resources.http_requests);
    link_all(resources.grpc_requests);
    link_all(resources.websocket_requests);
    if (!linked) return linked;

    // Templates already carry the planned ids at this point, so the map leads from planned to
    // local ids. Only requests that were linked to a local one are listed. If a request was
    // planned as "new1" and linked to "old1", the map holds "new1" with "old1".
    IdMap local_requests;
    for (const models::HttpRequest& request : resources.http_requests) {
      if (const auto found = context.id_rewrites.find(request.id); found != context.id_rewrites.end()) {
        local_requests[request.id] = found->second;
      }
    }
    if (auto rewritten = import_templates::rewrite_resource_templates(resources, local_requests); !rewritten) {
      return rewritten;
    }

    const auto& ids = context.id_rewrites;
    // The record's own id and its references must be rewritten together, or a child would point to
    // a planned folder id that no longer exists in the plan.
    for (models::Folder& folder : resources.folders) {
      folder.id = rewrite_id(ids, folder.id);
      if (folder.folder_id) folder.folder_id = rewrite_id(ids, *folder.folder_id);
    }
    for (models::Environment& environment : resources.environments) {
      environment.id = rewrite_id(ids, environment.id);
      // Only folder environments hold a folder id in parent_id, so the other kinds are left as
      // they are.
      if (environment.parent_model == "folder" && environment.parent_id) {
        environment.parent_id = rewrite_id(ids, *environment.parent_id);
      }
    }
    const auto rewrite_requests = [&](auto& list) {
      for (auto& request : list) {
        request.id = rewrite_id(ids, request.id);
        if (request.folder_id) request.folder_id = rewrite_id(ids, *request.folder_id);
      }
    };
    rewrite_requests(resources.http_requests);
    rewrite_requests(resources.grpc_requests);
    rewrite_requests(resources.websocket_requests);
    // The source keys are stored by record id and have to follow the rewritten ids. The key texts
    // don't change, which is why key_set remains valid.
    SourceKeys rekeyed;
    for (auto& [id, key] : plan.source_keys) rekeyed[rewrite_id(ids, id)] = std::move(key);
    plan.source_keys = std::move(rekeyed);

    // Needs the local ids set above, and has to run before the items are made so that they show
    // the restored name and parent.
    keep_base_environments(context);

    // Records each folder's parent and marks the ignored folders for the whole list before the
    // first item is planned. The item calls therefore get complete tables, even if a folder stands
    // before its parent in the list.
    for (const models::Folder& folder : resources.folders) {
      context.folder_parents[folder.id] = folder.folder_id;
      const models::ImportSourceResource* link = nullptr;
      if (const auto key = plan.source_keys.find(folder.id); key != plan.source_keys.end()) {
        if (const auto row = context.links.find(key->second); row != context.links.end()) link = &row->second;
      }
      // The source key is remembered as a folder, yet linking brought up no local record with this
      // id: the row has no model id, has another one, or its record wasn't loaded. A folder
      // without a remembered row is new and is not marked.
      if (link && resource_type_from_model(link->model_type) == ImportResourceType::Folder &&
          (!link->model_id || *link->model_id != folder.id || !context.local_records.contains(folder.id))) {
        context.ignored_folders.insert(folder.id);
      }
    }

    std::expected<void, ModelError> itemized;
    const auto items_of = [&](const auto& list) {
      using R = typename std::decay_t<decltype(list)>::value_type;
      for (const auto& record : list) {
        if (itemized) itemized = plan_item_for_resource(context, record, detail::kind_of<R>(), detail::parent_of(record));
      }
    };
    items_of(resources.folders);
    items_of(resources.http_requests);
    items_of(resources.grpc_requests);
    items_of(resources.websocket_requests);
    items_of(resources.environments);
    if (!itemized) return itemized;

    // Turns remembered rows that the source no longer delivers into deletions. Rows of an unknown
    // kind, rows without a model id and rows whose local record is already gone are skipped, as
    // there is nothing left to delete.
    for (const auto& [key, row] : context.links) {
      if (key_set.contains(key)) continue;
      const auto kind = resource_type_from_model(row.model_type);
      if (!kind || !row.model_id) continue;
      auto local = find_local_model_value(db, *kind, *row.model_id);
      if (!local) return std::unexpected(std::move(local.error()));
      if (!*local) continue;
      const codec::Json& value = **local;
      bool present = false;
      const auto workspace = string_member(value, "workspaceId", present);
      // A record moved to another workspace is left alone. One without a workspaceId string gives
      // nullopt, which also differs from the source's workspace.
      if (workspace != source.workspace_id) continue;
      ImportPlanItem item;
      item.action = ImportPlanAction::Delete;
      item.model = *kind;
      item.model_id = *row.model_id;
      item.name = local_display_name(value);
      item.parent_id = string_member(value, "folderId", present);
      // parentId is consulted only when there is no folderId member at all. A folderId that is
      // null means the top level and leaves the parent empty.
      if (!present) item.parent_id = string_member(value, "parentId", present);
      // Deletions are proposed but not preselected.
      item.selected = false;
      context.items.push_back(std::move(item));
    }
    plan.items = std::move(context.items);
    return {};
  }

  // A base environment linked to the workspace's own base environment stays the base: its name
  // comes back and its "kept separate" warning goes.
  void keep_base_environments(const PlanningContext& context) {
    // Collects the delivered names of the restored environments, which is how their warnings are
    // found afterwards.
    Names restored;
    auto& environments = plan.resources.environments;
    for (std::size_t i = 0; i < environments.size(); ++i) {
      // The environment ids are local by now, so a hit means that this environment is linked to an
      // existing record.
      const auto local = context.local_records.find(environments[i].id);
      if (local == context.local_records.end()) continue;
      const auto parent = local->second.find("parentModel");
      if (parent == local->second.end() || !parent->is_string() ||
          parent->get_ref<const std::string&>() != "workspace") {
        continue;
      }
      // Undoes what EnvironmentPlacer did: "Globals (Imported)" becomes "Globals" again and
      // belongs to the workspace. Taking the name by index relies on the environments being in
      // delivered order, so nothing before this may sort or drop them.
      environments[i].name = delivered.environments[i].name;
      environments[i].parent_model = "workspace";
      environments[i].parent_id.reset();
      restored.insert(environments[i].name);
    }
    if (restored.empty()) return;
    std::erase_if(plan.warnings, [&](const ImportPlanWarning& w) {
      if (w.title != kKeptSeparateTitle) return false;
      for (const std::string& name : restored) {
        // Matches the start of the text written by add_warnings, arrow included. "Globals"
        // therefore matches the warning for "Globals" but not one for "Globals 2". The two formats
        // must be changed together.
        if (w.detail.starts_with(name + " \xe2\x86\x92 ")) return true;
      }
      return false;
    });
  }
};

// Runs `read` on a pooled connection of its own; the connection goes back when it returns.
template <class Read>
std::expected<void, ModelError> with_reader(models::QueryManager& query_manager, Read&& read) {
  auto db = query_manager.connect();
  if (!db) return std::unexpected(std::move(db.error()));
  return read(*db);
}

// Passes an error on from a result of one type to a function that returns another. The error is
// moved out, so the result must not be used afterwards; call it only when the result holds an
// error.
template <class T>
std::expected<void, ModelError> failed(std::expected<T, ModelError>& result) {
  return std::unexpected(std::move(result.error()));
}

// Where the delivered records land: the ids their workspaces and folders get, and the
// workspace and folder of a record whose own the importer did not deliver.
struct Placement {
  // From delivered workspace id to planned one. With an existing destination, each delivered id
  // leads to that one workspace.
  IdMap workspace_ids;
  // From delivered folder id to planned one, filled for all folders before any record is placed.
  IdMap folder_ids;
  std::string default_workspace;
  // Stays empty for a new destination. For an existing one it is the folder chosen there, if any.
  std::optional<std::string> default_folder;
  bool made_workspace = false;  // the importer delivered none, so the plan made one

  // Expects the delivered id and replaces it, so it may run only once per record. A second call
  // would not find the planned id and would move the record to the default workspace.
  void place_in_workspace(std::string& workspace_id) const {
    const auto found = workspace_ids.find(workspace_id);
    workspace_id = found == workspace_ids.end() ? default_workspace : found->second;
  }
  // A record without a folder and one whose folder wasn't delivered are treated alike: both go to
  // the default folder. With destination folder "f", a top-level request lands in "f", while a
  // request in a delivered folder follows that folder's new id.
  void place_in_folder(std::optional<std::string>& folder_id) const {
    const auto found = folder_id ? folder_ids.find(*folder_id) : folder_ids.end();
    folder_id = found == folder_ids.end() ? default_folder : std::optional(found->second);
  }
};

// A new destination: every delivered workspace gets a new id and a name no stored workspace
// has; without one, the plan makes one named after the importer.
std::expected<void, ModelError> place_in_new_workspaces(models::QueryManager& query_manager,
                                                        const std::string& importer,
                                                        std::vector<models::Workspace>& workspaces,
                                                        Placement& placement) {
  for (models::Workspace& workspace : workspaces) {
    std::string id = new_id<models::Workspace>();
    // The mapping is stored before the delivered id is overwritten on the next line.
    placement.workspace_ids[workspace.id] = id;
    workspace.id = std::move(id);
  }
  if (workspaces.empty()) {
    models::Workspace made;
    made.id = new_id<models::Workspace>();
    made.name = import_workspace_name(importer);
    workspaces.push_back(std::move(made));
    placement.made_workspace = true;
  }
  auto named = with_reader(query_manager, [&](models::ClientDbReader& db) -> std::expected<void, ModelError> {
    auto stored = models::list_workspaces(db);
    if (!stored) return failed(stored);
    Names taken;
    for (const models::Workspace& workspace : *stored) taken.insert(workspace.name);
    for (models::Workspace& workspace : workspaces) {
      // Each chosen name joins the taken ones at once, so two delivered workspaces with the same
      // name are kept apart from each other as well as from the stored ones.
      workspace.name = unique_name(workspace.name, taken);
      taken.insert(workspace.name);
    }
    return {};
  });
  if (!named) return named;
  // The list has at least one element here, because an empty one was given the made workspace
  // above.
  placement.default_workspace = workspaces.front().id;
  return {};
}

// An existing destination: the delivered workspaces all become it and are not written; the
// settings they would have changed are named in a warning.
std::expected<void, ModelError> place_in_existing_workspace(models::QueryManager& query_manager,
                                                            const ExistingWorkspace& existing,
                                                            std::vector<models::Workspace>& workspaces,
                                                            Placement& placement,
                                                            std::vector<ImportPlanWarning>& warnings) {
  // Has to happen before the list is cleared, as later records are placed through these ids.
  for (const models::Workspace& workspace : workspaces) placement.workspace_ids[workspace.id] = existing.workspace_id;
  if (!workspaces.empty()) {
    auto compared = with_reader(query_manager, [&](models::ClientDbReader& db) -> std::expected<void, ModelError> {
      auto target = models::get_workspace(db, existing.workspace_id);
      if (!target) return failed(target);
      Names labels;
      for (const models::Workspace& workspace : workspaces) {
        // The labels of all delivered workspaces are merged into one set, so a setting changed by
        // several of them is named once. If nothing differs, no warning is made.
        for (std::string& label : changed_workspace_settings(workspace, *target)) labels.insert(std::move(label));
      }
      if (labels.empty()) return {};
      const std::string subject = workspaces.size() == 1 ? workspaces.front().name
                                                         : fmt::format("{} imported workspaces", workspaces.size());
      warnings.push_back(warning("Workspace settings skipped", fmt::format("{} \xc2\xb7 {}", subject, join_names(labels))));
      return {};
    });
    if (!compared) return compared;
  }
  // Cleared only after the comparison, which still needs the settings. As plan_import makes
  // workspace keys from this list, the delivered workspaces get no source key either.
  workspaces.clear();
  placement.default_workspace = existing.workspace_id;
  placement.default_folder = existing.folder_id;
  return {};
}

// Gives each request a new id and its place; its keys are taken from it as delivered, first.
template <class Request>
std::vector<KeyRecord> place_requests(std::vector<Request>& list, const Placement& placement,
                                      const KeyBuilder& keys, IdMap* ids) {
  std::vector<KeyRecord> keyed;
  keyed.reserve(list.size());
  for (Request& request : list) {
    std::string id = new_id<Request>();
    // The keys must be read while the request still has its delivered id and folder.
    keyed.push_back(keys.request_keys(request, id));
    request.model = Request::kind.model;
    // Only the HTTP requests are given a map here; the other kinds pass null and their ids are not
    // offered to the template rewriting.
    if (ids) (*ids)[request.id] = id;
    request.id = std::move(id);
    placement.place_in_workspace(request.workspace_id);
    placement.place_in_folder(request.folder_id);
  }
  return keyed;
}

// The environment rules: the first base environment of each workspace and the first
// environment of each folder keep their place; the others become environments of their own. Into
// an existing workspace no base environment is replaced: each is kept separate, and said so.
class EnvironmentPlacer {
 public:
  EnvironmentPlacer(const Placement& placement, bool into_existing)
      : placement_(placement), into_existing_(into_existing) {}

  // Changes one environment in place. The result depends on the order of the calls, since the
  // first claimant keeps the place. The workspace is set before the owners are checked, because
  // base environments are counted per planned workspace.
  void place(models::Environment& environment) {
    environment.model = models::Environment::kind.model;
    environment.id = new_id<models::Environment>();
    placement_.place_in_workspace(environment.workspace_id);
    // Looked up before the branches below change the parent fields it is read from.
    const std::optional<std::string> folder = planned_folder(environment);
    if (environment.parent_model == "workspace") {
      environment.parent_id.reset();
      if (into_existing_) {
        // The name is saved first because stand_alone appends " (Imported)" to it, and the warning
        // shows both.
        std::string old_name = environment.name;
        stand_alone(environment);
        kept_separate_.push_back({std::move(old_name), environment.name, environment.variables.size()});
      } else if (!base_owners_.insert(environment.workspace_id).second) {
        stand_alone(environment);
        bases_separated_ = true;
      }
    } else if (environment.parent_model == "environment") {
      environment.parent_id.reset();
    } else if (folder) {
      environment.parent_id = folder;
      // Unlike a separated base environment, a second environment of a folder keeps its name.
      if (!folder_owners_.insert(*folder).second) {
        environment.parent_model = "environment";
        environment.parent_id.reset();
        folders_separated_ = true;
      }
    } else {
      // Reached by a folder environment whose folder wasn't delivered, and by other parent kinds.
      // With no place to attach to, it becomes an environment of its own, without a warning.
      environment.parent_model = "environment";
      environment.parent_id.reset();
    }
  }

  // Gives one warning per base environment kept separate, but a single one for each of the other
  // two cases, however many environments were affected. To be called after the last place call.
  void add_warnings(std::vector<ImportPlanWarning>& warnings) const {
    for (const KeptSeparate& kept : kept_separate_) {
      warnings.push_back(warning(std::string(kKeptSeparateTitle),
                                 fmt::format("{} \xe2\x86\x92 {} \xc2\xb7 {} {}", kept.old_name, kept.new_name,
                                             kept.variables, kept.variables == 1 ? "variable" : "variables")));
    }
    if (bases_separated_) {
      warnings.push_back(warning("Base environments separated", "Only the first remains the base environment"));
    }
    if (folders_separated_) {
      warnings.push_back(warning("Folder environments separated", "Only the first remains attached to each folder"));
    }
  }

 private:
  // The planned folder of a folder environment whose folder was delivered.
  std::optional<std::string> planned_folder(const models::Environment& environment) const {
    if (environment.parent_model != "folder" || !environment.parent_id) return std::nullopt;
    const auto found = placement_.folder_ids.find(*environment.parent_id);
    if (found == placement_.folder_ids.end()) return std::nullopt;
    return found->second;
  }
  static void stand_alone(models::Environment& environment) {
    environment.parent_model = "environment";
    environment.name = fmt::format("{} (Imported)", environment.name);
  }

  const Placement& placement_;
  bool into_existing_;
  Names base_owners_;
  Names folder_owners_;
  bool bases_separated_ = false;
  bool folders_separated_ = false;
  std::vector<KeptSeparate> kept_separate_;
};

// The items: reconciled with the import source this input updates when one is found, else
// every record is new. Several candidates are named in a warning.
std::expected<void, ModelError> plan_items(models::QueryManager& query_manager, ImportPlan& plan,
                                           const BatchUpsertResult& delivered, const SourceKeySet& key_set,
                                           const ExistingWorkspace* existing) {
  // Stays empty without an origin or an existing destination: a new workspace can't hold an
  // earlier import, and without an origin there is nothing to search by.
  std::optional<LinkedSourceMatch> match;
  if (plan.origin && existing) {
    auto looked = with_reader(query_manager, [&](models::ClientDbReader& db) -> std::expected<void, ModelError> {
      auto found = find_linked_import_source(db, existing->workspace_id, plan.importer, plan.origin->origin, key_set);
      if (!found) return failed(found);
      match = std::move(*found);
      return {};
    });
    if (!looked) return looked;
  }
  // found points into match, whose source the reconciler only refers to, so match has to live
  // until the run has returned.
  if (auto* found = match ? std::get_if<LinkedSourceFound>(&*match) : nullptr) {
    return with_reader(query_manager, [&](models::ClientDbReader& db) {
      Reconciler reconciler{plan, delivered, key_set, found->source};
      return reconciler.run(db);
    });
  }
  // With several candidates none is chosen: the warning names them and the records are planned as
  // new below.
  if (auto* ambiguous = match ? std::get_if<LinkedSourceAmbiguous>(&*match) : nullptr) {
    Names labels;
    for (const models::ImportSource& candidate : ambiguous->candidates) labels.insert(candidate.origin_label);
    plan.warnings.push_back(warning("Imported as new", fmt::format("{} already contain these resources", join_names(labels)),
                                    ImportPlanWarningLevel::Warning));
  }
  // Reached without a linked source, for a new destination as well as an existing one.
  plan.items = new_workspace_plan_items(plan.resources);
  return {};
}

// A warning when another workspace holds an import of the same origin by the same importer.
std::expected<void, ModelError> warn_of_other_copies(models::QueryManager& query_manager, ImportPlan& plan,
                                                     const ExistingWorkspace* existing) {
  // A set of names, so two workspaces with the same name are mentioned once.
  Names holders;
  auto listed = with_reader(query_manager, [&](models::ClientDbReader& db) -> std::expected<void, ModelError> {
    auto workspaces = models::list_workspaces(db);
    if (!workspaces) return failed(workspaces);
    for (const models::Workspace& workspace : *workspaces) {
      // An earlier import in the destination itself is a matter for plan_items, not a second copy.
      if (existing && workspace.id == existing->workspace_id) continue;
      auto sources = models::list_import_sources(db, workspace.id);
      if (!sources) return failed(sources);
      const bool holds = std::ranges::any_of(*sources, [&](const models::ImportSource& source) {
        // Reads plan.origin without a check, so the caller must make sure that there is one.
        return source.importer == plan.importer && source.origin == plan.origin->origin;
      });
      if (holds) holders.insert(workspace.name);
    }
    return {};
  });
  if (!listed) return listed;
  if (!holders.empty()) {
    plan.warnings.push_back(warning(fmt::format("Already imported into {}", join_names(holders)),
                                    "Importing here makes a second copy", ImportPlanWarningLevel::Warning));
  }
  return {};
}

}  // namespace

std::expected<ImportPlan, ModelError> plan_import(models::QueryManager& query_manager,
                                                  const std::string& importer,
                                                  const ImportDestination& destination,
                                                  BatchUpsertResult resources,
                                                  const std::optional<SourceKeys>& importer_keys,
                                                  const std::optional<ImportOrigin>& origin) {
  // Null means a new destination; the pointer serves as that test throughout the planning.
  const auto* existing = std::get_if<ExistingWorkspace>(&destination);
  // Checked first, so that an invalid destination ends the planning before anything is placed.
  if (auto checked = with_reader(query_manager, [&](models::ClientDbReader& db) {
        return validate_existing_destination(db, destination);
      });
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The requests, the bulk of an import, are not kept as delivered: their keys are taken before
  // they are placed. The other kinds are.
  const BatchUpsertResult delivered{resources.workspaces, resources.environments, resources.folders, {}, {}, {}};
  KeyBuilder keys(delivered, importer_keys);

  ImportPlan plan;
  plan.importer = importer;
  plan.destination = destination;
  plan.origin = origin;

  Placement placement;
  // All folders get their new ids before the first one is placed, since a folder may come before
  // its parent in the list.
  for (const models::Folder& folder : resources.folders) placement.folder_ids[folder.id] = new_id<models::Folder>();
  auto placed = existing ? place_in_existing_workspace(query_manager, *existing, resources.workspaces, placement,
                                                       plan.warnings)
                         : place_in_new_workspaces(query_manager, importer, resources.workspaces, placement);
  if (!placed) return std::unexpected(std::move(placed.error()));

  for (models::Workspace& workspace : resources.workspaces) workspace.model = models::Workspace::kind.model;
  for (models::Folder& folder : resources.folders) {
    folder.model = models::Folder::kind.model;
    // Read with the delivered id on the right before it is replaced. Parents are resolved through
    // the same map, so the nesting is kept under the new ids.
    folder.id = placement.folder_ids[folder.id];
    placement.place_in_workspace(folder.workspace_id);
    placement.place_in_folder(folder.folder_id);
  }
  // From delivered to planned ids of the HTTP requests. It is complete only after place_requests,
  // and the template rewriting below needs all of it.
  IdMap request_ids;
  std::vector<KeyRecord> http_keys = place_requests(resources.http_requests, placement, keys, &request_ids);
  std::vector<KeyRecord> grpc_keys = place_requests(resources.grpc_requests, placement, keys, nullptr);
  std::vector<KeyRecord> websocket_keys = place_requests(resources.websocket_requests, placement, keys, nullptr);

  // Environments are placed after the folders have their ids, because their folder parents are
  // found through placement.
  EnvironmentPlacer environments(placement, existing != nullptr);
  for (models::Environment& environment : resources.environments) environments.place(environment);
  environments.add_warnings(plan.warnings);

  if (auto rewritten = import_templates::rewrite_resource_templates(resources, request_ids); !rewritten) {
    return std::unexpected(std::move(rewritten.error()));
  }

  // Source keys in the order of the kinds: workspaces, environments, folders, then the requests.
  for (std::size_t i = 0; i < resources.workspaces.size(); ++i) {
    // For a made workspace there is no delivered one to pair with, and delivered.workspaces is
    // empty. Otherwise equal positions mean the same record, as neither list was reordered. With
    // an existing destination the loop doesn't run at all.
    if (placement.made_workspace) keys.add_made_workspace(resources.workspaces[i]);
    else keys.add_workspace(delivered.workspaces[i], resources.workspaces[i].id);
  }
  for (std::size_t i = 0; i < resources.environments.size(); ++i) {
    keys.add_environment(delivered.environments[i], resources.environments[i].id);
  }
  for (std::size_t i = 0; i < resources.folders.size(); ++i) keys.add_folder(delivered.folders[i], resources.folders[i].id);
  keys.add_requests(http_keys);
  keys.add_requests(grpc_keys);
  keys.add_requests(websocket_keys);
  plan.source_keys = keys.build();
  // Moved only now, after the last key was taken from resources; from here on the records are
  // reached through the plan.
  plan.resources = std::move(resources);
  // Built from the finished keys as a value of its own, so it isn't affected when the
  // reconciliation replaces plan.source_keys.
  const SourceKeySet key_set = source_key_set(plan.source_keys);

  if (auto itemized = plan_items(query_manager, plan, delivered, key_set, existing); !itemized) {
    return std::unexpected(std::move(itemized.error()));
  }
  // The guard is needed because the search for other copies compares with the origin's value.
  if (origin) {
    if (auto warned = warn_of_other_copies(query_manager, plan, existing); !warned) {
      return std::unexpected(std::move(warned.error()));
    }
  }
  return plan;
}

}  // namespace quib::import
