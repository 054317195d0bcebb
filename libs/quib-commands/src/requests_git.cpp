// Field tables of the git commands' requests.
#include "quib/commands/requests_git.hpp"

#include "quib/codec/path_pair.hpp"
#include "record_schema.hpp"

namespace quib::commands {

using codec::field;

// Declares the git requests' schemas, one macro call per type, with `Self` standing for the type
// being described. Wherever a `dir` appears it is both required and marked as a caller path, and a
// new entry with a directory should carry both marks. The file paths named `rela_path` or
// `rela_paths` are required but carry no caller path mark. `CmdGitAddCredentialReq` is the one
// entry without a `dir`, being keyed by remote URL instead. The same member can differ between
// requests: `force` must be given for a checkout but may be left out when deleting a branch.
QUIB_RECORD_SCHEMA(CmdGitStatusReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitBranchInfoReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitWorktreeStatusReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitLogReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitInitializeReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitFetchAllReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitPushReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitPullReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitResetChangesReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitRemotesReq, field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitCheckoutReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::branch>("branch").required(),
                    field<&Self::force>("force").required())
QUIB_RECORD_SCHEMA(CmdGitDeleteBranchReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::branch>("branch").required(),
                    field<&Self::force>("force").optional())
QUIB_RECORD_SCHEMA(CmdGitBranchReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::branch>("branch").required(),
                    field<&Self::base>("base").optional())
QUIB_RECORD_SCHEMA(CmdGitDeleteRemoteBranchReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::branch>("branch").required())
QUIB_RECORD_SCHEMA(CmdGitMergeBranchReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::branch>("branch").required())
QUIB_RECORD_SCHEMA(CmdGitRenameBranchReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::old_name>("oldName").required(),
                    field<&Self::new_name>("newName").required())
QUIB_RECORD_SCHEMA(CmdGitPullForceResetReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::remote>("remote").required(),
                    field<&Self::branch>("branch").required())
QUIB_RECORD_SCHEMA(CmdGitPullMergeReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::remote>("remote").required(),
                    field<&Self::branch>("branch").required())
QUIB_RECORD_SCHEMA(CmdGitCommitReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::message>("message").required())
QUIB_RECORD_SCHEMA(CmdGitAddReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::rela_paths>("relaPaths").required())
QUIB_RECORD_SCHEMA(CmdGitUnstageReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::rela_paths>("relaPaths").required())
QUIB_RECORD_SCHEMA(CmdGitRestoreFilesReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::rela_paths>("relaPaths").required())
QUIB_RECORD_SCHEMA(CmdGitLogForFileReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::rela_path>("relaPath").required())
QUIB_RECORD_SCHEMA(CmdGitFileDiffForCommitReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::commit_oid>("commitOid").required(),
                    field<&Self::rela_path>("relaPath").required())
QUIB_RECORD_SCHEMA(CmdGitRestoreFileFromCommitReq,
                    field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::commit_oid>("commitOid").required(),
                    field<&Self::rela_path>("relaPath").required())
QUIB_RECORD_SCHEMA(CmdGitCloneReq, field<&Self::url>("url").required(),
                    field<&Self::dir>("dir").required().caller_path())
QUIB_RECORD_SCHEMA(CmdGitAddRemoteReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::name>("name").required(), field<&Self::url>("url").required())
QUIB_RECORD_SCHEMA(CmdGitRmRemoteReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::name>("name").required())
QUIB_RECORD_SCHEMA(CmdGitAddCredentialReq, field<&Self::remote_url>("remoteUrl").required(),
                    field<&Self::username>("username").required(),
                    field<&Self::password>("password").required())
QUIB_RECORD_SCHEMA(CmdGitWatchWorktreeStatusReq, field<&Self::dir>("dir").required().caller_path(),
                    field<&Self::stream_id>("streamId").required())

}  // namespace quib::commands
