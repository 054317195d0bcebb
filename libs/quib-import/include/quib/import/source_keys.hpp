// How an import recognises, on a later import of the same source, the records an earlier one
// created: source keys (the importer's own, or fallback digests of kind, folder path and name),
// the comparison form of a record and its content hash, the reuse of linked local records, the
// per-record plan item, the link row the commit keeps, and two naming helpers. Every map and set
// is ordered by text, so nothing that reaches a plan depends on hashing order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/codec/json.hpp"
#include "quib/import/plan.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/error.hpp"
#include "quib/models/import_source.hpp"

namespace quib::import {

using models::ModelError;
using Names = std::set<std::string, std::less<>>;

// Folder id to (name, parent folder id), for the folders of one import.
using FolderTable = std::map<std::string, std::pair<std::string, std::optional<std::string>>, std::less<>>;

// The names from the outermost folder down to `folder_id`; stops at a cycle or a folder the
// table does not hold.
std::vector<std::string> folder_name_path(const FolderTable& folders,
                                          const std::optional<std::string>& folder_id);

// "fb:" and the MD5 of kind, U+001F, the path joined by U+001E, U+001F, name.
std::string fallback_source_key(std::string_view kind, const std::vector<std::string>& path,
                                std::string_view name);
// The primary key names the request by its label (its name, or the descriptor when it has
// none); the secondary adds the descriptor.
std::pair<std::string, std::string> request_fallback_source_keys(
    std::string_view kind, const std::vector<std::string>& path, std::string_view name,
    std::string_view descriptor);

// The members that say nothing about a record's content are dropped (model, workspaceId,
// timestamps, base, sortPriority; a folder environment's name), at the top level only.
codec::Json normalize_for_compare(codec::Json value);
// Members ordered by ascending bytes at every depth (the value tree keeps them so already).
codec::Json canonical_json(const codec::Json& value);
// "v2:" for a folder environment's form, else "v1:", then the SHA-256 of the canonical compact
// text in lowercase hexadecimal.
std::string content_hash(const codec::Json& value);

std::string rewrite_id(const std::map<std::string, std::string, std::less<>>& ids, std::string_view id);

// A name not among `taken`: the name itself, or a numbered one ("Api (2)", "Api (3)"); a name
// that already carries a number of a taken base continues from that number.
std::string unique_name(std::string_view name, const Names& taken);
// "a", "a and b", "a, b, and c".
std::string join_names(const Names& names);

// The local record of that kind and id as its JSON value; none for a workspace and for any
// failed read (a missing record included).
[[nodiscard]] std::expected<std::optional<codec::Json>, ModelError> find_local_model_value(
    models::ClientDbReader& db, ImportResourceType kind, std::string_view id);

// What the planner knows while it reconciles with a linked import source.
struct PlanningContext {
  const SourceKeys* source_keys = nullptr;  // planned id -> source key
  std::map<std::string, models::ImportSourceResource, std::less<>> links;  // key -> stored row
  models::ClientDbReader* db = nullptr;
  std::string workspace_id;  // of the linked source
  std::map<std::string, std::string, std::less<>> id_rewrites;     // incoming id -> local id
  std::map<std::string, codec::Json, std::less<>> local_records;   // local id -> JSON value
  Names ignored_folders;
  std::map<std::string, std::optional<std::string>, std::less<>> folder_parents;
  std::vector<ImportPlanItem> items;
};

// Reuses the local record that the record's source key is linked to, when it lies in the
// linked source's workspace: the rewrite map and the local-record map get it.
[[nodiscard]] std::expected<void, ModelError> link_existing_resource(PlanningContext& context,
                                                                   std::string_view record_id,
                                                                   ImportResourceType kind);

// Appends the record's item (its id already rewritten); `parent` is its folder, or an
// environment's parent id. Defined for Environment, Folder and the three request kinds.
template <class Record>
[[nodiscard]] std::expected<void, ModelError> plan_item_for_resource(
    PlanningContext& context, const Record& record, ImportResourceType kind,
    const std::optional<std::string>& parent);

// One selected create item per folder, HTTP, gRPC and WebSocket request and environment, in
// that order; workspaces get none.
std::vector<ImportPlanItem> new_workspace_plan_items(const BatchUpsertResult& resources);

// What the commit knows while it writes the link rows of one plan source.
struct LinkContext {
  const ImportPlanSource* source = nullptr;
  const std::map<std::string, ImportPlanItem, std::less<>>* items = nullptr;  // model id -> item
  const std::map<std::string, std::string, std::less<>>* written_hashes = nullptr;
  models::ClientDb* db = nullptr;
  std::string import_source_id;
};

// The link row of one planned record, stored (or none, by the item's action).
template <class Record>
[[nodiscard]] std::expected<void, ModelError> record_source_resource(const LinkContext& context,
                                                                   const Record& record,
                                                                   ImportResourceType kind);

}  // namespace quib::import
