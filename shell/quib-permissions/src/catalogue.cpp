// The catalogue of every add-on but file access ("fs", in catalogue_fs.cpp): each add-on's
// commands, each with its allow/deny pair by the naming rule, its default set, and the few
// permissions that break the rule.
#include "quib/permissions/catalogue.hpp"

#include <array>

#include "rules.hpp"

namespace quib::permissions {
namespace detail {

// Turns compact rule tables into the full catalogue of add-on manifests. Space-separated command
// lists are split into words, each command becomes an allow and a deny permission, and the default
// set refers to the allow ones by name. catalogue() first makes a manifest for each rule, then
// adds the dialog aliases and the opener's URL scope to manifests that already exist, and last
// adds "core" and "fs". Nothing is cached: each call builds a new value that the caller owns.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto blank = text.find(' ');
    // A blank at position 0 means two blanks in a row or a leading one, and gives no word: "a  b"
    // yields "a" and "b".
    if (blank != 0) out.emplace_back(text.substr(0, blank));
    // The last word has no blank after it. Leaving here is needed, because npos + 1 wraps to 0 and
    // the loop would never shorten the text.
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return out;
}

// Description, scopes, platforms and version stay absent, not empty; for platforms that means the
// permission holds on all of them. A caller that needs a scope sets it on the returned entry.
PermissionEntry command_entry(std::string identifier, std::vector<std::string> allowed,
                              std::vector<std::string> denied) {
  PermissionEntry entry;
  entry.identifier = std::move(identifier);
  entry.commands_allowed = std::move(allowed);
  entry.commands_denied = std::move(denied);
  return entry;
}

void insert(PermissionManifest& manifest, PermissionEntry entry) {
  // The key is copied out first because the entry is moved in the same call. Map key and
  // identifier therefore always agree, and a second entry with the same identifier replaces the
  // first.
  std::string key = entry.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(entry));
}

// "read_text" gives "allow-read-text", which lists read_text as allowed, and "deny-read-text",
// which lists it as denied. The lists keep the command's own spelling with underscores; only the
// identifiers use hyphens.
void add_command_pair(PermissionManifest& manifest, std::string_view command) {
  insert(manifest, command_entry(allow_permission(command), {std::string(command)}));
  insert(manifest, command_entry(deny_permission(command), {}, {std::string(command)}));
}

// Keyed by its identifier like the permissions, with an empty description; a set already stored
// under that identifier is replaced.
void insert_set(PermissionManifest& manifest, std::string identifier, std::vector<std::string> references) {
  std::string key = identifier;
  manifest.permission_sets.insert_or_assign(std::move(key),
                                            PermissionSet{std::move(identifier), "", std::move(references)});
}

// Keeps the references in the order given, unlike the permissions, which their map sorts by name.
PermissionSet default_set(std::vector<std::string> references) {
  return PermissionSet{"default", "", std::move(references)};
}

std::vector<ScopeEntry> opener_urls() {
  std::vector<ScopeEntry> urls;
  for (auto& url : words("mailto:* tel:* http://* https://*")) urls.push_back(ScopeEntry::url(std::move(url)));
  return urls;
}

}  // namespace detail

namespace {

// One add-on whose permissions are its command pairs, plus the exceptions below.
struct AddonRule {
  // The key of the manifest in the catalogue. Names must be unique in the table, since a later
  // rule with the same name would replace the earlier manifest.
  std::string_view name;
  // Command names separated by blanks. Their order has no effect, as the resulting permissions are
  // stored in a sorted map.
  std::string_view commands;
  // The commands whose allow permission the default set names, in its stored order.
  std::string_view default_commands;
  // Further bare identifiers the default set names after those.
  std::string_view default_extra = {};
};

// "toolkit_version" reports the version of the shell itself.
constexpr std::array kAddonRules = {
    AddonRule{"clipboard-manager", "clear read_image read_text write_html write_image write_text", ""},
    AddonRule{"core:app",
              "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier name "
              "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
              "supports_multiple_windows toolkit_version version",
              "version name toolkit_version identifier bundle_type register_listener remove_listener "
              "supports_multiple_windows"},
    AddonRule{"core:event", "emit emit_to listen unlisten", "listen unlisten emit emit_to"},
    AddonRule{"core:image", "from_bytes from_path new rgba size", "new from_bytes from_path rgba size"},
    AddonRule{"core:menu",
              "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
              "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
              "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
              "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
              "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
              "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
    AddonRule{"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
              "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    AddonRule{"core:resources", "close", "close"},
    AddonRule{"core:tray",
              "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
              "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
              "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
              "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click"},
    AddonRule{"core:webview",
              "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
              "internal_toggle_devtools print reparent set_webview_auto_resize set_webview_background_color "
              "set_webview_focus set_webview_position set_webview_size set_webview_zoom webview_close "
              "webview_hide webview_position webview_show webview_size",
              "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    AddonRule{"core:window",
              "activity_name available_monitors center close create current_monitor cursor_position destroy "
              "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top "
              "is_closable is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
              "is_minimizable is_minimized is_resizable is_visible maximize minimize monitor_from_point "
              "outer_position outer_size primary_monitor request_user_attention scale_factor scene_identifier "
              "set_always_on_bottom set_always_on_top set_background_color set_badge_count set_badge_label "
              "set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
              "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable "
              "set_fullscreen set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
              "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow "
              "set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
              "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging "
              "theme title toggle_maximize unmaximize unminimize",
              "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
              "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
              "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
              "available_monitors cursor_position theme is_always_on_top activity_name scene_identifier "
              "internal_toggle_maximize"},
    AddonRule{"deep-link", "get_current is_registered register unregister", "get_current"},
    AddonRule{"dialog", "message open save", "message save open"},
    AddonRule{"log", "log", "log"},
    AddonRule{"opener", "open_path open_url reveal_item_in_dir", "open_url reveal_item_in_dir", "allow-default-urls"},
    AddonRule{"os", "arch exe_extension family hostname locale os_type platform version",
              "arch exe_extension family locale os_type platform version"},
    AddonRule{"shell", "execute kill open spawn stdin_write", "open"},
    AddonRule{"updater", "check download download_and_install install", "check download install download_and_install"},
    AddonRule{"quib-fonts", "list", "list"},
    AddonRule{"quib-mac-window", "set_theme set_title", "set_title set_theme"},
};

// Permissions named after no command of their own: asking and confirming are message dialogs.
struct AliasRule {
  // Must be the name of a rule in kAddonRules, because the manifest is fetched with at(), which
  // throws for an unknown key.
  std::string_view addon;
  std::string_view identifier;
  std::string_view command;
  // Chooses the list that receives the command: true for the allowed one, false for the denied
  // one.
  bool allow;
};
// An alias covers the same command as the regular pair, so "allow-ask" lets the front end call
// "message" in full, just as "allow-message" does.
constexpr std::array kAliasRules = {
    AliasRule{"dialog", "allow-ask", "message", true},
    AliasRule{"dialog", "allow-confirm", "message", true},
    AliasRule{"dialog", "deny-ask", "message", false},
    AliasRule{"dialog", "deny-confirm", "message", false},
};

// The umbrella "core" gathers the default sets of the built-in areas, in this order.
constexpr std::string_view kCoreDefaults =
    "core:path core:event core:window core:webview core:app core:image core:resources core:menu core:tray";

}  // namespace

// The order of the steps matters: aliases and the opener scope are added to manifests that the
// first loop must already have stored.
Catalogue catalogue() {
  using namespace detail;
  Catalogue out;
  for (const auto& rule : kAddonRules) {
    PermissionManifest manifest;
    std::vector<std::string> references;
    // "get_current" becomes the reference "allow-get-current". A default command must also stand
    // in the rule's command list, or the set would name a permission that the loop below does not
    // create.
    for (const auto& command : words(rule.default_commands)) references.push_back(allow_permission(command));
    // Extras are full identifiers and skip the naming rule. The opener's "allow-default-urls" is
    // inserted further down, after this reference to it.
    for (auto& extra : words(rule.default_extra)) references.push_back(std::move(extra));
    // Set even when there are no references: "clipboard-manager" gets an empty default set, which
    // is not the same as having none.
    manifest.default_set = default_set(std::move(references));
    for (const auto& command : words(rule.commands)) add_command_pair(manifest, command);
    out.insert_or_assign(std::string(rule.name), std::move(manifest));
  }
  for (const auto& alias : kAliasRules) {
    std::vector<std::string> command{std::string(alias.command)};
    // Adds to the stored manifest in place. The default set is left alone, so the dialog's default
    // does not list the aliases.
    insert(out.at(std::string(alias.addon)),
           alias.allow ? command_entry(std::string(alias.identifier), command)
                       : command_entry(std::string(alias.identifier), {}, command));
  }
  // Allows no command by itself and only carries the URL scope. The opener's default set therefore
  // names it beside "allow-open-url", which allows the command.
  PermissionEntry default_urls = command_entry("allow-default-urls", {});
  default_urls.scope_allowed = opener_urls();
  insert(out.at("opener"), std::move(default_urls));

  // This manifest has no permissions of its own, just a default set that points at other add-ons'
  // sets.
  PermissionManifest core;
  std::vector<std::string> references;
  // Qualified with the add-on's name, as in "core:path:default", because the sets live in other
  // manifests. Each area must be the name of a rule above.
  for (const auto& area : words(kCoreDefaults)) references.push_back(area + ":default");
  core.default_set = default_set(std::move(references));
  out.insert_or_assign("core", std::move(core));

  // The file-access manifest is built elsewhere and stored whole, so the steps above do not touch
  // it.
  out.insert_or_assign("fs", fs_manifest());
  return out;
}

}  // namespace quib::permissions
