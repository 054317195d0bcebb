// The file-access add-on's manifest, expanded from its rules: the command pairs, the web view's
// own data denied per platform, the grouped read and write permissions, the scope permissions
// over every base directory at three depths, and the permission sets that pair an operation
// group with one directory's scope.
#include <array>

#include "rules.hpp"

namespace quib::permissions::detail {
namespace {

constexpr std::string_view kFsCommands =
    "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
    "read_text_file_lines read_text_file_lines_next remove rename seek size "
    "start_accessing_security_scoped_resource stat stop_accessing_security_scoped_resource truncate unwatch "
    "watch write write_file write_text_file";

// Two allow permissions reach further than their own command; their deny partners do not.
struct WiderAllow {
  std::string_view command;
  std::string_view also;
};
constexpr std::array kWiderAllows = {
    WiderAllow{"read_text_file_lines", "read_text_file_lines_next"},
    WiderAllow{"write_file", "open write"},
};

// Where the web view keeps its own data, denied on the one platform that keeps it there.
struct WebviewData {
  std::string_view identifier;
  Platform platform;
  std::string_view entries;  // below $APPLOCALDATA
};
constexpr std::array kWebviewData = {
    WebviewData{"deny-webview-data-linux", Platform::Linux,
                "CacheStorage/** cookies hsts-storage.sqlite serviceworkers/** WebKitCache/** databases/** "
                "localstorage/** mediakeys/** storage/**"},
    WebviewData{"deny-webview-data-windows", Platform::Windows, "EBWebView/**"},
};

// The grouped operations, each built from the smaller ones as the groups relate.
constexpr std::string_view kReadDirs = "read_dir stat lstat fstat exists";
constexpr std::string_view kReadFiles =
    "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat fstat exists";
constexpr std::string_view kWriteFiles = "create copy_file remove rename truncate ftruncate write write_file write_text_file";

std::vector<std::string> joined(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> out;
  for (auto part : parts) {
    for (auto& word : words(part)) out.push_back(std::move(word));
  }
  return out;
}

// The base directories, in the order of the permission map; "app" stands for the five
// application directories, taken in their own order.
constexpr std::string_view kDirectories =
    "APPCACHE APPCONFIG APPDATA APPLOCALDATA APPLOG AUDIO CACHE CONFIG DATA DESKTOP DOCUMENT DOWNLOAD EXE FONT "
    "HOME LOCALDATA LOG PICTURE PUBLIC RESOURCE RUNTIME TEMP TEMPLATE VIDEO";
constexpr std::string_view kAppDirectories = "APPCONFIG APPDATA APPLOCALDATA APPCACHE APPLOG";

// The three depths of a scope permission: the directory alone, with its entries, with everything below.
struct Depth {
  std::string_view suffix;
  std::string_view tails;  // appended to the variable, "-" standing for nothing
};
constexpr std::array kDepths = {
    Depth{"", "- /*"},
    Depth{"-index", "-"},
    Depth{"-recursive", "- /**"},
};

// The family of sets: one operation group with one directory's scope at one depth.
struct SetKind {
  std::string_view kind;
  std::string_view operation;
  std::string_view scope_suffix;
};
constexpr std::array kSetKinds = {
    SetKind{"meta", "read-meta", "-index"},        SetKind{"meta-recursive", "read-meta", "-recursive"},
    SetKind{"read", "read-all", ""},               SetKind{"read-recursive", "read-all", "-recursive"},
    SetKind{"write", "write-all", ""},             SetKind{"write-recursive", "write-all", "-recursive"},
};

struct NamedSet {
  std::string_view identifier;
  std::string_view references;
};
constexpr std::array kOtherSets = {
    NamedSet{"create-app-specific-dirs", "allow-mkdir scope-app-index"},
    NamedSet{"deny-default", "deny-webview-data-linux deny-webview-data-windows"},
    NamedSet{"read-app-specific-dirs-recursive",
             "allow-read-dir allow-read-file allow-read-text-file allow-read-text-file-lines "
             "allow-read-text-file-lines-next allow-exists scope-app-recursive"},
};
constexpr std::string_view kFsDefaults = "create-app-specific-dirs read-app-specific-dirs-recursive deny-default";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::vector<ScopeEntry> depth_entries(const std::vector<std::string>& variables, const Depth& depth) {
  std::vector<ScopeEntry> entries;
  for (const auto& variable : variables) {
    for (const auto& tail : words(depth.tails)) {
      entries.push_back(ScopeEntry::path("$" + variable + (tail == "-" ? "" : tail)));
    }
  }
  return entries;
}

void add_scope_family(PermissionManifest& manifest, const std::string& word,
                      const std::vector<std::string>& variables) {
  for (const auto& depth : kDepths) {
    PermissionEntry entry = command_entry("scope-" + word + std::string(depth.suffix), {});
    entry.scope_allowed = depth_entries(variables, depth);
    insert(manifest, std::move(entry));
  }
}

}  // namespace

PermissionManifest fs_manifest() {
  PermissionManifest manifest;
  for (const auto& command : words(kFsCommands)) add_command_pair(manifest, command);
  for (const auto& wider : kWiderAllows) {
    auto& entry = manifest.permissions.at(allow_permission(wider.command));
    for (auto& command : words(wider.also)) entry.commands_allowed.push_back(std::move(command));
  }
  for (const auto& data : kWebviewData) {
    PermissionEntry entry = command_entry(std::string(data.identifier), {});
    entry.scope_denied.emplace();
    for (const auto& below : words(data.entries)) entry.scope_denied->push_back(ScopeEntry::path("$APPLOCALDATA/" + below));
    entry.platforms = std::vector<Platform>{data.platform};
    insert(manifest, std::move(entry));
  }

  insert(manifest, command_entry("read-dirs", joined({kReadDirs})));
  insert(manifest, command_entry("read-files", joined({kReadFiles})));
  insert(manifest, command_entry("read-all", joined({"read_dir", kReadFiles, "watch unwatch"})));
  insert(manifest, command_entry("read-meta", joined({kReadDirs, "size"})));
  insert(manifest, command_entry("write-all", joined({"mkdir", kWriteFiles})));
  insert(manifest, command_entry("write-files", joined({kWriteFiles})));
  insert(manifest, command_entry("scope", {}));

  std::vector<std::string> set_words{"app"};
  add_scope_family(manifest, "app", words(kAppDirectories));
  for (const auto& variable : words(kDirectories)) {
    set_words.push_back(lower(variable));
    add_scope_family(manifest, set_words.back(), {variable});
  }

  for (const auto& word : set_words) {
    for (const auto& kind : kSetKinds) {
      insert_set(manifest, "allow-" + word + "-" + std::string(kind.kind),
                 {std::string(kind.operation), "scope-" + word + std::string(kind.scope_suffix)});
    }
  }
  for (const auto& set : kOtherSets) insert_set(manifest, std::string(set.identifier), words(set.references));
  manifest.default_set = default_set(words(kFsDefaults));
  return manifest;
}

}  // namespace quib::permissions::detail
