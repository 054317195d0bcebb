// Field tables and enumeration names of the import plan's records, and their JSON entries.
#include "quib/import/plan.hpp"

#include "quib/codec/codec.hpp"

namespace quib::import {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The parameter is unnamed because only its type matters: it selects the overload, so any value of
// the enumeration will do. The array is static so that a Names that merely views it stays valid
// after the return.
codec::Names enum_names(ImportPlanWarningLevel) {
  static constexpr std::string_view names[] = {"info", "warning"};
  return names;
}
// The order of this table is a contract: model_text and resource_type_from_model convert between
// position and enumerator by a plain cast. "folder" stands at index 1, so
// ImportResourceType::Folder must have the value 1. A new kind needs its name at the position of
// its enumerator.
codec::Names enum_names(ImportResourceType) {
  static constexpr std::string_view names[] = {"environment",  "folder",
                                               "grpc_request", "http_request",
                                               "websocket_request", "workspace"};
  return names;
}
codec::Names enum_names(ImportPlanAction) {
  static constexpr std::string_view names[] = {"create",    "update",   "delete", "unchanged",
                                               "keep_local", "conflict", "ignored"};
  return names;
}
codec::Names enum_names(ImportPlanReason) {
  static constexpr std::string_view names[] = {"moved_into_ignored_folder"};
  return names;
}
codec::Names enum_names(ImportConflictResolution) {
  static constexpr std::string_view names[] = {"keep_mine", "take_source"};
  return names;
}

// Searches by exact, case-sensitive comparison and turns the index into the enumerator:
// "grpc_request" is found at index 2 and becomes the enumerator with value 2. Text that names no
// kind gives nullopt, which the reconciliation uses to pass over stored rows of other kinds.
std::optional<ImportResourceType> resource_type_from_model(std::string_view model) {
  const codec::Names names = enum_names(ImportResourceType{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == model) return static_cast<ImportResourceType>(i);
  }
  return std::nullopt;
}

// The inverse of resource_type_from_model. The value is used as an index without a range check, so
// it must be one of the declared enumerators.
std::string_view model_text(ImportResourceType type) {
  return enum_names(type)[static_cast<std::size_t>(type)];
}

// The pointer only selects the overload and is never read. This record uses variant_schema with a
// qualified name because it is an alternative of ImportDestination, not a record that stands
// alone.
const RecordSchema<ExistingWorkspace>& record_schema(const ExistingWorkspace*) {
  static const Field<ExistingWorkspace> fields[] = {
      field<&ExistingWorkspace::workspace_id>("workspaceId").required(),
      field<&ExistingWorkspace::folder_id>("folderId").optional(),  // must stand in the array form
  };
  return codec::variant_schema("ImportDestination::ExistingWorkspace", fields);
}

// Table and schema are both function-local statics: they are built on the first call, and the
// reference returned stays valid for later callers.
const RecordSchema<ImportOrigin>& record_schema(const ImportOrigin*) {
  static const Field<ImportOrigin> fields[] = {
      field<&ImportOrigin::origin>("origin").required(),
      field<&ImportOrigin::label>("label").required(),
  };
  static const RecordSchema schema{"ImportOrigin", fields};
  return schema;
}

// The level is neither required nor marked optional, unlike the two texts.
const RecordSchema<ImportPlanWarning>& record_schema(const ImportPlanWarning*) {
  static const Field<ImportPlanWarning> fields[] = {
      field<&ImportPlanWarning::title>("title").required(),
      field<&ImportPlanWarning::detail>("detail").required(),
      field<&ImportPlanWarning::level>("level"),
  };
  static const RecordSchema schema{"ImportPlanWarning", fields};
  return schema;
}

// The three optional members may be left out of an object but not out of the array form.
const RecordSchema<ImportPlanItem>& record_schema(const ImportPlanItem*) {
  // The order of the entries is also the order of the array form, so moving one changes how arrays
  // are read.
  static const Field<ImportPlanItem> fields[] = {
      field<&ImportPlanItem::action>("action").required(),
      field<&ImportPlanItem::model>("model").required(),
      field<&ImportPlanItem::model_id>("modelId").required(),
      field<&ImportPlanItem::name>("name").required(),
      field<&ImportPlanItem::parent_id>("parentId").optional(),
      field<&ImportPlanItem::selected>("selected").required(),
      field<&ImportPlanItem::resolution>("resolution").optional(),
      field<&ImportPlanItem::reason>("reason").optional(),
      field<&ImportPlanItem::changed_fields>("changedFields"),
  };
  static const RecordSchema schema{"ImportPlanItem", fields};
  return schema;
}

const RecordSchema<ImportPlanSource>& record_schema(const ImportPlanSource*) {
  static const Field<ImportPlanSource> fields[] = {
      field<&ImportPlanSource::importer>("importer").required(),
      field<&ImportPlanSource::origin>("origin").required(),
      field<&ImportPlanSource::workspace_id>("workspaceId").required(),
      field<&ImportPlanSource::source_keys>("sourceKeys").required(),
      field<&ImportPlanSource::linked_source_id>("linkedSourceId"),
  };
  static const RecordSchema schema{"ImportPlanSource", fields};
  return schema;
}

// Items, origin and sources may be left out, also at the end of the array form.
const RecordSchema<ImportPlan>& record_schema(const ImportPlan*) {
  // The members that may be left out stand last, because in the array form only a tail can be
  // missing without shifting the members after it. A new required member in front of them would
  // change the position of the rest.
  static const Field<ImportPlan> fields[] = {
      field<&ImportPlan::importer>("importer").required(),
      field<&ImportPlan::destination>("destination").required(),
      field<&ImportPlan::resources>("resources").required(),
      field<&ImportPlan::warnings>("warnings").required(),
      field<&ImportPlan::source_keys>("sourceKeys").required(),
      field<&ImportPlan::items>("items"),
      field<&ImportPlan::origin>("origin"),
      field<&ImportPlan::sources>("sources"),
  };
  static const RecordSchema schema{"ImportPlan", fields};
  return schema;
}

codec::Json serialize_import_plan_to_value(const ImportPlan& plan) {
  return codec::to_json_value(plan);
}

codec::Json serialize_batch_upsert_result_to_value(const BatchUpsertResult& result) {
  return codec::to_json_value(result);
}

// Takes the value by copy or move and hands it on by move, so a caller that still needs its JSON
// passes a copy. Input that doesn't fit the field tables comes back as a codec::Error in the
// result.
std::expected<ImportPlan, codec::Error> deserialize_import_plan_from_value(codec::Json value) {
  return codec::from_json_value<ImportPlan>(std::move(value));
}

// Works like deserialize_import_plan_from_value, for the destination alone.
std::expected<ImportDestination, codec::Error> deserialize_import_destination_from_value(
    codec::Json value) {
  return codec::from_json_value<ImportDestination>(std::move(value));
}

}  // namespace quib::import
