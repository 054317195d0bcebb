// The records the git operations give back, with their field tables. Repository status, branch
// information and the worktree status are written in table order; the other results are
// returned as JSON values, whose objects list their keys in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/codec.hpp"
#include "quib/codec/unions.hpp"

namespace quib::git {

// One file's state, in declaration order. `untracked` also stands for a file newly staged.
enum class GitStatus : std::uint8_t { Untracked, Conflict, Current, Modified, Removed, Renamed, TypeChange };
codec::Names enum_names(GitStatus);

struct GitStatusEntry {
  std::string rela_path;
  GitStatus status = GitStatus::Current;
  bool staged = false;
  codec::Json prev;  // the sync record in HEAD as its JSON value, or null
  codec::Json next;  // the sync record in the working tree, or null
};

struct GitBranchInfo {
  std::string path;
  std::optional<std::string> head_ref;
  std::optional<std::string> head_ref_shorthand;
  std::vector<std::string> origins;
  std::vector<std::string> local_branches;
  std::vector<std::string> remote_branches;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

struct GitStatusSummary {
  std::string path;
  std::string rela_dir;
  std::optional<std::string> head_ref;
  std::optional<std::string> head_ref_shorthand;
  std::vector<GitStatusEntry> entries;
  std::vector<std::string> origins;
  std::vector<std::string> local_branches;
  std::vector<std::string> remote_branches;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

struct GitWorktreeStatusEntry {
  std::string rela_path;
  std::optional<std::string> model_id;
  GitStatus status = GitStatus::Current;
  bool staged = false;
};

struct GitWorktreeStatus {
  std::vector<GitWorktreeStatusEntry> entries;
};

struct GitAuthor {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct GitLogEntry {
  std::string oid;
  GitAuthor author;
  std::string when;  // RFC 3339 in UTC, "2023-11-14T22:13:20Z"
  std::optional<std::string> message;
};

struct GitFileDiff {
  std::string original;
  std::string modified;
};

struct GitRemote {
  std::string name;
  std::optional<std::string> url;
};

// ---- results of the remote and branch operations (tag "type") ----

struct GitSuccess {
  static constexpr std::string_view tag_name = "success";
  std::string message;
};
struct GitUpToDate {
  static constexpr std::string_view tag_name = "up_to_date";
};
struct GitNeedsCredentials {
  static constexpr std::string_view tag_name = "needs_credentials";
  std::string url;
  std::optional<std::string> error;
};
struct GitDiverged {
  static constexpr std::string_view tag_name = "diverged";
  std::string remote;
  std::string branch;
};
struct GitUncommittedChanges {
  static constexpr std::string_view tag_name = "uncommitted_changes";
};
struct GitCloned {
  static constexpr std::string_view tag_name = "success";
};
struct GitCloneCancelled {
  static constexpr std::string_view tag_name = "cancelled";
};
struct GitNotFullyMerged {
  static constexpr std::string_view tag_name = "not_fully_merged";
};

using GitPullResult =
    std::variant<GitSuccess, GitUpToDate, GitNeedsCredentials, GitDiverged, GitUncommittedChanges>;
using GitPushResult = std::variant<GitSuccess, GitUpToDate, GitNeedsCredentials>;
using GitCloneResult = std::variant<GitCloned, GitCloneCancelled, GitNeedsCredentials>;
using GitBranchDeleteResult = std::variant<GitSuccess, GitNotFullyMerged>;

const codec::RecordSchema<GitStatusEntry>& record_schema(const GitStatusEntry*);
const codec::RecordSchema<GitBranchInfo>& record_schema(const GitBranchInfo*);
const codec::RecordSchema<GitStatusSummary>& record_schema(const GitStatusSummary*);
const codec::RecordSchema<GitWorktreeStatusEntry>& record_schema(const GitWorktreeStatusEntry*);
const codec::RecordSchema<GitWorktreeStatus>& record_schema(const GitWorktreeStatus*);
const codec::RecordSchema<GitAuthor>& record_schema(const GitAuthor*);
const codec::RecordSchema<GitLogEntry>& record_schema(const GitLogEntry*);
const codec::RecordSchema<GitFileDiff>& record_schema(const GitFileDiff*);
const codec::RecordSchema<GitRemote>& record_schema(const GitRemote*);
const codec::RecordSchema<GitSuccess>& record_schema(const GitSuccess*);
const codec::RecordSchema<GitNeedsCredentials>& record_schema(const GitNeedsCredentials*);
const codec::RecordSchema<GitDiverged>& record_schema(const GitDiverged*);

}  // namespace quib::git

template <>
struct quib::codec::TaggedUnion<quib::git::GitPullResult> {
  static constexpr std::string_view name = "GitPullResult";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::TaggedUnion<quib::git::GitPushResult> {
  static constexpr std::string_view name = "GitPushResult";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::TaggedUnion<quib::git::GitCloneResult> {
  static constexpr std::string_view name = "GitCloneResult";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::TaggedUnion<quib::git::GitBranchDeleteResult> {
  static constexpr std::string_view name = "GitBranchDeleteResult";
  static constexpr std::string_view tag = "type";
};
