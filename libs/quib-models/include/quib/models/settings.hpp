// The user's settings: one record, stored as the single row of `settings` under the id "default",
// with its client certificates, proxy choice and editor keymap.
//
// Two defaults exist and differ. `Settings{}` holds the plain zero defaults that a JSON reader
// gives absent members; `default_settings()` is the record that stands in while no row is
// stored, and the row first stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/unions.hpp"
#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kSettingsModel = "settings";
// The settings never get a generated id: there is one row, under this one.
inline constexpr std::string_view kSettingsId = "default";

enum class EditorKeymap : std::uint8_t { Default, Vim, Vscode, Emacs };
codec::Names enum_names(EditorKeymap);

// A TLS client certificate offered to servers; which one a connection uses is the TLS layer's
// choice among the enabled ones, by host and port.
struct ClientCertificate {
  std::string host;
  std::optional<std::int32_t> port;  // none: any port
  std::optional<std::string> crt_file;
  std::optional<std::string> key_file;
  std::optional<std::string> pfx_file;
  std::optional<std::string> passphrase;  // a credential: masked in the debug form
  bool enabled = true;
  bool operator==(const ClientCertificate&) const = default;
};
const codec::RecordSchema<ClientCertificate>& record_schema(const ClientCertificate*);

struct ProxySettingAuth {
  std::string user;
  std::string password;  // a credential: masked in the debug form
  bool operator==(const ProxySettingAuth&) const = default;
};
const codec::RecordSchema<ProxySettingAuth>& record_schema(const ProxySettingAuth*);

// `ProxySetting` is internally tagged by "type": {"type":"enabled",...} or {"type":"disabled"}.
struct ProxySettingEnabled {
  static constexpr std::string_view tag_name = "enabled";
  std::string http;
  std::string https;
  std::optional<ProxySettingAuth> auth;
  std::string bypass;
  // Kept beside the addresses as given; how a send honours it is the HTTP client's concern.
  bool disabled = false;
  bool operator==(const ProxySettingEnabled&) const = default;
};
const codec::RecordSchema<ProxySettingEnabled>& record_schema(const ProxySettingEnabled*);

struct ProxySettingDisabled {
  static constexpr std::string_view tag_name = "disabled";
  bool operator==(const ProxySettingDisabled&) const = default;
};

using ProxySetting = std::variant<ProxySettingEnabled, ProxySettingDisabled>;

// Action name to the key combinations bound to it. Readers must not rely on its order.
using Hotkeys = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kSettingsUpdateColumns[] = {
    "updated_at",
    "appearance",
    "client_certificates",
    "editor_font_size",
    "editor_keymap",
    "editor_soft_wrap",
    "editor_font",
    "interface_font_size",
    "interface_scale",
    "interface_font",
    "hide_window_controls",
    "use_native_titlebar",
    "open_workspace_new_window",
    "proxy",
    "theme_dark",
    "theme_light",
    "update_channel",
    "prompt_feedback",
    "autoupdate",
    "auto_download_updates",
    "colored_methods",
    "check_notifications",
    "hotkeys",
};

struct Settings {
  static constexpr RecordKind kind{"settings", std::nullopt, "settings", kSettingsUpdateColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string appearance;
  std::vector<ClientCertificate> client_certificates;
  bool colored_methods = false;
  std::optional<std::string> editor_font;
  std::int32_t editor_font_size = 0;
  EditorKeymap editor_keymap = EditorKeymap::Default;
  bool editor_soft_wrap = false;
  bool hide_window_controls = false;
  bool use_native_titlebar = false;
  std::optional<std::string> interface_font;
  std::int32_t interface_font_size = 0;
  float interface_scale = 0;
  std::optional<bool> open_workspace_new_window;  // none: the user has not chosen
  std::optional<ProxySetting> proxy;
  std::string theme_dark;
  std::string theme_light;
  std::string update_channel;
  bool prompt_feedback = false;
  bool autoupdate = false;
  bool auto_download_updates = false;
  bool check_notifications = false;
  Hotkeys hotkeys;
  bool operator==(const Settings&) const = default;
};
const codec::RecordSchema<Settings>& record_schema(const Settings*);

// The settings while no row is stored, and the row created first.
Settings default_settings();

// ---- the `editor_keymap` column of `settings` ------------------------------------------------
// The other columns follow the generic row mapping: damaged `client_certificates` and `hotkeys`
// text reads as empty; `proxy` is NULL for no proxy, and damaged text there fails the row, since
// no row we write holds one and dropping the user's proxy silently would be worse.

// The `editor_keymap` column: the bare name, exactly; any other text (even "Vim") reads as
// `Default`.
using EditorKeymapColumn = codec::NameOrFallbackColumn<EditorKeymap, EditorKeymap::Default>;

}  // namespace quib::models

template <>
struct quib::codec::TaggedUnion<quib::models::ProxySetting> {
  static constexpr std::string_view name = "ProxySetting";
  static constexpr std::string_view tag = "type";
};
