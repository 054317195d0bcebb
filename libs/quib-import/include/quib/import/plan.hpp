// The records of a reviewed import: the plan that `cmd_import_data` answers and
// `cmd_commit_import` takes back, with the user's choices in its items. Plain values with their
// JSON forms in both directions (object and array form); they hold no behaviour of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/enums.hpp"
#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"
#include "quib/codec/schema.hpp"
#include "quib/codec/unions.hpp"
#include "quib/models/batch_upsert.hpp"

namespace quib::import {

using models::BatchUpsertResult;
// Record id to source key.
using SourceKeys = std::map<std::string, std::string>;

enum class ImportPlanWarningLevel : std::uint8_t { Info, Warning };
enum class ImportResourceType : std::uint8_t {
  Environment,
  Folder,
  GrpcRequest,
  HttpRequest,
  WebsocketRequest,
  Workspace,
};
enum class ImportPlanAction : std::uint8_t {
  Create,
  Update,
  Delete,
  Unchanged,
  KeepLocal,
  Conflict,
  Ignored,
};
enum class ImportPlanReason : std::uint8_t { MovedIntoIgnoredFolder };
enum class ImportConflictResolution : std::uint8_t { KeepMine, TakeSource };

codec::Names enum_names(ImportPlanWarningLevel);
codec::Names enum_names(ImportResourceType);
codec::Names enum_names(ImportPlanAction);
codec::Names enum_names(ImportPlanReason);
codec::Names enum_names(ImportConflictResolution);

// The kind named by a record's model text ("http_request", ...); none for any other text.
std::optional<ImportResourceType> resource_type_from_model(std::string_view model);
// The model text of a kind, which is also its JSON name.
std::string_view model_text(ImportResourceType type);

// Where the import goes, tagged by `type`.
struct NewWorkspace {
  static constexpr std::string_view tag_name = "new_workspace";
  bool operator==(const NewWorkspace&) const = default;
};
struct ExistingWorkspace {
  static constexpr std::string_view tag_name = "existing_workspace";
  std::string workspace_id;
  std::optional<std::string> folder_id;
  bool operator==(const ExistingWorkspace&) const = default;
};
using ImportDestination = std::variant<NewWorkspace, ExistingWorkspace>;

// Where imported data came from: the text a workspace remembers the source under (a canonical
// file path or a normalised URL) and the name shown for it.
struct ImportOrigin {
  std::string origin;
  std::string label;
  bool operator==(const ImportOrigin&) const = default;

  // The canonical form of the path (links resolved), or the text as given when that fails; the
  // label is its last component. Never fails: a file need not exist to be looked up by origin.
  static ImportOrigin from_path(std::string_view path);
  // A URL normalised by validate_import_url: both fields are the URL.
  static ImportOrigin from_url(std::string_view url);
};

struct ImportPlanWarning {
  std::string title;
  std::string detail;
  ImportPlanWarningLevel level = ImportPlanWarningLevel::Info;
  bool operator==(const ImportPlanWarning&) const = default;
};

// One planned change to one record; the commit reads `selected` and `resolution`.
struct ImportPlanItem {
  ImportPlanAction action = ImportPlanAction::Create;
  ImportResourceType model = ImportResourceType::Environment;
  std::string model_id;
  std::string name;
  std::optional<std::string> parent_id;
  bool selected = false;
  std::optional<ImportConflictResolution> resolution;
  std::optional<ImportPlanReason> reason;
  std::vector<std::string> changed_fields;
  bool operator==(const ImportPlanItem&) const = default;
};

// One input of a plan merged from several.
struct ImportPlanSource {
  std::string importer;
  ImportOrigin origin;
  std::string workspace_id;
  SourceKeys source_keys;
  std::optional<std::string> linked_source_id;
  bool operator==(const ImportPlanSource&) const = default;
};

struct ImportPlan {
  std::string importer;
  ImportDestination destination;
  BatchUpsertResult resources;
  std::vector<ImportPlanWarning> warnings;
  SourceKeys source_keys;
  std::vector<ImportPlanItem> items;
  std::optional<ImportOrigin> origin;
  std::vector<ImportPlanSource> sources;
  bool operator==(const ImportPlan&) const = default;
};

const codec::RecordSchema<ExistingWorkspace>& record_schema(const ExistingWorkspace*);
const codec::RecordSchema<ImportOrigin>& record_schema(const ImportOrigin*);
const codec::RecordSchema<ImportPlanWarning>& record_schema(const ImportPlanWarning*);
const codec::RecordSchema<ImportPlanItem>& record_schema(const ImportPlanItem*);
const codec::RecordSchema<ImportPlanSource>& record_schema(const ImportPlanSource*);
const codec::RecordSchema<ImportPlan>& record_schema(const ImportPlan*);

// Every member is written, an absent value as null.
codec::Json serialize_import_plan_to_value(const ImportPlan& plan);
codec::Json serialize_batch_upsert_result_to_value(const BatchUpsertResult& result);
[[nodiscard]] std::expected<ImportPlan, codec::Error> deserialize_import_plan_from_value(
    codec::Json value);
[[nodiscard]] std::expected<ImportDestination, codec::Error>
deserialize_import_destination_from_value(codec::Json value);

}  // namespace quib::import

template <>
struct quib::codec::TaggedUnion<quib::import::ImportDestination> {
  static constexpr std::string_view name = "ImportDestination";
  static constexpr std::string_view tag = "type";
};
