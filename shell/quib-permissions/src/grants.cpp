// The front end's resolved grants: which add-on commands it may call (from every window), and
// the add-on-wide scopes of file access and the opener. The scopes reach the data directory but
// never its private files, and the opener opens only mail, telephone and web addresses.
#include <array>

#include "quib/permissions/catalogue.hpp"
#include "rules.hpp"

namespace quib::permissions {
namespace {

struct GrantRule {
  std::string_view addon;
  std::string_view commands;
  // Commands granted twice over (the same grant; one behaves as the other).
  std::string_view twice = {};
};
constexpr std::array kGrantRules = {
    GrantRule{"core:app", "identifier"},
    GrantRule{"clipboard-manager", "clear read_text write_text", "read_text write_text"},
    GrantRule{"dialog", "open save"},
    GrantRule{"core:event", "emit listen unlisten"},
    GrantRule{"fs", "read_dir read_file read_text_file"},
    GrantRule{"opener", "open_path open_url reveal_item_in_dir"},
    GrantRule{"os", "os_type"},
    GrantRule{"core:path", "basename resolve_directory"},
    GrantRule{"quib-fonts", "list"},
    GrantRule{"quib-mac-window", "set_theme set_title"},
    GrantRule{"shell", "open"},
    GrantRule{"core:webview", "set_webview_zoom"},
    GrantRule{"core:window",
              "close internal_toggle_maximize is_fullscreen is_maximized maximize minimize set_decorations "
              "set_title show start_dragging theme unmaximize"},
};

constexpr std::array<std::string_view, 7> kPrivateDataFiles = {
    "db.sqlite*", "blobs.sqlite*", "keystore.json", "ipc.json", "ipc.json.tmp*", "instance.lock", "instance.sock",
};

// The data directory and everything below it but its private files.
AddonScope data_directory_scope() {
  AddonScope scope{{ScopeEntry::path("$APPDATA"), ScopeEntry::path("$APPDATA/**")}, {}};
  for (auto file : kPrivateDataFiles) scope.denied.push_back(ScopeEntry::path("$APPDATA/" + std::string(file)));
  return scope;
}

}  // namespace

std::span<const std::string_view> private_data_files() { return kPrivateDataFiles; }

std::expected<ResolvedModel, PermissionError> resolved_model() {
  ResolvedModel model;
  for (const auto& rule : kGrantRules) {
    auto twice = detail::words(rule.twice);
    for (const auto& command : detail::words(rule.commands)) {
      std::vector<CommandGrant> grants;
      for (std::size_t n = std::ranges::count(twice, command) ? 2 : 1; n > 0; --n) {
        auto every_window = Glob::compile("*");
        if (!every_window) return std::unexpected(every_window.error());
        grants.push_back(CommandGrant{{}, {std::move(*every_window)}, {}, std::nullopt});
      }
      model.allowed_commands.insert_or_assign(command_key(rule.addon, command), std::move(grants));
    }
  }
  model.addon_scopes.insert_or_assign("fs", data_directory_scope());
  // Paths the opener hands to the system stay within the same area as file access.
  AddonScope opener = data_directory_scope();
  auto urls = detail::opener_urls();
  opener.allowed.insert(opener.allowed.begin(), urls.begin(), urls.end());
  model.addon_scopes.insert_or_assign("opener", std::move(opener));
  return model;
}

}  // namespace quib::permissions
