// The per-record decisions of a reconciliation: reuse of a linked local record, the plan item
// of each incoming record, the all-create items of a new source, and the link row the commit
// keeps for each planned record.
#include <algorithm>

#include "quib/import/source_keys.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/lookups.hpp"
#include "records.hpp"

namespace quib::import {
namespace {

template <class Read>
std::optional<codec::Json> value_of_read(Read&& read) {
  auto found = read();
  if (!found) return std::nullopt;  // a failed read counts as an absent record
  return detail::json_value(*found);
}

// Climbs from the parent folder through folder_parents until it meets an ignored folder or runs
// out of parents. The parent itself is tested first, so a record placed directly in an ignored
// folder counts as inside. With parents C to B to A and A ignored, a record in C takes three
// rounds and gives true. A record without a parent gives false.
bool inside_ignored_folder(const PlanningContext& context, const std::optional<std::string>& parent) {
  Names visited;
  std::optional<std::string> current = parent;
  while (current) {
    // A folder seen twice means the parent chain loops. Without this stop the walk would not end;
    // the loop counts as not ignored.
    if (!visited.insert(*current).second) return false;
    if (context.ignored_folders.contains(*current)) return true;
    const auto found = context.folder_parents.find(*current);
    if (found == context.folder_parents.end()) return false;
    current = found->second;
  }
  return false;
}

// The names of the members that differ between two objects, each once, in byte order.
std::vector<std::string> changed_members(const codec::Json& incoming, const codec::Json& local) {
  if (!incoming.is_object() || !local.is_object()) return {};
  Names names;
  for (const auto& [key, _] : incoming.items()) names.insert(key);
  for (const auto& [key, _] : local.items()) names.insert(key);
  std::vector<std::string> changed;
  for (const std::string& name : names) {
    // Each name comes from at least one side, so a missing member on the other side counts as
    // changed. The end() tests must precede the dereferences. For {a:1, b:2} against {b:2, c:3}
    // the result is a and c.
    const auto a = incoming.find(name);
    const auto b = local.find(name);
    if (a == incoming.end() || b == local.end() || *a != *b) changed.push_back(name);
  }
  return changed;
}

// Goes from record id to source key to link row, and returns null when either step misses. The
// pointer refers into context.links, so it must not be used after that entry is removed.
const models::ImportSourceResource* stored_link(const PlanningContext& context, std::string_view id) {
  const auto key = context.source_keys->find(std::string(id));
  if (key == context.source_keys->end()) return nullptr;
  const auto link = context.links.find(key->second);
  return link == context.links.end() ? nullptr : &link->second;
}

void push_create_item(std::vector<ImportPlanItem>& items, ImportResourceType kind, std::string id,
                      std::string name, std::optional<std::string> parent) {
  ImportPlanItem item;
  item.action = ImportPlanAction::Create;
  item.model = kind;
  item.model_id = std::move(id);
  item.name = std::move(name);
  item.parent_id = std::move(parent);
  item.selected = true;
  items.push_back(std::move(item));
}

}  // namespace

// A read that fails comes back as an empty optional, the same as a record that is not there.
// Workspaces are not looked up and give the empty result too.
std::expected<std::optional<codec::Json>, ModelError> find_local_model_value(
    models::ClientDbReader& db, ImportResourceType kind, std::string_view id) {
  switch (kind) {
    case ImportResourceType::Workspace: return std::nullopt;
    case ImportResourceType::Environment:
      return value_of_read([&] { return models::get_environment(db, id); });
    case ImportResourceType::Folder: return value_of_read([&] { return models::get_folder(db, id); });
    case ImportResourceType::HttpRequest:
      return value_of_read([&] { return models::get_http_request(db, id); });
    case ImportResourceType::GrpcRequest:
      return value_of_read([&] { return models::get_grpc_request(db, id); });
    case ImportResourceType::WebsocketRequest:
      return value_of_read([&] { return models::get_websocket_request(db, id); });
  }
  return std::nullopt;
}

// Prepares the reuse of a local record. plan_item_for_resource later expects the record to carry
// the local id, so the rewrites noted here have to be applied to the records, and the source keys
// have to be found under the new ids, before items are planned.
std::expected<void, ModelError> link_existing_resource(PlanningContext& context,
                                                       std::string_view record_id,
                                                       ImportResourceType kind) {
  const models::ImportSourceResource* link = stored_link(context, record_id);
  // A link of another kind, or one without a local id, leaves the record under its incoming id.
  // The first case is later planned as Create, the second as Ignored.
  if (!link || resource_type_from_model(link->model_type) != kind || !link->model_id) return {};
  auto local = find_local_model_value(*context.db, kind, *link->model_id);
  if (!local) return std::unexpected(std::move(local.error()));
  if (!*local) return {};
  // A local record that now belongs to another workspace is not reused. Since it does not enter
  // local_records, its incoming counterpart is planned as Ignored. The string test guards the
  // get_ref after it.
  const auto workspace = (*local)->find("workspaceId");
  if (workspace == (*local)->end() || !workspace->is_string() ||
      workspace->get_ref<const std::string&>() != context.workspace_id) {
    return {};
  }
  // The two maps use different keys: id_rewrites is keyed by the incoming id, local_records by the
  // local one, which is the id the record has once it is rewritten.
  context.id_rewrites[std::string(record_id)] = *link->model_id;
  context.local_records[*link->model_id] = std::move(**local);
  return {};
}

// Adds exactly one item per call, on whichever path it takes. The action comes from comparing the
// incoming record, the local record and the hash stored at the last import. A record inside an
// ignored folder keeps its action but is not selected.
template <class Record>
std::expected<void, ModelError> plan_item_for_resource(PlanningContext& context,
                                                       const Record& record,
                                                       ImportResourceType kind,
                                                       const std::optional<std::string>& parent) {
  ImportPlanItem item;
  item.model = kind;
  item.model_id = record.id;
  item.name = detail::display_name(record);
  item.parent_id = parent;
  const bool inside_ignored = inside_ignored_folder(context, parent);

  const models::ImportSourceResource* link = stored_link(context, record.id);
  if (!link || resource_type_from_model(link->model_type) != kind) {
    item.action = ImportPlanAction::Create;
    item.selected = !inside_ignored;
    context.items.push_back(std::move(item));
    return {};
  }
  const auto local_record = context.local_records.find(record.id);
  // The source was linked before, but no usable local record is left. Planning it as Ignored keeps
  // a record that was removed locally from being created again.
  if (!link->model_id || *link->model_id != record.id || local_record == context.local_records.end()) {
    item.action = ImportPlanAction::Ignored;
    item.selected = false;
    context.items.push_back(std::move(item));
    return {};
  }

  // Both sides pass through the same normalization, as do the hashes kept by the commit, so that
  // hashes and members can be compared with each other.
  const codec::Json incoming = normalize_for_compare(detail::json_value(record));
  const codec::Json local = normalize_for_compare(local_record->second);
  const std::string incoming_hash = content_hash(incoming);
  const auto& stored = link->content_hash;
  // The first three characters of the two hashes must agree before the stored one serves as a
  // baseline. The size test makes sure that three characters exist.
  if (stored && stored->size() > 2 && stored->compare(0, 3, incoming_hash, 0, 3) == 0) {
    // The stored hash is the common ancestor of a three-way comparison. With stored A: incoming B
    // and local A is an Update, incoming A and local B is KeepLocal, incoming B and local C is a
    // Conflict, and A on both sides is Unchanged.
    const bool source_changed = incoming_hash != *stored;
    const bool local_changed = content_hash(local) != *stored;
    if (source_changed && local_changed) {
      item.action = ImportPlanAction::Conflict;
      item.selected = !inside_ignored;
      item.resolution = ImportConflictResolution::KeepMine;
    } else if (source_changed) {
      item.action = ImportPlanAction::Update;
      item.selected = !inside_ignored;
    } else {
      item.action = local_changed ? ImportPlanAction::KeepLocal : ImportPlanAction::Unchanged;
      item.selected = false;
    }
  } else if (incoming == local) {
    // No hash to trust (none stored, or one of another form version): compare directly.
    item.action = ImportPlanAction::Unchanged;
    item.selected = false;
  } else {
    // The sides differ and no baseline tells which one changed, so the choice is left to the user,
    // with the local version as the default.
    item.action = ImportPlanAction::Conflict;
    item.selected = !inside_ignored;
    item.resolution = ImportConflictResolution::KeepMine;
  }
  // Reached just by records that have a link and a local record, because the Create and Ignored
  // paths have already returned.
  if (inside_ignored) item.reason = ImportPlanReason::MovedIntoIgnoredFolder;
  item.changed_fields = changed_members(incoming, local);
  context.items.push_back(std::move(item));
  return {};
}

// The template body lives in this source file, so other files can link only against the
// instantiations listed below. A new record type needs a line here and in the matching list for
// record_source_resource.
#define QUIB_IMPORT_ITEM_RULE(Record)                                                      \
  template std::expected<void, ModelError> plan_item_for_resource<Record>(                 \
      PlanningContext&, const Record&, ImportResourceType, const std::optional<std::string>&);
QUIB_IMPORT_ITEM_RULE(models::Environment)
QUIB_IMPORT_ITEM_RULE(models::Folder)
QUIB_IMPORT_ITEM_RULE(models::HttpRequest)
QUIB_IMPORT_ITEM_RULE(models::GrpcRequest)
QUIB_IMPORT_ITEM_RULE(models::WebsocketRequest)
#undef QUIB_IMPORT_ITEM_RULE

std::vector<ImportPlanItem> new_workspace_plan_items(const BatchUpsertResult& resources) {
  std::vector<ImportPlanItem> items;
  items.reserve(resources.folders.size() + resources.http_requests.size() +
                resources.grpc_requests.size() + resources.websocket_requests.size() +
                resources.environments.size());
  const auto push_all = [&items](const auto& list) {
    for (const auto& record : list) {
      using R = std::decay_t<decltype(record)>;
      push_create_item(items, detail::kind_of<R>(), record.id, detail::display_name(record),
                       detail::parent_of(record));
    }
  };
  // The call order fixes the order of the items: folders, then requests, then environments.
  // Workspaces get no item.
  push_all(resources.folders);
  push_all(resources.http_requests);
  push_all(resources.grpc_requests);
  push_all(resources.websocket_requests);
  push_all(resources.environments);
  return items;
}

// Stores what the next import needs as its baseline. Returning without a row is a success and
// leaves an existing link as it was.
template <class Record>
std::expected<void, ModelError> record_source_resource(const LinkContext& context,
                                                       const Record& record,
                                                       ImportResourceType kind) {
  const auto key = context.source->source_keys.find(record.id);
  if (key == context.source->source_keys.end()) return {};
  models::ImportSourceResource row;
  row.import_source_id = context.import_source_id;
  row.source_key = key->second;
  row.model_type = std::string(model_text(kind));
  row.created_at = row.updated_at = models::now_utc();

  // A record that was written takes precedence over its planned action, and its hash comes from
  // the written form.
  if (const auto written = context.written_hashes->find(record.id);
      written != context.written_hashes->end()) {
    row.model_id = record.id;
    row.content_hash = written->second;
  } else {
    const auto found = context.items->find(record.id);
    if (found == context.items->end()) return {};
    const ImportPlanItem& item = found->second;
    switch (item.action) {
      case ImportPlanAction::Update: return {};  // not written: the old link keeps its hash
      case ImportPlanAction::Delete:
        if (!item.selected) return {};
        break;  // declined: remembered without a record
      // The row is stored without a model id. At the next import stored_link finds it and the
      // record is planned as Ignored, so a Create that was turned down is not offered again.
      case ImportPlanAction::Create:
      case ImportPlanAction::Ignored: break;
      case ImportPlanAction::Unchanged:
      case ImportPlanAction::KeepLocal:
      case ImportPlanAction::Conflict:
        // The hash is that of the incoming record, not of the local one. If incoming B conflicted
        // with local C and C was kept, B is stored; importing B again then finds the source
        // unchanged and the local side changed, which gives KeepLocal instead of the same
        // conflict.
        row.model_id = record.id;
        row.content_hash = content_hash(normalize_for_compare(detail::json_value(record)));
        break;
    }
  }
  auto stored = models::upsert_import_source_resource(*context.db, row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

#define QUIB_IMPORT_LINK_ROW(Record)                                                       \
  template std::expected<void, ModelError> record_source_resource<Record>(                 \
      const LinkContext&, const Record&, ImportResourceType);
QUIB_IMPORT_LINK_ROW(models::Environment)
QUIB_IMPORT_LINK_ROW(models::Folder)
QUIB_IMPORT_LINK_ROW(models::HttpRequest)
QUIB_IMPORT_LINK_ROW(models::GrpcRequest)
QUIB_IMPORT_LINK_ROW(models::WebsocketRequest)
#undef QUIB_IMPORT_LINK_ROW

}  // namespace quib::import
