#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/cookie_jar.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/row.hpp"
#include "quib/models/settings.hpp"
#include "quib/models/workspace.hpp"
#include "row_checks.hpp"

namespace quib::models {
namespace {

using database::Value;
using Names = std::vector<std::string>;

TEST(Row, InsertValuesPutTimestampsFirstAndLeaveOutModelAndId) {
  Folder folder;
  const ColumnValues values = insert_values(folder).value();
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[0].first, "created_at");
  EXPECT_EQ(values[1].first, "updated_at");
  for (const auto& [name, value] : values) {
    EXPECT_NE(name, "model");
    EXPECT_NE(name, "id");
  }
}

// A column case for each of several texts that do not read as a JSON column's form.
template <class T>
struct BadTexts {
  std::string_view column;
  std::vector<std::string_view> texts;
  void (*expect)(T&) = nullptr;
  std::string_view error = {};
};

// ---- the records: tag, table columns, a fully populated record, their column cases ---------

template <class T>
struct RowKind;


// Texts that are not one readable JSON list.
const std::vector<std::string_view> kBadLists = {"",   " ",    "[",    "null",
                                                 "{}", "[] x", "[][]", "oops"};
// Texts that are not one readable JSON object.
const std::vector<std::string_view> kBadMaps = {"", "{", "[]", "null", "{} {}", "oops"};

template <>
struct RowKind<Workspace> {
  static constexpr std::string_view tag = "workspace";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "authentication", "authentication_type",
            "description", "headers", "name", "encryption_key_challenge",
            "setting_validate_certificates", "setting_follow_redirects", "setting_request_timeout",
            "setting_request_message_size", "setting_dns_overrides", "setting_send_cookies",
            "setting_store_cookies", "setting_http_version"};
  }
  static Workspace sample() {
    Workspace w;
    w.id = "wk_1";
    w.created_at = kCreated;
    w.updated_at = kUpdated;
    w.authentication = {{"token", "s3cret"}, {"b", Json::array({1, true})}};
    w.authentication_type = "bearer";
    w.description = "line\nbreak";
    w.headers = {{false, "Accept", "text/plain", "h1"}};
    w.name = "API";
    w.encryption_key_challenge = "ch";
    w.setting_validate_certificates = false;
    w.setting_follow_redirects = false;
    w.setting_request_timeout = 30000;
    w.setting_request_message_size = 1024;
    w.setting_dns_overrides = {{"example.test", {"10.0.0.1"}, {"::1"}, false}};
    w.setting_send_cookies = false;
    w.setting_store_cookies = false;
    w.setting_http_version = HttpVersion::Http2;
    return w;
  }
  static StoredForms stored_forms() {
    return {{"setting_http_version", "http2"},
            {"setting_validate_certificates", std::int64_t{0}},
            {"setting_request_timeout", std::int64_t{30000}},
            {"headers", R"([{"enabled":false,"name":"Accept","value":"text/plain","id":"h1"}])"},
            {"authentication", R"({"b":[1,true],"token":"s3cret"})"}};
  }
  static std::vector<ColumnCase<Workspace>> cases() {
    return {
        {"headers", R"([{"enabled":1}])", [](Workspace& w) { w.headers.clear(); }},
        {"setting_dns_overrides", R"([{"enabled":1}])",
         [](Workspace& w) { w.setting_dns_overrides.clear(); }},
        {"setting_dns_overrides", " [{\"hostname\":\"h\"}]\r\n",
         [](Workspace& w) { w.setting_dns_overrides = {{"h", {}, {}, true}}; }},
        {"headers", R"([{"name":"a"},[false]])",
         [](Workspace& w) { w.headers = {{true, "a", "", {}}, {false, "", "", {}}}; }},
        {"authentication", R"({"b":1,"a":{"x":null}})",
         [](Workspace& w) { w.authentication = {{"a", Json{{"x", nullptr}}}, {"b", 1}}; }},
        // The HTTP version reads leniently: only the exact bare names count.
        {"setting_http_version", "http1",
         [](Workspace& w) { w.setting_http_version = HttpVersion::Http1; }},
        {"setting_http_version", "HTTP2",
         [](Workspace& w) { w.setting_http_version = HttpVersion::Auto; }},
        {"setting_http_version", "\"http2\"",
         [](Workspace& w) { w.setting_http_version = HttpVersion::Auto; }},
        {"setting_http_version", "",
         [](Workspace& w) { w.setting_http_version = HttpVersion::Auto; }},
        {"setting_http_version", std::int64_t{2}, nullptr, "column setting_http_version"},
        // Storage classes.
        {"headers", Value{}, nullptr, "column headers: invalid column type Null"},
        {"name", Value{}, nullptr, "column name: invalid column type Null"},
        {"setting_request_timeout", "5", nullptr, "invalid column type Text"},
        {"setting_request_timeout", std::int64_t{2147483648}, nullptr, "out of range"},
        {"setting_validate_certificates", 1.0, nullptr, "invalid column type Real"},
        {"setting_send_cookies", std::int64_t{2},
         [](Workspace& w) { w.setting_send_cookies = true; }},
        {"authentication_type", Value{}, [](Workspace& w) { w.authentication_type.reset(); }},
        {"encryption_key_challenge", std::int64_t{5}, nullptr, "invalid column type Integer"},
    };
  }
  static std::vector<BadTexts<Workspace>> bad_texts() {
    return {
        {"headers", kBadLists, [](Workspace& w) { w.headers.clear(); }},
        {"setting_dns_overrides", kBadLists, [](Workspace& w) { w.setting_dns_overrides.clear(); }},
        {"authentication", kBadMaps, [](Workspace& w) { w.authentication.clear(); }},
    };
  }
};

template <>
struct RowKind<WorkspaceMeta> {
  static constexpr std::string_view tag = "workspace_meta";
  static Names columns() {
    return {"model", "id", "workspace_id", "created_at", "updated_at", "encryption_key",
            "setting_sync_dir"};
  }
  static WorkspaceMeta sample() {
    return {"workspace_meta", "wm_1", "wk_1", kCreated, kUpdated, EncryptedKey{"k"}, "/sync"};
  }
  static StoredForms stored_forms() {
    return {{"encryption_key", R"({"encryptedKey":"k"})"}, {"setting_sync_dir", "/sync"}};
  }
  static std::vector<ColumnCase<WorkspaceMeta>> cases() {
    return {
        {"encryption_key", Value{}, [](WorkspaceMeta& m) { m.encryption_key.reset(); }},
        {"encryption_key", "{\"encryptedKey\":\"k2\"}\n",
         [](WorkspaceMeta& m) { m.encryption_key = EncryptedKey{"k2"}; }},
        {"encryption_key", "\"k\"", nullptr,
         "column encryption_key: invalid type: string \"k\", expected struct EncryptedKey"},
        {"encryption_key", R"({"encryptedKey":"k"} x)", nullptr, "trailing characters"},
        {"encryption_key", std::int64_t{1}, nullptr, "invalid column type Integer"},
        {"setting_sync_dir", Value{}, [](WorkspaceMeta& m) { m.setting_sync_dir.reset(); }},
        {"workspace_id", Value{}, nullptr, "column workspace_id: invalid column type Null"},
    };
  }
  static std::vector<BadTexts<WorkspaceMeta>> bad_texts() {
    // No fallback: a damaged key fails the row rather than reading as "no key".
    return {{"encryption_key",
             {"oops", "", "null", "\"k\"", R"({"encryptedKey":1})", R"({"encryptedKey":"k"} x)"},
             nullptr,
             "column encryption_key: "}};
  }
};

template <>
struct RowKind<Folder> {
  static constexpr std::string_view tag = "folder";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "workspace_id", "folder_id",
            "authentication", "authentication_type", "description", "headers", "name",
            "sort_priority", "setting_send_cookies", "setting_store_cookies",
            "setting_validate_certificates", "setting_follow_redirects", "setting_request_timeout",
            "setting_request_message_size", "setting_http_version"};
  }
  static Folder sample() {
    Folder f;
    f.id = "fl_1";
    f.created_at = kCreated;
    f.updated_at = kUpdated;
    f.workspace_id = "wk_1";
    f.folder_id = "fl_0";
    f.authentication = {{"token", "s3cret"}};
    f.authentication_type = "bearer";
    f.description = "d";
    f.headers = {{true, "X-A", "1", {}}};
    f.name = "F";
    f.sort_priority = 2.5;
    f.setting_send_cookies = {true, false};
    f.setting_store_cookies = {true, true};
    f.setting_validate_certificates = {false, false};
    f.setting_follow_redirects = {true, false};
    f.setting_request_timeout = {true, 30000};
    f.setting_request_message_size = {true, 1024};
    f.setting_http_version = {true, HttpVersion::Http2};
    return f;
  }
  static StoredForms stored_forms() {
    return {{"setting_send_cookies", R"({"enabled":true,"value":false})"},
            {"setting_http_version", R"({"enabled":true,"value":"http2"})"},
            {"sort_priority", 2.5},
            {"folder_id", "fl_0"}};
  }
  static std::vector<ColumnCase<Folder>> cases() {
    return {
        // A readable setting keeps what it says; its missing members take the setting type's
        // defaults, not the folder's.
        {"setting_send_cookies", R"({"enabled":true})",
         [](Folder& f) { f.setting_send_cookies = {true, true}; }},
        {"setting_request_message_size", R"({"enabled":true})",
         [](Folder& f) { f.setting_request_message_size = {true, 0}; }},
        {"setting_http_version", R"( {"enabled":true,"value":"http1"} )",
         [](Folder& f) { f.setting_http_version = {true, HttpVersion::Http1}; }},
        {"setting_request_timeout", "[true]",
         [](Folder& f) { f.setting_request_timeout = {true, 0}; }},
        {"setting_request_timeout", std::int64_t{5}, nullptr, "invalid column type Integer"},
        {"setting_send_cookies", Value{}, nullptr, "column setting_send_cookies"},
        {"sort_priority", std::int64_t{3}, [](Folder& f) { f.sort_priority = 3.0; }},
        {"sort_priority", "x", nullptr, "column sort_priority: invalid column type Text"},
        {"folder_id", Value{}, [](Folder& f) { f.folder_id.reset(); }},
        {"description", 1.5, nullptr, "invalid column type Real"},
    };
  }
  // A damaged column takes the folder's own default: a setting defers to the parent again.
  static std::vector<BadTexts<Folder>> bad_texts() {
    const std::vector<std::string_view> settings = {
        "oops", "", "null", "true", "{} x", "[true,false,true]", R"({"enabled":1})",
        R"({"value":2147483648})"};
    return {
        {"setting_send_cookies", settings,
         [](Folder& f) { f.setting_send_cookies = {false, true}; }},
        {"setting_store_cookies", settings,
         [](Folder& f) { f.setting_store_cookies = {false, true}; }},
        {"setting_validate_certificates", settings,
         [](Folder& f) { f.setting_validate_certificates = {false, true}; }},
        {"setting_follow_redirects", settings,
         [](Folder& f) { f.setting_follow_redirects = {false, true}; }},
        {"setting_request_timeout", settings,
         [](Folder& f) { f.setting_request_timeout = {false, 0}; }},
        {"setting_request_message_size", settings,
         [](Folder& f) { f.setting_request_message_size = {false, 67108864}; }},
        {"setting_http_version", settings,
         [](Folder& f) { f.setting_http_version = {false, HttpVersion::Auto}; }},
        {"headers", kBadLists, [](Folder& f) { f.headers.clear(); }},
        {"authentication", kBadMaps, [](Folder& f) { f.authentication.clear(); }},
    };
  }
};

template <>
struct RowKind<Environment> {
  static constexpr std::string_view tag = "environment";
  // The column-name set also lists `base`, but the table has no such column.
  static Names columns() {
    return {"model", "id", "workspace_id", "created_at", "updated_at", "name", "public",
            "parent_model", "parent_id", "variables", "color", "sort_priority"};
  }
  static Environment sample() {
    Environment e;
    e.model = "environment";
    e.id = "ev_1";
    e.workspace_id = "wk_1";
    e.created_at = kCreated;
    e.updated_at = kUpdated;
    e.name = "Prod";
    e.is_public = true;
    e.base = true;  // matches parent_model "workspace"
    e.parent_model = "workspace";
    e.parent_id = "wk_1";
    e.variables = {{false, "host", "example.test", "v1"}};
    e.color = "#ff0000";
    e.sort_priority = -1.5;
    return e;
  }
  static StoredForms stored_forms() {
    return {{"public", std::int64_t{1}},
            {"variables", R"([{"enabled":false,"name":"host","value":"example.test","id":"v1"}])"}};
  }
  static std::vector<ColumnCase<Environment>> cases() {
    return {
        {"variables", R"([{"name":"a","value":"b"}])",
         [](Environment& e) { e.variables = {{true, "a", "b", {}}}; }},
        // `base` follows the stored parent model, exactly.
        {"parent_model", "folder", [](Environment& e) { e.parent_model = "folder";
           e.base = false;
         }},
        {"parent_model", "Workspace",
         [](Environment& e) { e.parent_model = "Workspace";
           e.base = false;
         }},
        {"parent_model", "environment",
         [](Environment& e) { e.parent_model = "environment";
           e.base = false;
         }},
        {"public", "true", nullptr, "column public: invalid column type Text"},
        {"public", std::int64_t{0}, [](Environment& e) { e.is_public = false; }},
        {"sort_priority", Value{}, nullptr, "column sort_priority: invalid column type Null"},
        {"color", Value{}, [](Environment& e) { e.color.reset(); }},
        {"parent_id", Value{}, [](Environment& e) { e.parent_id.reset(); }},
        {"variables", Value{}, nullptr, "column variables"},
    };
  }
  static std::vector<BadTexts<Environment>> bad_texts() {
    return {{"variables", kBadLists, [](Environment& e) { e.variables.clear(); }}};
  }
};

const Cookie kCookie{"sid",
                     "42",
                     CookieDomainHostOnly{"example.test"},
                     CookieExpiresAtUtc{"1714566605"},
                     "/",
                     true,
                     true,
                     CookieSameSite::Lax};

template <>
struct RowKind<CookieJar> {
  static constexpr std::string_view tag = "cookie_jar";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "workspace_id", "cookies", "name"};
  }
  static CookieJar sample() {
    return {"cookie_jar", "cj_1", kCreated, kUpdated, "wk_1", {kCookie}, "Jar"};
  }
  static StoredForms stored_forms() {
    return {{"cookies", R"([{"name":"sid","value":"42","domain":{"HostOnly":"example.test"},)"
                        R"("expires":{"AtUtc":"1714566605"},"path":"/","secure":true,)"
                        R"("httpOnly":true,"sameSite":"Lax"}])"}};
  }
  static std::vector<ColumnCase<CookieJar>> cases() {
    // One cookie that neither stored form reads (no name, no raw line) between a current-form
    // and a raw-line cookie: only the bad one is lost.
    const std::string mixed =
        R"([{"name":"a","value":"b","domain":"NotPresent","expires":"SessionEnd","path":"/"},)"
        R"({"value":"b","domain":"NotPresent","expires":"SessionEnd","path":"/"},)"
        R"({"raw_cookie":"old=1; Secure","domain":"Empty","expires":"SessionEnd","path":"/p"}])";
    return {
        {"cookies", mixed,
         [](CookieJar& j) {
           const Cookie current{"a", "b", CookieDomainNotPresent{}, CookieExpiresSessionEnd{},
                                "/", false, false, std::nullopt};
           const Cookie raw_line{"old", "1", CookieDomainEmpty{}, CookieExpiresSessionEnd{},
                                 "/p", true, false, std::nullopt};
           j.cookies = {current, raw_line};
         }},
        {"cookies", Value{}, nullptr, "column cookies: invalid column type Null"},
        {"cookies", std::int64_t{0}, nullptr, "column cookies: invalid column type Integer"},
        {"name", std::int64_t{1}, nullptr, "column name: invalid column type Integer"},
    };
  }
  static std::vector<BadTexts<CookieJar>> bad_texts() {
    return {{"cookies", kBadLists, [](CookieJar& j) { j.cookies.clear(); }}};
  }
};

template <>
struct RowKind<Settings> {
  static constexpr std::string_view tag = "settings";
  static Names columns() {
    return {"model", "id", "created_at", "updated_at", "appearance", "client_certificates",
            "colored_methods", "editor_font", "editor_font_size", "editor_keymap",
            "editor_soft_wrap", "hide_window_controls", "use_native_titlebar", "interface_font",
            "interface_font_size", "interface_scale", "open_workspace_new_window", "proxy",
            "theme_dark", "theme_light", "update_channel", "prompt_feedback", "autoupdate",
            "auto_download_updates", "check_notifications", "hotkeys"};
  }
  static Settings sample() {
    Settings s;
    s.model = kSettingsModel;
    s.id = kSettingsId;
    s.created_at = kCreated;
    s.updated_at = kUpdated;
    s.appearance = "dark";
    s.client_certificates = {{"api.example.com", 8443, "/c.crt", "/c.key", {}, {}, false},
                             {"b.example.com", {}, {}, {}, "/b.pfx", "secret", true}};
    s.colored_methods = true;
    s.editor_font = "Fira";
    s.editor_font_size = 13;
    s.editor_keymap = EditorKeymap::Vim;
    s.editor_soft_wrap = true;
    s.hide_window_controls = true;
    s.use_native_titlebar = true;
    s.interface_font = "Inter";
    s.interface_font_size = 15;
    s.interface_scale = 1.25f;
    s.open_workspace_new_window = false;
    s.proxy = ProxySettingEnabled{"http://p:1", "https://p:2", ProxySettingAuth{"u", "secret"},
                                  "localhost", true};
    s.theme_dark = "d";
    s.theme_light = "l";
    s.update_channel = "beta";
    s.prompt_feedback = true;
    s.autoupdate = true;
    s.auto_download_updates = true;
    s.check_notifications = true;
    s.hotkeys = {{"send", {"F5", "CmdCtrl+Enter"}}, {"app.zoom_in", {}}};
    return s;
  }
  static StoredForms stored_forms() {
    return {{"editor_keymap", "vim"},
            {"interface_scale", 1.25},
            {"open_workspace_new_window", std::int64_t{0}},
            {"hotkeys", R"({"app.zoom_in":[],"send":["F5","CmdCtrl+Enter"]})"}};
  }
  static std::vector<ColumnCase<Settings>> cases() {
    return {
        // The keymap reads leniently: only the exact bare names count.
        {"editor_keymap", "Vim", [](Settings& s) { s.editor_keymap = EditorKeymap::Default; }},
        {"editor_keymap", "emacs", [](Settings& s) { s.editor_keymap = EditorKeymap::Emacs; }},
        {"editor_keymap", "", [](Settings& s) { s.editor_keymap = EditorKeymap::Default; }},
        {"editor_keymap", Value{}, nullptr, "column editor_keymap: invalid column type Null"},
        {"hotkeys", R"({"a":["x"],"a":["y"]})", [](Settings& s) { s.hotkeys = {{"a", {"y"}}}; }},
        {"client_certificates", "\t[{\"host\":\"h\"}]\r\n ",
         [](Settings& s) { s.client_certificates = {{"h", {}, {}, {}, {}, {}, true}}; }},
        {"client_certificates", R"([{"host":"h"},5])",
         [](Settings& s) { s.client_certificates.clear(); }},
        // The proxy has no fallback: NULL is none, damaged text fails the row.
        {"proxy", Value{}, [](Settings& s) { s.proxy.reset(); }},
        {"proxy", R"({"type":"enabled","http":"a","https":"b"} )",
         [](Settings& s) { s.proxy = ProxySettingEnabled{"a", "b", std::nullopt, "", false}; }},
        {"proxy", R"({"type":"disabled"})", [](Settings& s) { s.proxy = ProxySettingDisabled{}; }},
        {"proxy", R"({"type":"disabled","type":"enabled"})", nullptr,
         "column proxy: duplicate field `type`"},
        {"proxy", std::int64_t{1}, nullptr, "column proxy: invalid column type Integer"},
        // Storage classes.
        {"editor_font_size", "12", nullptr, "column editor_font_size: invalid column type Text"},
        {"interface_scale", std::int64_t{2}, [](Settings& s) { s.interface_scale = 2.0f; }},
        {"open_workspace_new_window", Value{},
         [](Settings& s) { s.open_workspace_new_window.reset(); }},
        {"open_workspace_new_window", std::int64_t{1},
         [](Settings& s) { s.open_workspace_new_window = true; }},
        {"open_workspace_new_window", "1", nullptr, "invalid column type Text"},
        {"appearance", Value{}, nullptr, "column appearance: invalid column type Null"},
        {"editor_font", Value{}, [](Settings& s) { s.editor_font.reset(); }},
        {"interface_font", std::int64_t{1}, nullptr, "invalid column type Integer"},
    };
  }
  static std::vector<BadTexts<Settings>> bad_texts() {
    return {
        {"hotkeys", {"x", "", "[]", R"({"a":"x"})", R"({"a":["x"]},)"},
         [](Settings& s) { s.hotkeys.clear(); }},
        {"client_certificates", kBadLists, [](Settings& s) { s.client_certificates.clear(); }},
        {"proxy",
         {"", "x", "null", R"({"type":"disabled"}{})", R"({"type":"disabled","type":"disabled"})",
          R"({"type":"other"})", R"({"type":"enabled","http":"a"})"},
         nullptr,
         "column proxy: "},
    };
  }
};

// Date-time columns of every record: both separators read, the fraction too; anything else
// fails the row.
const DateTime kFiveSeconds{2024, 5, 1, 12, 30, 5, 0};

template <class T>
std::vector<ColumnCase<T>> date_time_cases() {
  return {
      {"created_at", "2024-05-01 12:30:05", [](T& r) { r.created_at = kFiveSeconds; }},
      {"created_at", "2024-05-01T12:30:05", [](T& r) { r.created_at = kFiveSeconds; }},
      {"updated_at", "2024-05-01 12:30:05.5",
       [](T& r) { r.updated_at = {2024, 5, 1, 12, 30, 5, 500'000'000}; }},
      {"created_at", "2024-05-01", nullptr, "column created_at"},
      {"created_at", "yesterday", nullptr, "column created_at"},
      {"created_at", std::int64_t{1714566605}, nullptr,
       "column created_at: invalid column type Integer"},
      {"updated_at", Value{}, nullptr, "column updated_at: invalid column type Null"},
  };
}

template <class T>
class StoredRecord : public testing::Test {};

using RowKinds =
    testing::Types<Workspace, WorkspaceMeta, Folder, Environment, CookieJar, Settings>;
TYPED_TEST_SUITE(StoredRecord, RowKinds);

TYPED_TEST(StoredRecord, StoredColumnsAreTheTableColumnsInOrder) {
  EXPECT_EQ(column_names(codec::schema_of<TypeParam>()), RowKind<TypeParam>::columns());
}

TYPED_TEST(StoredRecord, FullRecordReadsBackEqual) {
  StoredForms forms = {{"created_at", "2024-05-01 12:30:05"},
                       {"updated_at", "2024-05-02 08:00:01.120"}};
  for (const auto& form : RowKind<TypeParam>::stored_forms()) forms.push_back(form);
  expect_stored(RowKind<TypeParam>::tag, RowKind<TypeParam>::sample(), forms);
}

TYPED_TEST(StoredRecord, ColumnValuesReadAsTheMappingSays) {
  using K = RowKind<TypeParam>;
  check_columns(K::tag, K::sample(), date_time_cases<TypeParam>());
  check_columns(K::tag, K::sample(), K::cases());
}

TYPED_TEST(StoredRecord, DamagedJsonTextFallsBackOrFailsTheRow) {
  using K = RowKind<TypeParam>;
  for (const auto& bad : K::bad_texts()) {
    for (std::string_view text : bad.texts) {
      check_column(K::tag, K::sample(),
                   ColumnCase<TypeParam>{bad.column, std::string(text), bad.expect, bad.error});
    }
  }
}

TYPED_TEST(StoredRecord, MissingColumnFailsTheRow) {
  expect_missing_column(RowKind<TypeParam>::tag, RowKind<TypeParam>::sample(), "model, id",
                        RowKind<TypeParam>::columns()[2]);
}

// ---- what single records write ---------------------------------------------------------------

Value written(const ColumnValues& values, std::string_view column) {
  for (const auto& [name, value] : values) {
    if (name == column) return value;
  }
  throw std::runtime_error("not written: " + std::string(column));
}

TEST(RowWrite, LenientColumnsWriteTheirFallbackBack) {
  Table<Workspace> workspaces(RowKind<Workspace>::tag);
  workspaces.insert(RowKind<Workspace>::sample());
  workspaces.set("setting_http_version", "HTTP2");
  auto workspace = workspaces.read();
  ASSERT_TRUE(workspace);
  EXPECT_EQ(written(insert_values(*workspace).value(), "setting_http_version"), Value{"auto"});

  Table<Settings> settings(RowKind<Settings>::tag);
  settings.insert(RowKind<Settings>::sample());
  settings.set("editor_keymap", "Vim");
  auto read = settings.read();
  ASSERT_TRUE(read);
  EXPECT_EQ(written(insert_values(*read).value(), "editor_keymap"), Value{"default"});
}

// A JSON column nested deeper than the text reader reads would read back as its default, and
// the next write would keep that loss: the write fails instead. At the limit it round-trips.
TEST(RowWrite, JsonColumnsNestedBeyondTheReaderAreRefused) {
  Folder folder;
  folder.id = "fl_1";
  codec::Json inner = 1;
  // With the map's own object: 127 levels, the most the reader takes.
  for (int i = 0; i < 126; ++i) inner = codec::Json::array({std::move(inner)});
  folder.authentication["token"] = inner;
  Table<Folder> table("folder");
  table.insert(folder);
  auto read = table.read();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->authentication, folder.authentication);

  folder.authentication["token"] = codec::Json::array({std::move(inner)});
  auto refused = insert_values(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ModelErrorKind::JsonError);
  EXPECT_EQ(refused.error().message(),
            "JSON error: column authentication: JSON nested deeper than 127 levels cannot be "
            "stored: it would not read back");
}

TEST(RowWrite, OptionalColumnsAreNullForNone) {
  EXPECT_EQ(written(insert_values(WorkspaceMeta{}).value(), "encryption_key"), Value{});
  EXPECT_EQ(written(insert_values(default_settings()).value(), "proxy"), Value{});
  EXPECT_EQ(written(insert_values(default_settings()).value(), "open_workspace_new_window"),
            Value{});
}

TEST(RowWrite, EnvironmentBaseComesFromTheParentModelNotTheRecord) {
  Environment environment = RowKind<Environment>::sample();
  environment.base = true;
  environment.parent_model = "folder";
  Table<Environment> table(RowKind<Environment>::tag);
  table.insert(environment);
  auto read = table.read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->base);

  environment.base = false;
  environment.parent_model = "workspace";
  EXPECT_EQ(insert_values(environment).value().size(), 10u);
  Table<Environment> base(RowKind<Environment>::tag);
  base.insert(environment);
  read = base.read();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->base);
}

}  // namespace
}  // namespace quib::models
