// Field tables of the directory sync, import and export commands' requests, and of the import
// plan they carry.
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
