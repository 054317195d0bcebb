// The permission records the shell enforces: the catalogue of each add-on's permissions and
// permission sets, the resolved command grants of the front end, and the scopes that bound what
// a granted command may touch. Plain values, built once at start-up and read-only afterwards;
// the shell's checks are in authority.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/permissions/error.hpp"
#include "quib/permissions/glob.hpp"

namespace quib::permissions {

enum class Platform : std::uint8_t { MacOS, Windows, Linux, Android, Ios };

// A JSON object with exactly one member: {"path": pattern} or {"url": pattern}.
struct ScopeEntry {
  enum class Member : std::uint8_t { Path, Url };
  Member member = Member::Path;
  std::string pattern;
  static ScopeEntry path(std::string pattern) { return {Member::Path, std::move(pattern)}; }
  static ScopeEntry url(std::string pattern) { return {Member::Url, std::move(pattern)}; }
  // {"path":"$APPDATA/**"}
  std::string json() const;
  bool operator==(const ScopeEntry&) const = default;
};

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  // Absent and empty are different values; the catalogue uses absent and non-empty lists only.
  std::optional<std::vector<ScopeEntry>> scope_allowed;
  std::optional<std::vector<ScopeEntry>> scope_denied;
  // Absent: every platform.
  std::optional<std::vector<Platform>> platforms;
  std::optional<std::uint32_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Bare ("allow-get-current") or qualified by an add-on name ("core:path:default").
  std::vector<std::string> permissions;
};

// Maps ordered by key text compared byte by byte (a prefix first), as std::less orders them.
struct PermissionManifest {
  // Its own field: never an entry of `permission_sets`.
  std::optional<PermissionSet> default_set;
  // JSON text.
  std::optional<std::string> global_scope_schema;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
};

// Add-on name -> manifest.
using Catalogue = std::map<std::string, PermissionManifest, std::less<>>;

// Where a call comes from: the application's own pages, or a remote page matching a URL pattern.
struct ExecutionContext {
  bool local = true;
  std::optional<Glob> remote_url;
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<Glob> windows;   // matched against window labels
  std::vector<Glob> webviews;  // matched against web-view labels
  std::optional<std::uint64_t> scope;
};

// The scope that applies to every command of one add-on.
struct AddonScope {
  std::vector<ScopeEntry> allowed;
  std::vector<ScopeEntry> denied;
};

// The model handed to the shell, stored already resolved.
struct ResolvedModel {
  // "plugin:<add-on without core:>|<command>" -> its grants (never an empty list).
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  std::map<std::uint64_t, AddonScope> command_scopes;
  std::map<std::string, AddonScope, std::less<>> addon_scopes;
  // False: the application's own commands need no grant.
  bool app_commands_controlled = false;
};

// The permission naming rule: "allow-" or "deny-" and the command with "_" turned into "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);
// The grant table's key of `command` of `addon`: "plugin:window|close" for "core:window".
std::string command_key(std::string_view addon, std::string_view command);

}  // namespace quib::permissions
