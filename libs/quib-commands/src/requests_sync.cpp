// Field tables of the directory sync, import and export commands' requests.
#include "quib/commands/requests_sync.hpp"

#include "quib/codec/path_pair.hpp"
#include "record_schema.hpp"

namespace quib::commands {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Declares the schemas of the requests for directory sync, import and export. Fields that name
// files or directories, whether one path or a list, carry the caller path mark next to their
// required or optional one; URLs and ids do not. An import must give both `filePaths` and `urls`,
// even if one of them has nothing in it. The two lookups by origin make `filePath` and `url` both
// optional, so these tables alone do not insist that either is present, and a handler has to
// decide what neither or both means.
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
