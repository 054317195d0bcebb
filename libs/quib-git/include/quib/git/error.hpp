// The git library's error: one kind per source of failure, with the text a failed git command
// answers. Kinds are in their declaration order; `message()` renders each one's fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quib::git {

enum class ErrorKind : std::uint8_t {
  GitRepoNotFound,           // "Git repo not found {dir}"
  GitUnknown,                // "Git error: {libgit2 text}"
  YamlParseError,            // "Yaml error: {}"
  ModelError,                // the wrapped text
  SyncError,                 // "Sync error: {}"
  IoError,                   // "I/o error: {}"
  JsonParseError,            // "JSON error: {}"
  Utf8ConversionError,       // "UTF8 error: {}"
  GenericError,              // "Git error: {text}"
  GitNotFound,               // fixed text
  CredentialsRequiredError,  // "Credentials required: {}"
  NoDefaultRemoteFound,      // fixed text
  NoRemotesFound,            // fixed text
  MergeConflicts,            // fixed text
  NoActiveBranch,            // fixed text
};

// A libgit2 failure: the failed call's return code and the library's last error.
struct Libgit2Error {
  std::string message;  // empty when the library had none
  int klass = 0;
  int code = -1;
  // The message, then "; class=Name (n)" and "; code=Name (n)" for the named classes and codes.
  std::string text() const;
  // Error { code: C, klass: K, message: "M" }
  std::string debug() const;
};

class Error {
 public:
  static Error repo_not_found(std::string dir);
  static Error libgit2(Libgit2Error error);
  static Error io(const std::error_code& code);
  static Error io_text(std::string text);
  static Error utf8(std::string text);
  static Error generic(std::string text);
  static Error git_not_found();
  static Error no_default_remote();
  // A kind whose payload is the wrapped error's text (Yaml, Model, Sync, Json, Credentials).
  static Error wrapped(ErrorKind kind, std::string text);
  static Error fixed(ErrorKind kind);

  ErrorKind kind() const { return kind_; }
  // The held text (a directory, a libgit2 text, a generic text); empty for the fixed kinds.
  const std::string& payload() const { return payload_; }
  // The text a failed command answers.
  std::string message() const;
  // The kind's name with its payload: GenericError("No staged changes to commit").
  std::string debug() const;

 private:
  Error(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  ErrorKind kind_;
  std::string payload_;
};

}  // namespace quib::git
