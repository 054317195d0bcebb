// Field tables of the settings record and its parts, the stored defaults and the reading rule of
// the keymap column.
#include "quib/models/settings.hpp"


namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

namespace {

// An optional credential: absence is worth showing in a log line, the content never is.
struct MaskedOptionalTextCodec : codec::Codec<std::optional<std::string>> {
  // Replaces only the debug text; the other operations are inherited from the plain optional
  // string codec. An optional that holds an empty string still prints as set.
  static void write_debug(std::string& out, const std::optional<std::string>& v) {
    out += v ? "Some(***)" : "None";
  }
};


}  // namespace

// The strings carry no enumerator values, so their position is the only tie to EditorKeymap. A
// name added in the middle shifts all later ones unless the enum changes with it. The unnamed
// argument just selects the overload by type.
codec::Names enum_names(EditorKeymap) {
  static constexpr std::string_view names[] = {"default", "vim", "vscode", "emacs"};
  return names;
}

// The pointer is never read and only selects the overload by record type, so null will do. The
// schema is a function-local static, built once on first use and then kept at one address, which
// matters because schema_columns and read_row use schema addresses as keys.
const RecordSchema<ClientCertificate>& record_schema(const ClientCertificate*) {
  static const Field<ClientCertificate> fields[] = {
      field<&ClientCertificate::host>("host"),
      field<&ClientCertificate::port>("port"),
      field<&ClientCertificate::crt_file>("crtFile"),
      field<&ClientCertificate::key_file>("keyFile"),
      field<&ClientCertificate::pfx_file>("pfxFile"),
      field<&ClientCertificate::passphrase, MaskedOptionalTextCodec>("passphrase"),
      field<&ClientCertificate::enabled>("enabled"),
  };
  static const RecordSchema schema{"ClientCertificate", fields};
  return schema;
}

// The password is masked by a flag on its field, while the certificate passphrase goes through a
// codec of its own to keep set and unset apart.
const RecordSchema<ProxySettingAuth>& record_schema(const ProxySettingAuth*) {
  static const Field<ProxySettingAuth> fields[] = {
      field<&ProxySettingAuth::user>("user").required(),
      field<&ProxySettingAuth::password>("password").required().masked(),
  };
  static const RecordSchema schema{"ProxySettingAuth", fields};
  return schema;
}

// In the array form an element has only its position to identify it, so the order of these fields
// is part of the format: a new field belongs at the end. The schema comes from
// codec::variant_schema instead of a local static, under the name of the variant it describes.
const RecordSchema<ProxySettingEnabled>& record_schema(const ProxySettingEnabled*) {
  // `auth` has no default in the array form: its element must be there, null for none.
  static const Field<ProxySettingEnabled> fields[] = {
      field<&ProxySettingEnabled::http>("http").required(),
      field<&ProxySettingEnabled::https>("https").required(),
      field<&ProxySettingEnabled::auth>("auth").optional(),
      field<&ProxySettingEnabled::bypass>("bypass"),
      field<&ProxySettingEnabled::disabled>("disabled"),
  };
  return codec::variant_schema("ProxySetting::Enabled", fields);
}

// Keys are the JSON names, and column_name derives the column from them unless a field sets its
// own. A new stored field also needs its column in kSettingsUpdate, or TableBinding::writes
// answers false for it. The editor keymap is the one field here with a separate column codec, so
// its stored form follows other rules than its JSON form.
const RecordSchema<Settings>& record_schema(const Settings*) {
  static const Field<Settings> fields[] = {
      field<&Settings::model>("model"),
      field<&Settings::id>("id"),
      field<&Settings::created_at>("createdAt"),
      field<&Settings::updated_at>("updatedAt"),
      field<&Settings::appearance>("appearance"),
      field<&Settings::client_certificates>("clientCertificates"),
      field<&Settings::colored_methods>("coloredMethods"),
      field<&Settings::editor_font>("editorFont"),
      field<&Settings::editor_font_size>("editorFontSize"),
      field<&Settings::editor_keymap, codec::Codec<EditorKeymap>, EditorKeymapColumn>(
          "editorKeymap"),
      field<&Settings::editor_soft_wrap>("editorSoftWrap"),
      field<&Settings::hide_window_controls>("hideWindowControls"),
      field<&Settings::use_native_titlebar>("useNativeTitlebar"),
      field<&Settings::interface_font>("interfaceFont"),
      field<&Settings::interface_font_size>("interfaceFontSize"),
      field<&Settings::interface_scale>("interfaceScale"),
      field<&Settings::open_workspace_new_window>("openWorkspaceNewWindow"),
      field<&Settings::proxy>("proxy"),
      field<&Settings::theme_dark>("themeDark"),
      field<&Settings::theme_light>("themeLight"),
      field<&Settings::update_channel>("updateChannel"),
      field<&Settings::prompt_feedback>("promptFeedback"),
      field<&Settings::autoupdate>("autoupdate"),
      field<&Settings::auto_download_updates>("autoDownloadUpdates"),
      field<&Settings::check_notifications>("checkNotifications"),
      field<&Settings::hotkeys>("hotkeys"),
  };
  static const RecordSchema schema{"Settings", fields};
  return schema;
}

// Sets only the values listed here. The rest, such as the timestamps, the fonts, the keymap, the
// proxy and the client certificates, keep whatever a freshly constructed Settings holds, so a
// change to the record's own initializers changes these defaults too.
Settings default_settings() {
  Settings s;
  s.model = kSettingsModel;
  // The id is a constant, so every default record names the same row.
  s.id = kSettingsId;
  s.appearance = "system";
  s.editor_font_size = 12;
  s.editor_soft_wrap = true;
  s.interface_font_size = 14;
  s.interface_scale = 1.0f;
  s.theme_dark = "quib-dark";
  s.theme_light = "quib-light";
  s.update_channel = "stable";
  s.prompt_feedback = true;
  s.autoupdate = true;
  s.auto_download_updates = true;
  s.check_notifications = true;
  return s;
}

}  // namespace quib::models
