/*
 * Builds the library's errors and renders them as text in two forms, one to be read by people and
 * one that shows the kind's name with a quoted payload. Factory functions pair a kind with a
 * payload, and the wording around the payload is added only when message() or debug() is called. A
 * libgit2 failure is the exception: it is turned into text on entry, so its class and code live on
 * only inside that text. The name tables are looked up by number, which ties their order to the
 * numbering they mirror.
 */
#include "quib/git/error.hpp"

#include <fmt/format.h>

#include <array>

namespace quib::git {
namespace {

// libgit2's error classes by number (1 to 34) and its named return codes.
constexpr std::array<std::string_view, 35> kClassNames = {
    "",          "NoMemory",   "Os",        "Invalid",    "Reference", "Zlib",      "Repository",
    "Config",    "Regex",      "Odb",       "Index",      "Object",    "Net",       "Tag",
    "Tree",      "Indexer",    "Ssl",       "Submodule",  "Thread",    "Stash",     "Checkout",
    "FetchHead", "Merge",      "Ssh",       "Filter",     "Revert",    "Callback",  "CherryPick",
    "Describe",  "Rebase",     "Filesystem", "Patch",     "Worktree",  "Sha1",      "Http"};

// An empty result means the code has no name here, as for -1 or the gap from -25 to -32; text()
// then leaves the code out.
std::string_view code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    default: return {};
  }
}

// debug() uses the numeric value of the kind as the index, without a range check. A new kind needs
// its name at the same position as in the enum, or later kinds print under a wrong name.
constexpr std::array<std::string_view, 15> kKindNames = {
    "GitRepoNotFound", "GitUnknown",   "YamlParseError",         "ModelError",
    "SyncError",       "IoError",      "JsonParseError",         "Utf8ConversionError",
    "GenericError",    "GitNotFound",  "CredentialsRequiredError", "NoDefaultRemoteFound",
    "NoRemotesFound",  "MergeConflicts", "NoActiveBranch"};

// Puts the text in double quotes on one line: a backslash or quote gets a backslash before it, and
// a line break becomes the two characters \n. Other characters, tabs included, are copied
// unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Class 4 and code -3 with the message "gone" give "gone; class=Reference (4); code=NotFound
// (-3)". Class 0 and code -1 add nothing, so the message stands alone.
std::string Libgit2Error::text() const {
  std::string out = message.empty() ? std::string("an unknown git error occurred") : message;
  // The range check keeps the index inside the table; the empty name at 0 only lines the others up
  // with their numbers.
  if (klass >= 1 && klass <= 34) {
    out += fmt::format("; class={} ({})", kClassNames[static_cast<std::size_t>(klass)], klass);
  }
  if (auto name = code_name(code); !name.empty()) out += fmt::format("; code={} ({})", name, code);
  return out;
}

std::string Libgit2Error::debug() const {
  return fmt::format("Error {{ code: {}, klass: {}, message: {} }}", code, klass,
                     debug_quoted(message));
}

Error Error::repo_not_found(std::string dir) { return Error(ErrorKind::GitRepoNotFound, std::move(dir)); }
Error Error::libgit2(Libgit2Error error) { return Error(ErrorKind::GitUnknown, error.text()); }
// Keeps only the system's description; the error number and category are dropped.
Error Error::io(const std::error_code& code) { return Error(ErrorKind::IoError, code.message()); }
Error Error::io_text(std::string text) { return Error(ErrorKind::IoError, std::move(text)); }
Error Error::utf8(std::string text) { return Error(ErrorKind::Utf8ConversionError, std::move(text)); }
Error Error::generic(std::string text) { return Error(ErrorKind::GenericError, std::move(text)); }
Error Error::git_not_found() { return Error(ErrorKind::GitNotFound, {}); }
Error Error::no_default_remote() { return Error(ErrorKind::NoDefaultRemoteFound, {}); }
Error Error::wrapped(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }
// Meant for kinds whose message needs no payload. One that does, such as SyncError, would read
// "Sync error: " with nothing after it.
Error Error::fixed(ErrorKind kind) { return Error(kind, {}); }

// GitUnknown and GenericError share the start "Git error: ", so only the kind or debug() tells
// them apart. ModelError shows its payload bare.
std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::GitRepoNotFound: return "Git repo not found " + payload_;
    case ErrorKind::GitUnknown: return "Git error: " + payload_;
    case ErrorKind::YamlParseError: return "Yaml error: " + payload_;
    case ErrorKind::ModelError: return payload_;
    case ErrorKind::SyncError: return "Sync error: " + payload_;
    case ErrorKind::IoError: return "I/o error: " + payload_;
    case ErrorKind::JsonParseError: return "JSON error: " + payload_;
    case ErrorKind::Utf8ConversionError: return "UTF8 error: " + payload_;
    case ErrorKind::GenericError: return "Git error: " + payload_;
    case ErrorKind::GitNotFound:
      return "'git' not found. Please ensure it's installed and available in $PATH";
    case ErrorKind::CredentialsRequiredError: return "Credentials required: " + payload_;
    case ErrorKind::NoDefaultRemoteFound: return "No default remote found";
    case ErrorKind::NoRemotesFound: return "No remotes found for repo";
    case ErrorKind::MergeConflicts: return "Merge failed due to conflicts";
    case ErrorKind::NoActiveBranch: return "No active branch";
  }
  // Reached only if kind_ holds a value that none of the cases names.
  return payload_;
}

// A generic error with the payload "x" gives GenericError("x"). An empty payload leaves the bare
// name, without parentheses.
std::string Error::debug() const {
  std::string name(kKindNames[static_cast<std::size_t>(kind_)]);
  if (payload_.empty()) return name;
  return name + "(" + debug_quoted(payload_) + ")";
}

}  // namespace quib::git
