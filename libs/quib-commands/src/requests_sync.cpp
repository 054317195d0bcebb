// Field tables of the directory sync, import and export commands' requests, and of the sync
// operations and import plan they carry.
#include "quib/commands/requests_sync.hpp"

#include "quib/codec/path_pair.hpp"
#include "record_schema.hpp"

namespace quib::commands {

using codec::field;
using codec::Field;
using codec::RecordSchema;
using codec::SchemaKind;

namespace {

template <class R, std::size_t N>
const RecordSchema<R>& variant_schema(std::string_view name, const Field<R> (&fields)[N]) {
  static const RecordSchema<R> schema{name, fields, SchemaKind::StructVariant};
  return schema;
}

}  // namespace

const RecordSchema<SyncOpFsCreate>& record_schema(const SyncOpFsCreate*) {
  static const Field<SyncOpFsCreate> fields[] = {field<&SyncOpFsCreate::model>("model").required()};
  return variant_schema("SyncOp::FsCreate", fields);
}
const RecordSchema<SyncOpFsUpdate>& record_schema(const SyncOpFsUpdate*) {
  static const Field<SyncOpFsUpdate> fields[] = {
      field<&SyncOpFsUpdate::model>("model").required(),
      field<&SyncOpFsUpdate::state>("state").required(),
  };
  return variant_schema("SyncOp::FsUpdate", fields);
}
const RecordSchema<SyncOpFsDelete>& record_schema(const SyncOpFsDelete*) {
  static const Field<SyncOpFsDelete> fields[] = {
      field<&SyncOpFsDelete::state>("state").required(),
      field<&SyncOpFsDelete::fs>("fs").optional(),
  };
  return variant_schema("SyncOp::FsDelete", fields);
}
const RecordSchema<SyncOpDbCreate>& record_schema(const SyncOpDbCreate*) {
  static const Field<SyncOpDbCreate> fields[] = {field<&SyncOpDbCreate::fs>("fs").required()};
  return variant_schema("SyncOp::DbCreate", fields);
}
const RecordSchema<SyncOpDbUpdate>& record_schema(const SyncOpDbUpdate*) {
  static const Field<SyncOpDbUpdate> fields[] = {
      field<&SyncOpDbUpdate::state>("state").required(),
      field<&SyncOpDbUpdate::fs>("fs").required(),
  };
  return variant_schema("SyncOp::DbUpdate", fields);
}
const RecordSchema<SyncOpDbDelete>& record_schema(const SyncOpDbDelete*) {
  static const Field<SyncOpDbDelete> fields[] = {
      field<&SyncOpDbDelete::model>("model").required(),
      field<&SyncOpDbDelete::state>("state").required(),
  };
  return variant_schema("SyncOp::DbDelete", fields);
}
const RecordSchema<SyncOpIgnorePrivate>& record_schema(const SyncOpIgnorePrivate*) {
  static const Field<SyncOpIgnorePrivate> fields[] = {
      field<&SyncOpIgnorePrivate::model>("model").required(),
  };
  return variant_schema("SyncOp::IgnorePrivate", fields);
}

const RecordSchema<ImportToExistingWorkspace>& record_schema(const ImportToExistingWorkspace*) {
  static const Field<ImportToExistingWorkspace> fields[] = {
      field<&ImportToExistingWorkspace::workspace_id>("workspaceId").required(),
      field<&ImportToExistingWorkspace::folder_id>("folderId"),
  };
  return variant_schema("ImportDestination::ExistingWorkspace", fields);
}

QUIB_RECORD_SCHEMA(ImportOrigin, field<&Self::origin>("origin").required(),
                    field<&Self::label>("label").required())
QUIB_RECORD_SCHEMA(ImportPlanSource, field<&Self::importer>("importer").required(),
                    field<&Self::origin>("origin").required(),
                    field<&Self::workspace_id>("workspaceId").required(),
                    field<&Self::source_keys>("sourceKeys").required(),
                    field<&Self::linked_source_id>("linkedSourceId"))
// Items, origin and sources may be left out, also at the end of the array form.
QUIB_RECORD_SCHEMA(ImportPlan, field<&Self::importer>("importer").required(),
                    field<&Self::destination>("destination").required(),
                    field<&Self::resources>("resources").required(),
                    field<&Self::warnings>("warnings").required(),
                    field<&Self::source_keys>("sourceKeys").required(),
                    field<&Self::items>("items"), field<&Self::origin>("origin"),
                    field<&Self::sources>("sources"))

QUIB_RECORD_SCHEMA(CmdSyncCalculateReq, field<&Self::workspace_id>("workspaceId").required(),
                    field<&Self::sync_dir>("syncDir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdSyncCalculateFsReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdSyncApplyReq, field<&Self::sync_ops>("syncOps").required(),
                    field<&Self::sync_dir>("syncDir").required().caller_path(),
                    field<&Self::workspace_id>("workspaceId").required())
QUIB_RECORD_SCHEMA(CmdSyncWatchReq, field<&Self::sync_dir>("syncDir").required().caller_path(),
                    field<&Self::workspace_id>("workspaceId").required(),
                    field<&Self::stream_id>("streamId").required())
QUIB_RECORD_SCHEMA(CmdImportDataReq, field<&Self::file_paths>("filePaths").required().caller_path(),
                    field<&Self::urls>("urls").required(),
                    field<&Self::destination>("destination").required())
QUIB_RECORD_SCHEMA(CmdCommitImportReq, field<&Self::plan>("plan").required())
QUIB_RECORD_SCHEMA(CmdListImportSourcesReq, field<&Self::workspace_id>("workspaceId").required())
QUIB_RECORD_SCHEMA(CmdImportSourcesForOriginReq,
                    field<&Self::file_path>("filePath").optional().caller_path(),
                    field<&Self::url>("url").optional())
QUIB_RECORD_SCHEMA(CmdDetectImportSourceReq,
                    field<&Self::file_path>("filePath").optional().caller_path(),
                    field<&Self::url>("url").optional())
QUIB_RECORD_SCHEMA(CmdExportDataReq, field<&Self::workspace_ids>("workspaceIds").required(),
                    field<&Self::include_private_environments>("includePrivateEnvironments")
                        .required())

}  // namespace quib::commands
