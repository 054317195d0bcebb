// Requests of the git commands. Directories and files are paths; `force` is required to check
// out but optional to delete a branch (none deletes with -d).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quib/codec/schema.hpp"

namespace quib::commands {

// Parameters of the git commands are decoded into these plain records by decode_request before a
// command acts, and a failed decode ends the command with the error text. All but the clone and
// credential records start with the directory to work in, followed by the branch, remote, commit
// or files concerned. The structs only hold data and check nothing themselves. Member order is
// part of the contract: the array form is read in declaration order, so moving or inserting a
// member changes what an existing array means.
struct CmdGitStatusReq {
  std::filesystem::path dir;
};
struct CmdGitBranchInfoReq {
  std::filesystem::path dir;
};
struct CmdGitWorktreeStatusReq {
  std::filesystem::path dir;
};
struct CmdGitLogReq {
  std::filesystem::path dir;
};
struct CmdGitInitializeReq {
  std::filesystem::path dir;
};
struct CmdGitFetchAllReq {
  std::filesystem::path dir;
};
struct CmdGitPushReq {
  std::filesystem::path dir;
};
struct CmdGitPullReq {
  std::filesystem::path dir;
};
struct CmdGitResetChangesReq {
  std::filesystem::path dir;
};
struct CmdGitRemotesReq {
  std::filesystem::path dir;
};
struct CmdGitCheckoutReq {
  std::filesystem::path dir;
  std::string branch;
  // The `false` only keeps a default-constructed record defined. The type is a plain bool, not an
  // optional, so a caller spells it out, as in ["/repo", "main", false].
  bool force = false;
};
struct CmdGitDeleteBranchReq {
  std::filesystem::path dir;
  std::string branch;
  // Keeps "not given" apart from an explicit false. In the array form the element must still be
  // there: ["/repo", "old", null] gives none, while ["/repo", "old"] is too short.
  std::optional<bool> force;
};
struct CmdGitBranchReq {
  std::filesystem::path dir;
  std::string branch;
  // None is distinct from an empty string, which arrives as a base that was given.
  std::optional<std::string> base;
};
struct CmdGitDeleteRemoteBranchReq {
  std::filesystem::path dir;
  std::string branch;
};
struct CmdGitMergeBranchReq {
  std::filesystem::path dir;
  std::string branch;
};
// Both names are strings, so nothing in decoding catches a swap. ["/repo", "a", "b"] renames a to
// b, and exchanging the two members would silently reverse that.
struct CmdGitRenameBranchReq {
  std::filesystem::path dir;
  std::string old_name;
  std::string new_name;
};
// Has the same members as CmdGitPullMergeReq but is a type of its own, so each command keeps its
// own schema. The remote comes before the branch: ["/repo", "origin", "main"].
struct CmdGitPullForceResetReq {
  std::filesystem::path dir;
  std::string remote;
  std::string branch;
};
struct CmdGitPullMergeReq {
  std::filesystem::path dir;
  std::string remote;
  std::string branch;
};
struct CmdGitCommitReq {
  std::filesystem::path dir;
  std::string message;
};
struct CmdGitAddReq {
  std::filesystem::path dir;
  // A list, so one request covers several files. The single-file records further down use the
  // singular name, and as keys are matched exactly, neither form can stand in for the other.
  std::vector<std::filesystem::path> rela_paths;
};
struct CmdGitUnstageReq {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> rela_paths;
};
struct CmdGitRestoreFilesReq {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> rela_paths;
};
struct CmdGitLogForFileReq {
  std::filesystem::path dir;
  std::filesystem::path rela_path;
};
// The commit stands between the directory and the file. All three arrive as JSON strings, so an
// array with the last two exchanged still decodes and only fails, if at all, once git looks them
// up.
struct CmdGitFileDiffForCommitReq {
  std::filesystem::path dir;
  std::string commit_oid;
  std::filesystem::path rela_path;
};
struct CmdGitRestoreFileFromCommitReq {
  std::filesystem::path dir;
  std::string commit_oid;
  std::filesystem::path rela_path;
};
struct CmdGitCloneReq {
  std::string url;
  std::filesystem::path dir;
};
struct CmdGitAddRemoteReq {
  std::filesystem::path dir;
  std::string name;
  std::string url;
};
struct CmdGitRmRemoteReq {
  std::filesystem::path dir;
  std::string name;
};
// Carries no directory: the credential is tied to a remote's URL and not to one repository on
// disk.
struct CmdGitAddCredentialReq {
  std::string remote_url;
  std::string username;
  std::string password;
};
struct CmdGitWatchWorktreeStatusReq {
  std::filesystem::path dir;
  // Chosen by the caller, who therefore knows it before the command replies.
  std::string stream_id;
};

// The overloads are told apart by pointer type alone; the parameter is unnamed and carries no
// data. They sit in the records' own namespace, so an unqualified call with a record pointer finds
// them by argument-dependent lookup. Each returns a reference, so the schema has to outlive the
// call.
const codec::RecordSchema<CmdGitStatusReq>& record_schema(const CmdGitStatusReq*);
const codec::RecordSchema<CmdGitBranchInfoReq>& record_schema(const CmdGitBranchInfoReq*);
const codec::RecordSchema<CmdGitWorktreeStatusReq>& record_schema(const CmdGitWorktreeStatusReq*);
const codec::RecordSchema<CmdGitLogReq>& record_schema(const CmdGitLogReq*);
const codec::RecordSchema<CmdGitInitializeReq>& record_schema(const CmdGitInitializeReq*);
const codec::RecordSchema<CmdGitFetchAllReq>& record_schema(const CmdGitFetchAllReq*);
const codec::RecordSchema<CmdGitPushReq>& record_schema(const CmdGitPushReq*);
const codec::RecordSchema<CmdGitPullReq>& record_schema(const CmdGitPullReq*);
const codec::RecordSchema<CmdGitResetChangesReq>& record_schema(const CmdGitResetChangesReq*);
const codec::RecordSchema<CmdGitRemotesReq>& record_schema(const CmdGitRemotesReq*);
const codec::RecordSchema<CmdGitCheckoutReq>& record_schema(const CmdGitCheckoutReq*);
const codec::RecordSchema<CmdGitDeleteBranchReq>& record_schema(const CmdGitDeleteBranchReq*);
const codec::RecordSchema<CmdGitBranchReq>& record_schema(const CmdGitBranchReq*);
const codec::RecordSchema<CmdGitDeleteRemoteBranchReq>& record_schema(
    const CmdGitDeleteRemoteBranchReq*);
const codec::RecordSchema<CmdGitMergeBranchReq>& record_schema(const CmdGitMergeBranchReq*);
const codec::RecordSchema<CmdGitRenameBranchReq>& record_schema(const CmdGitRenameBranchReq*);
const codec::RecordSchema<CmdGitPullForceResetReq>& record_schema(const CmdGitPullForceResetReq*);
const codec::RecordSchema<CmdGitPullMergeReq>& record_schema(const CmdGitPullMergeReq*);
const codec::RecordSchema<CmdGitCommitReq>& record_schema(const CmdGitCommitReq*);
const codec::RecordSchema<CmdGitAddReq>& record_schema(const CmdGitAddReq*);
const codec::RecordSchema<CmdGitUnstageReq>& record_schema(const CmdGitUnstageReq*);
const codec::RecordSchema<CmdGitRestoreFilesReq>& record_schema(const CmdGitRestoreFilesReq*);
const codec::RecordSchema<CmdGitLogForFileReq>& record_schema(const CmdGitLogForFileReq*);
const codec::RecordSchema<CmdGitFileDiffForCommitReq>& record_schema(
    const CmdGitFileDiffForCommitReq*);
const codec::RecordSchema<CmdGitRestoreFileFromCommitReq>& record_schema(
    const CmdGitRestoreFileFromCommitReq*);
const codec::RecordSchema<CmdGitCloneReq>& record_schema(const CmdGitCloneReq*);
const codec::RecordSchema<CmdGitAddRemoteReq>& record_schema(const CmdGitAddRemoteReq*);
const codec::RecordSchema<CmdGitRmRemoteReq>& record_schema(const CmdGitRmRemoteReq*);
const codec::RecordSchema<CmdGitAddCredentialReq>& record_schema(const CmdGitAddCredentialReq*);
// A further record needs its own overload here as well as an entry in request_records, which lists
// the records by command name.
const codec::RecordSchema<CmdGitWatchWorktreeStatusReq>& record_schema(
    const CmdGitWatchWorktreeStatusReq*);

}  // namespace quib::commands
