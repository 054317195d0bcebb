// Finding the linked import source of an input, checking an existing-workspace destination,
// recording a committed source with its link rows, and comparing workspace settings.
#include "quib/import/linked_sources.hpp"

#include <fmt/format.h>

#include "quib/import/source_keys.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "records.hpp"

namespace quib::import {
namespace {

using HashMap = std::map<std::string, std::string, std::less<>>;

// Twice the matches must exceed both the source's rows and the input's keys.
bool is_candidate(const std::vector<models::ImportSourceResource>& rows, const SourceKeySet& keys) {
  // Doubling the count avoids the rounding of a division. With 10 rows and 12 keys, 7 matches pass
  // (14 exceeds both), while 6 fail because 12 does not exceed 12. With no rows and no keys the
  // result is false.
  std::size_t matches = 0;
  for (const auto& row : rows) {
    if (keys.contains(row.source_key)) ++matches;
  }
  return 2 * matches > rows.size() && 2 * matches > keys.size();
}

// Uses the same normalization and hash as plan_item_for_resource. If the two differed, untouched
// records would look changed at the next import.
template <class List>
void hash_written(const List& list, HashMap& hashes) {
  for (const auto& record : list) {
    hashes[record.id] = content_hash(normalize_for_compare(detail::json_value(record)));
  }
}

}  // namespace

// Ids that share a source key collapse into one entry, so the size used by the majority test
// counts distinct keys.
SourceKeySet source_key_set(const SourceKeys& keys) {
  SourceKeySet set;
  for (const auto& [_, key] : keys) set.insert(key);
  return set;
}

// Looks for shared content first and falls back to the origin, so a source can be found again
// after its origin changed. Sources of another importer are not considered in either pass.
std::expected<LinkedSourceMatch, ModelError> find_linked_import_source(
    models::ClientDbReader& db, std::string_view workspace_id, std::string_view importer,
    std::string_view origin, const SourceKeySet& keys) {
  auto sources = models::list_import_sources(db, workspace_id);
  if (!sources) return std::unexpected(std::move(sources.error()));
  std::vector<models::ImportSource> candidates;
  for (const models::ImportSource& source : *sources) {
    if (source.importer != importer) continue;
    auto rows = models::list_import_source_resources(db, source.id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The source is copied, not moved, because the origin pass at the end still reads the full
    // list.
    if (is_candidate(*rows, keys)) candidates.push_back(source);
  }
  // A single candidate wins whatever its origin is.
  if (candidates.size() == 1) return LinkedSourceFound{std::move(candidates.front())};
  if (candidates.size() > 1) {
    // The origin breaks a tie between several candidates. If none has it, the whole set goes back
    // to the caller instead of a guess.
    for (models::ImportSource& candidate : candidates) {
      if (candidate.origin == origin) return LinkedSourceFound{std::move(candidate)};
    }
    return LinkedSourceAmbiguous{std::move(candidates)};
  }
  // No source shares enough keys, for example because most of the input was replaced. The same
  // importer with the same origin is then enough.
  for (models::ImportSource& source : *sources) {
    if (source.importer == importer && source.origin == origin) return LinkedSourceFound{std::move(source)};
  }
  return LinkedSourceNotFound{};
}

// A destination that is not an existing workspace passes at once. Otherwise the workspace must be
// readable, and a folder, if given, must be readable and lie in that workspace.
std::expected<void, ModelError> validate_existing_destination(models::ClientDbReader& db,
                                                              const ImportDestination& destination) {
  const auto* existing = std::get_if<ExistingWorkspace>(&destination);
  if (!existing) return {};
  if (auto workspace = models::get_workspace(db, existing->workspace_id); !workspace) {
    return std::unexpected(std::move(workspace.error()));
  }
  if (!existing->folder_id) return {};
  auto folder = models::get_folder(db, *existing->folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (folder->workspace_id != existing->workspace_id) {
    return std::unexpected(ModelError::generic_error(fmt::format(
        "Folder {} does not belong to workspace {}", *existing->folder_id, existing->workspace_id)));
  }
  return {};
}

// The order matters: the source row is saved first because the link rows need its id, then the
// links of the planned records are written, and last the links whose keys left the input are
// removed.
std::expected<void, ModelError> record_import_source(
    models::ClientDb& db, const ImportPlan& plan, const ImportPlanSource& source,
    const std::map<std::string, ImportPlanItem, std::less<>>& items, const BatchUpsertResult& written) {
  const SourceKeySet keys = source_key_set(source.source_keys);

  std::optional<std::string> linked_id;
  // A merged plan has already settled which source is linked, so an unset id there means none.
  // Otherwise the search runs now, and an ambiguous result is treated like no match.
  if (!plan.sources.empty()) {
    linked_id = source.linked_source_id;
  } else {
    auto match = find_linked_import_source(db, source.workspace_id, source.importer,
                                           source.origin.origin, keys);
    if (!match) return std::unexpected(std::move(match.error()));
    if (auto* found = std::get_if<LinkedSourceFound>(&*match)) linked_id = found->source.id;
  }

  models::ImportSource record;
  record.id = linked_id.value_or("");
  record.workspace_id = source.workspace_id;
  record.importer = source.importer;
  record.origin = source.origin.origin;
  record.origin_label = source.origin.label;
  record.last_imported_at = models::now_utc();
  auto saved = models::upsert_import_source(db, record, models::UpdateSourceImport{});
  if (!saved) return std::unexpected(std::move(saved.error()));

  HashMap hashes;
  // Hashes are taken from the records as written, not from the plan, and must be complete before
  // record_source_resource looks them up.
  detail::for_each_content_list(written, [&](const auto& list) { hash_written(list, hashes); });

  // The context holds pointers to hashes and to the arguments, so it must not outlive this call.
  LinkContext context{&source, &items, &hashes, &db, saved->id};
  std::expected<void, ModelError> linked;
  detail::for_each_content_list(plan.resources, [&](const auto& list) {
    for (const auto& record_in_plan : list) {
      // This return leaves just the current list. The lists after it are still visited, but stop
      // at their first record, so the first error is the one kept.
      if (!linked) return;
      using R = std::decay_t<decltype(record_in_plan)>;
      linked = record_source_resource(context, record_in_plan, detail::kind_of<R>());
    }
  });
  if (!linked) return linked;

  auto rows = models::list_import_source_resources(db, saved->id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const models::ImportSourceResource& row : *rows) {
    // Rows whose key is still in the input were handled above. Rows without a model id stay too,
    // since they are what keeps an ignored or declined record from coming back.
    if (keys.contains(row.source_key) || !row.model_id) continue;
    // A record whose deletion the user declined keeps its link while it still exists.
    const auto kind = resource_type_from_model(row.model_type);
    const auto item = items.find(*row.model_id);
    if (kind && item != items.end() && item->second.action == ImportPlanAction::Delete &&
        !item->second.selected) {
      // The plan may be older than the database, so the record is read again. If it is gone, its
      // link goes as well.
      auto local = find_local_model_value(db, *kind, *row.model_id);
      if (!local) return std::unexpected(std::move(local.error()));
      if (*local) continue;
    }
    if (auto removed = models::delete_import_source_resource(db, saved->id, row.source_key); !removed) {
      return removed;
    }
  }
  return {};
}

// Returns display labels in a fixed order; an empty list means that no compared setting differs.
// Settings that belong together share one label.
std::vector<std::string> changed_workspace_settings(const models::Workspace& incoming,
                                                    const models::Workspace& existing) {
  std::vector<std::string> labels;
  const auto differs = [&labels](bool different, const char* label) {
    if (different) labels.emplace_back(label);
  };
  differs(incoming.name != existing.name, "workspace name");
  differs(incoming.description != existing.description, "description");
  differs(incoming.authentication != existing.authentication ||
              incoming.authentication_type != existing.authentication_type,
          "authentication");
  differs(incoming.headers != existing.headers, "default headers");
  differs(incoming.encryption_key_challenge != existing.encryption_key_challenge,
          "encryption configuration");
  differs(incoming.setting_validate_certificates != existing.setting_validate_certificates,
          "certificate validation");
  differs(incoming.setting_follow_redirects != existing.setting_follow_redirects, "redirect behavior");
  differs(incoming.setting_request_timeout != existing.setting_request_timeout, "request timeout");
  differs(incoming.setting_request_message_size != existing.setting_request_message_size,
          "request message size");
  differs(incoming.setting_dns_overrides != existing.setting_dns_overrides, "DNS overrides");
  // A difference in sending, storing or both gives this label once.
  differs(incoming.setting_send_cookies != existing.setting_send_cookies ||
              incoming.setting_store_cookies != existing.setting_store_cookies,
          "cookie behavior");
  return labels;
}

}  // namespace quib::import
