/*
 * Pins how settings records, proxy settings, client certificates and the editor keymap pass
 * between memory and their JSON, column and debug forms. The JSON tests feed one text through
 * several dialects, using read for a value and outcome for the error text, and for_dialect adjusts
 * the expected wording where buffered content differs. full_settings supplies the populated record
 * shared by the round-trip, array and debug tests. Texts and errors are compared as exact strings,
 * so a reordered member or a reworded message fails here. The tests share no mutable state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/settings.hpp"
#include "record_checks.hpp"

namespace quib::models {
namespace {

using namespace codec::test_support;

// Buffered content names null "unit value".
std::string for_dialect(Dialect dialect, std::string expected) {
  // The trailing comma keeps the match to the bare kind. "invalid type: null, expected f32"
  // becomes "invalid type: unit value, expected f32", while a message that mentions null elsewhere
  // is left alone.
  const std::string_view null_word = "invalid type: null,";
  if (dialect == Dialect::Content && expected.starts_with(null_word)) {
    expected.replace(0, null_word.size(), "invalid type: unit value,");
  }
  return expected;
}

// Sets all 26 members to something other than their value in Settings{}, so a member dropped by a
// writer or reader shows up as an inequality. A new member needs a value here, in the expected
// text and in kKeys.
Settings full_settings() {
  Settings s;
  s.model = "settings";
  s.id = "default";
  // The last part is in nanoseconds: 120'000'000 is written as ".120", while the zero in
  // updated_at gives a text with no fraction at all.
  s.created_at = DateTime{2024, 5, 1, 12, 30, 5, 120'000'000};
  s.updated_at = DateTime{2024, 5, 2, 0, 0, 0, 0};
  s.appearance = "dark";
  // The two entries complement each other: one has a port and a certificate with key file, the
  // other a pfx file with passphrase. Together they cover the set and the absent state of the
  // optional members and both values of enabled.
  s.client_certificates = {
      {"api.example.com", 8443, "/c.crt", "/c.key", std::nullopt, std::nullopt, false},
      {"b.example.com", std::nullopt, std::nullopt, std::nullopt, "/b.pfx", "pfx-secret", true},
  };
  s.colored_methods = true;
  // The inner quotes force escaping in both the JSON and the debug text.
  s.editor_font = "Fira \"Code\"";
  s.editor_font_size = 13;
  s.editor_keymap = EditorKeymap::Vscode;
  s.editor_soft_wrap = true;
  s.hide_window_controls = true;
  s.use_native_titlebar = true;
  // An empty text must stay distinct from an absent one: it is written as "" and not as null.
  s.interface_font = "";
  s.interface_font_size = -1;
  s.interface_scale = 1.1f;
  // A stored false must likewise survive as false, since the absent state of this member is
  // written as null.
  s.open_workspace_new_window = false;
  s.proxy = ProxySettingEnabled{"http://p:1", "https://p:2", ProxySettingAuth{"u", "proxy-secret"},
                                "localhost", true};
  s.theme_dark = "d";
  s.theme_light = "l";
  s.update_channel = "beta";
  s.prompt_feedback = true;
  s.autoupdate = true;
  s.auto_download_updates = true;
  s.check_notifications = true;
  // Listed out of key order on purpose of the comparison below: the written text has "app.zoom_in"
  // before "send". The empty list checks that a hotkey with no keys keeps its entry.
  s.hotkeys = {{"send", {"CmdCtrl+Enter", "F5"}}, {"app.zoom_in", {}}};
  return s;
}

// An absent member takes the value it has in Settings{}, not the one a new stored record starts
// with. For example, a missing editorFontSize reads as 0, although default_settings() has 12.
TEST(Settings, EmptyObjectAndArrayReadAsPlainDefaultsNotStoredDefaults) {
  for (Dialect d : kAll) {
    for (std::string_view text : {"{}", "[]"}) {
      SCOPED_TRACE(text);
      auto s = read<Settings>(d, text);
      ASSERT_TRUE(s) << s.error().text;
      EXPECT_EQ(*s, Settings{});
      EXPECT_EQ(s->model, "");
      EXPECT_EQ(s->editor_font_size, 0);
      EXPECT_EQ(s->interface_scale, 0.0f);
      EXPECT_FALSE(s->autoupdate);
      EXPECT_FALSE(s->editor_soft_wrap);
    }
  }

  const Settings stored = default_settings();
  // Starting from Settings{} means that the members not assigned below are checked too: they must
  // still have their plain defaults in the stored record.
  Settings expected;
  expected.model = "settings";
  expected.id = "default";
  expected.appearance = "system";
  expected.editor_font_size = 12;
  expected.editor_soft_wrap = true;
  expected.interface_font_size = 14;
  expected.interface_scale = 1.0f;
  expected.theme_dark = "quib-dark";
  expected.theme_light = "quib-light";
  expected.update_channel = "stable";
  expected.prompt_feedback = true;
  expected.autoupdate = true;
  expected.auto_download_updates = true;
  expected.check_notifications = true;
  EXPECT_EQ(stored, expected);
  EXPECT_NE(stored, Settings{});
}

TEST(Settings, WritersAndReadersRoundTrip) {
  const Settings s = full_settings();
  const std::string text = codec::to_json_text(s);
  // The text writer follows member order, the same order as kKeys. The f32 scale is written in its
  // short form, 1.1, and hotkeys come out sorted by key.
  EXPECT_EQ(text,
            R"({"model":"settings","id":"default","createdAt":"2024-05-01T12:30:05.120",)"
            R"("updatedAt":"2024-05-02T00:00:00","appearance":"dark","clientCertificates":[)"
            R"({"host":"api.example.com","port":8443,"crtFile":"/c.crt","keyFile":"/c.key",)"
            R"("pfxFile":null,"passphrase":null,"enabled":false},)"
            R"({"host":"b.example.com","port":null,"crtFile":null,"keyFile":null,)"
            R"("pfxFile":"/b.pfx","passphrase":"pfx-secret","enabled":true}],)"
            R"("coloredMethods":true,"editorFont":"Fira \"Code\"","editorFontSize":13,)"
            R"("editorKeymap":"vscode","editorSoftWrap":true,"hideWindowControls":true,)"
            R"("useNativeTitlebar":true,"interfaceFont":"","interfaceFontSize":-1,)"
            R"("interfaceScale":1.1,"openWorkspaceNewWindow":false,)"
            R"("proxy":{"type":"enabled","http":"http://p:1","https":"https://p:2",)"
            R"("auth":{"user":"u","password":"proxy-secret"},"bypass":"localhost","disabled":true},)"
            R"("themeDark":"d","themeLight":"l","updateChannel":"beta","promptFeedback":true,)"
            R"("autoupdate":true,"autoDownloadUpdates":true,"checkNotifications":true,)"
            R"("hotkeys":{"app.zoom_in":[],"send":["CmdCtrl+Enter","F5"]}})");

  // The value writer sorts keys and widens the f32 scale.
  const Json value = codec::to_json_value(s);
  const std::string sorted = codec::to_json_text(value);
  EXPECT_TRUE(sorted.starts_with(R"({"appearance":"dark","autoDownloadUpdates":true,)")) << sorted;
  // 1.1f has no exact binary form, so widening it to a double exposes the difference and prints
  // 1.100000023841858.
  EXPECT_NE(sorted.find(R"("interfaceScale":1.100000023841858,)"), std::string::npos);
  // Sorting reaches nested objects as well: "auth" comes first in the proxy and "type" last, so a
  // reader cannot count on the tag being the first key.
  EXPECT_NE(sorted.find(R"("proxy":{"auth":{"password":"proxy-secret","user":"u"},)"
                        R"("bypass":"localhost","disabled":true,"http":"http://p:1",)"
                        R"("https":"https://p:2","type":"enabled"})"),
            std::string::npos);

  for (Dialect d : kAll) {
    // Reading both forms shows that key order does not matter and that the widened
    // 1.100000023841858 narrows back to exactly 1.1f.
    for (const std::string& form : {text, sorted}) {
      auto back = read<Settings>(d, form);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(*back, s);
    }
  }

  // Absent options are written as null and read back as none.
  const Settings plain = default_settings();
  const std::string plain_text = codec::to_json_text(plain);
  // These members are written even when they hold nothing, so the object keeps the same set of
  // keys for every record.
  EXPECT_NE(plain_text.find(R"("openWorkspaceNewWindow":null,"proxy":null,)"), std::string::npos);
  EXPECT_NE(plain_text.find(R"("editorFont":null,)"), std::string::npos);
  for (Dialect d : kAll) EXPECT_EQ(*read<Settings>(d, plain_text), plain);
}

// The member order of the JSON form, which is also the array form's positions.
constexpr std::string_view kKeys[] = {
    "model", "id", "createdAt", "updatedAt", "appearance", "clientCertificates", "coloredMethods",
    "editorFont", "editorFontSize", "editorKeymap", "editorSoftWrap", "hideWindowControls",
    "useNativeTitlebar", "interfaceFont", "interfaceFontSize", "interfaceScale",
    "openWorkspaceNewWindow", "proxy", "themeDark", "themeLight", "updateChannel",
    "promptFeedback", "autoupdate", "autoDownloadUpdates", "checkNotifications", "hotkeys"};

TEST(Settings, ArrayFormIsPositional) {
  const Settings s = full_settings();
  const Json object = codec::to_json_value(s);
  Json array = Json::array();
  // The value writer has sorted the keys, so the positions must be rebuilt from kKeys. Walking the
  // object itself would put "appearance" at position 0, where "model" belongs.
  for (std::string_view key : kKeys) array.push_back(object.at(std::string(key)));
  const std::string full = codec::to_json_text(array);

  Json longer = array;
  // One element beyond the 26 members gives the 27 reported by the length errors at the end of
  // this test.
  longer.push_back(1);
  const std::string too_long = codec::to_json_text(longer);

  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto back = read<Settings>(d, full);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, s);

    // An array may stop early: the positions after the third take their plain defaults, just as
    // absent keys do in the object form.
    auto three = read<Settings>(d, R"(["settings","default","2024-05-01T12:30:05"])");
    ASSERT_TRUE(three);
    Settings expected;
    expected.model = "settings";
    expected.id = "default";
    expected.created_at = DateTime{2024, 5, 1, 12, 30, 5, 0};
    EXPECT_EQ(*three, expected);

    // Position 4 is appearance, so the four members before it need valid values even if the caller
    // does not care about them. Null would not do for a text.
    auto five = read<Settings>(d, R"(["","","1970-01-01T00:00:00","1970-01-01T00:00:00","dark"])");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->appearance, "dark");
    EXPECT_EQ(five->editor_keymap, EditorKeymap::Default);
    EXPECT_FALSE(five->proxy);

    // Positions 16 and 17 take null; 18 is a plain text.
    Json nulls = array;
    nulls[16] = nullptr;
    nulls[17] = nullptr;
    auto with_nulls = read<Settings>(d, codec::to_json_text(nulls));
    ASSERT_TRUE(with_nulls);
    EXPECT_FALSE(with_nulls->open_workspace_new_window);
    EXPECT_FALSE(with_nulls->proxy);
    // Positions 16 and 17 are still null here and were accepted just above, so the error can only
    // come from position 18, themeDark.
    nulls[18] = nullptr;
    EXPECT_EQ(outcome<Settings>(d, codec::to_json_text(nulls)),
              for_dialect(d, "invalid type: null, expected a string"));
  }
  // The dialects notice the extra element differently, so these expectations cannot share the
  // loop: text stops at the unexpected element, while the other two report the whole length of 27
  // in different words.
  EXPECT_EQ(outcome<Settings>(Dialect::Text, too_long), "trailing characters");
  EXPECT_EQ(outcome<Settings>(Dialect::Value, too_long),
            "invalid length 27, expected fewer elements in array");
  EXPECT_EQ(outcome<Settings>(Dialect::Content, too_long),
            "invalid length 27, expected 26 elements in sequence");
}

// Covers one member of each kind. Key names are case-sensitive and unknown keys are skipped along
// with their nested content. An integer is accepted for a float, but 13.0 is refused for an
// integer. 2147483648 is one above the i32 maximum, so it is an invalid value and not an invalid
// type.
TEST(Settings, MemberKindsAndErrors) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // "ok" or the error on every dialect (null as the Content form)
  } cases[] = {
      {R"({"editorFontSize":-1,"interfaceScale":2,"editorFont":""})", "ok"},
      {R"({"EditorFontSize":13,"model":"workspace","other":{"a":[null]}})", "ok"},
      {R"({"editorFontSize":13.0})", "invalid type: floating point `13.0`, expected i32"},
      {R"({"interfaceFontSize":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"interfaceScale":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"interfaceScale":null})", "invalid type: null, expected f32"},
      {R"({"appearance":null})", "invalid type: null, expected a string"},
      {R"({"coloredMethods":null})", "invalid type: null, expected a boolean"},
      {R"({"editorFont":12})", "invalid type: integer `12`, expected a string"},
      {R"({"openWorkspaceNewWindow":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"createdAt":0})", "invalid type: integer `0`, expected a formatted date and time string"},
      {R"({"clientCertificates":null})", "invalid type: null, expected a sequence"},
      {R"({"clientCertificates":[{"host":"h"},5]})",
       "invalid type: integer `5`, expected struct ClientCertificate"},
      {R"({"hotkeys":[]})", "invalid type: sequence, expected a map"},
      {R"({"hotkeys":null})", "invalid type: null, expected a map"},
      {R"({"hotkeys":{"a":"x"}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"hotkeys":{"a":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"editorKeymap":"Vim"})",
       "unknown variant `Vim`, expected one of `default`, `vim`, `vscode`, `emacs`"},
      {R"({"proxy":"disabled"})",
       "invalid type: string \"disabled\", expected internally tagged enum ProxySetting"},
      {R"({"proxy":{"type":"enabled","http":"a"}})", "missing field `https`"},
      {R"({"proxy":{"type":"enabled","http":"a","https":"b","auth":{"user":"u"}}})",
       "missing field `password`"},
  };
  for (Dialect d : kAll) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(outcome<Settings>(d, c.text), for_dialect(d, std::string(c.expected)));
    }
  }
  // JSON text names a refused enum value as a syntax error, the other paths by its kind.
  EXPECT_EQ(outcome<Settings>(Dialect::Value, R"({"editorKeymap":null})"),
            "invalid type: null, expected string or map");
  EXPECT_EQ(outcome<Settings>(Dialect::Text, R"({"editorKeymap":null})"), "expected value");

  auto s = read<Settings>(Dialect::Text, R"({"EditorFontSize":13,"interfaceScale":2,"editorFont":""})");
  ASSERT_TRUE(s);
  // "EditorFontSize" differs from the member name in its first letter, so its 13 is ignored as an
  // unknown key and the size stays at the plain default.
  EXPECT_EQ(s->editor_font_size, 0);
  EXPECT_EQ(s->interface_scale, 2.0f);
  EXPECT_EQ(s->editor_font, "");

  auto hotkeys = read<Settings>(Dialect::Text, R"({"hotkeys":{"b":[],"a":["x","y"]}})");
  ASSERT_TRUE(hotkeys);
  // An empty list is kept as an entry, so "b" remains present with no keys. The input order of "b"
  // and "a" does not affect the comparison.
  EXPECT_EQ(hotkeys->hotkeys, (Hotkeys{{"a", {"x", "y"}}, {"b", {}}}));

  // A key given twice: JSON text and buffered content refuse it; a JSON value cannot hold it.
  const std::string_view twice = R"({"id":"a","id":"b"})";
  EXPECT_EQ(outcome<Settings>(Dialect::Text, twice), "duplicate field `id`");
  EXPECT_EQ(outcome<Settings>(Dialect::Content, twice), "duplicate field `id`");
}

// Unlike the booleans of Settings, enabled is true when absent. A certificate given by host alone
// is therefore active, whether it is read by itself or inside the clientCertificates list.
TEST(ClientCertificate, AbsentMembersAndPort) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    for (std::string_view text : {"{}", "[]"}) {
      auto c = read<ClientCertificate>(d, text);
      ASSERT_TRUE(c);
      EXPECT_EQ(*c, (ClientCertificate{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, true}));
    }
    auto s = read<Settings>(d, R"({"clientCertificates":[{"host":"h"}]})");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->client_certificates.size(), 1u);
    EXPECT_EQ(s->client_certificates[0].host, "h");
    EXPECT_TRUE(s->client_certificates[0].enabled);
    EXPECT_FALSE(s->client_certificates[0].port);

    // The positions are host, port, crtFile, keyFile, pfxFile, passphrase and enabled. Null fills
    // an optional position so that a later one can be reached.
    auto positional = read<ClientCertificate>(d, R"(["h",null,null,null,"/a.pfx","pw",false])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->passphrase, "pw");
    EXPECT_FALSE(positional->enabled);

    // The reader limits a port by the i32 range only: 70000 is kept as it is, while 3000000000 is
    // above 2147483647 and is refused. A port is not parsed out of a text either.
    EXPECT_EQ(read<ClientCertificate>(d, R"({"port":70000})")->port, 70000);
    EXPECT_EQ(outcome<ClientCertificate>(d, R"({"port":3000000000})"),
              "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(outcome<ClientCertificate>(d, R"({"port":"443"})"),
              "invalid type: string \"443\", expected i32");
    EXPECT_EQ(outcome<ClientCertificate>(d, R"({"enabled":null})"),
              for_dialect(d, "invalid type: null, expected a boolean"));
  }
  EXPECT_EQ(outcome<ClientCertificate>(Dialect::Value, R"(["h",1,null,null,null,null,true,1])"),
            "invalid length 8, expected fewer elements in array");
}

// The variant is chosen by "type", wherever it stands in an object, or by the first element of an
// array. The lengths in array errors count what follows that element: ["enabled","a","b"] reports
// 2, and ["disabled",1] reports 1. An enabled array must reach the auth position, even with null,
// whereas an object may leave auth out.
TEST(ProxySetting, ReadForms) {
  // This is what http and https alone produce: no auth, an empty bypass and disabled false.
  const ProxySetting plain = ProxySettingEnabled{"a", "b", std::nullopt, "", false};
  const ProxySetting with_auth = ProxySettingEnabled{"a", "b", ProxySettingAuth{"u", "p"}, "", false};
  // The disabled variant carries no data, so a stray "http" beside its tag is dropped and the
  // result still equals this value.
  const ProxySetting disabled = ProxySettingDisabled{};
  struct Case {
    std::string_view text;
    std::string_view error;  // empty when it reads as `expected`
    std::optional<ProxySetting> expected;
  } cases[] = {
      {R"({"type":"disabled"})", "", disabled},
      {R"({"http":"x","type":"disabled"})", "", disabled},
      {R"(["disabled"])", "", disabled},
      {R"(["disabled",1])", "invalid length 1, expected 0 elements in sequence", {}},
      {R"({"type":"enabled","http":"a","https":"b"})", "", plain},
      {R"({"type":"enabled","http":"a","https":"b","auth":null,"Http":"z"})", "", plain},
      {R"({"type":"enabled","http":"a","https":"b","auth":{"user":"u","password":"p"}})", "",
       with_auth},
      {R"(["enabled","a","b",null])", "", plain},
      {R"(["enabled","a","b",["u","p"],"",false])", "", with_auth},
      {R"(["enabled","a","b",null,"by",true])", "",
       ProxySettingEnabled{"a", "b", std::nullopt, "by", true}},
      {R"(["enabled","a","b"])",
       "invalid length 2, expected struct variant ProxySetting::Enabled with 5 elements", {}},
      {R"(["enabled","a","b",null,"",false,1])", "invalid length 6, expected 5 elements in sequence",
       {}},
      {R"({"type":"enabled"})", "missing field `http`", {}},
      {R"({"type":"enabled","Http":"a","https":"b"})", "missing field `http`", {}},
      {R"({"type":"enabled","http":"a"})", "missing field `https`", {}},
      {R"({"http":"a","https":"b"})", "missing field `type`", {}},
      {"[]", "missing field `type`", {}},
      {R"({"type":"Enabled"})", "unknown variant `Enabled`, expected `enabled` or `disabled`", {}},
      {R"("disabled")", "invalid type: string \"disabled\", expected internally tagged enum ProxySetting",
       {}},
      {"5", "invalid type: integer `5`, expected internally tagged enum ProxySetting", {}},
      {R"({"type":"enabled","http":"a","https":"b","disabled":"true"})",
       "invalid type: string \"true\", expected a boolean", {}},
      {R"({"type":"enabled","http":"a","https":"b","auth":{}})", "missing field `user`", {}},
      {R"({"type":"enabled","http":"a","https":"b","auth":{"user":"u"}})",
       "missing field `password`", {}},
      {R"({"type":"enabled","http":"a","https":"b","auth":"x"})",
       "invalid type: string \"x\", expected struct ProxySettingAuth", {}},
      {R"({"type":"enabled","http":"a","https":"b","auth":["u"]})",
       "invalid length 1, expected struct ProxySettingAuth with 2 elements", {}},
      {R"({"type":"enabled","http":"a","https":"b","auth":["u","p","q"]})",
       "invalid length 3, expected 2 elements in sequence", {}},
  };
  for (Dialect d : kAll) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto p = read<ProxySetting>(d, c.text);
      // None of the errors in the table complains about a null, so they are compared directly,
      // without for_dialect.
      if (c.error.empty()) {
        ASSERT_TRUE(p) << p.error().text;
        // Dereferencing is valid because every row with an empty error also sets its expected
        // value. A new success row must do the same.
        EXPECT_EQ(*p, *c.expected);
      } else {
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().text, c.error);
      }
    }
  }
  // The tag is named only by a string in JSON text and values.
  for (Dialect d : {Dialect::Text, Dialect::Value}) {
    EXPECT_EQ(outcome<ProxySetting>(d, R"({"type":1})"),
              "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(outcome<ProxySetting>(d, "null"),
              "invalid type: null, expected internally tagged enum ProxySetting");
  }
  // Keys repeated in text (a JSON value cannot hold them).
  for (Dialect d : {Dialect::Text, Dialect::Content}) {
    EXPECT_EQ(outcome<ProxySetting>(d, R"({"type":"disabled","type":"enabled"})"),
              "duplicate field `type`");
    // The text also lacks http and https, yet the repeated key is what gets reported: duplicates
    // are found while the members are being read, before missing ones are checked.
    EXPECT_EQ(outcome<ProxySetting>(d, R"({"type":"enabled","auth":null,"auth":null})"),
              "duplicate field `auth`");
    EXPECT_EQ(outcome<ProxySetting>(
                  d, R"({"type":"enabled","http":"a","https":"b","auth":{"user":"u","user":"v"}})"),
              "duplicate field `user`");
  }
}

// Direct text puts the tag first and then the members in declared order, while going through a
// JSON value sorts the keys. An absent auth, an empty bypass and a false flag are written out, not
// left out.
TEST(ProxySetting, WriteForms) {
  const ProxySetting disabled = ProxySettingDisabled{};
  const ProxySetting enabled = ProxySettingEnabled{"a", "b", std::nullopt, "", false};
  EXPECT_EQ(codec::to_json_text(disabled), R"({"type":"disabled"})");
  EXPECT_EQ(codec::to_json_text(codec::to_json_value(disabled)), R"({"type":"disabled"})");
  EXPECT_EQ(codec::to_json_text(enabled),
            R"({"type":"enabled","http":"a","https":"b","auth":null,"bypass":"","disabled":false})");
  EXPECT_EQ(codec::to_json_text(codec::to_json_value(enabled)),
            R"({"auth":null,"bypass":"","disabled":false,"http":"a","https":"b","type":"enabled"})");
}

// A keymap is read from a bare name or from a map whose single key is the name and whose value is
// null. An empty map and a map with two keys both fail the single-key rule, even if the names are
// valid.
TEST(EditorKeymap, JsonForms) {
  struct Case {
    std::string_view text;
    std::string_view expected;  // "ok" or the error on the value and buffered paths
  } cases[] = {
      {R"("vscode")", "ok"},
      {R"({"vim":null})", "ok"},
      {R"({"vim":true})", "invalid type: boolean `true`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"vim":null,"emacs":null})", "invalid value: map, expected map with a single key"},
      {R"({"vimx":null})", "unknown variant `vimx`, expected one of `default`, `vim`, `vscode`, `emacs`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {R"(["vim"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<EditorKeymap>(Dialect::Value, c.text), c.expected);
    EXPECT_EQ(outcome<EditorKeymap>(Dialect::Content, c.text), c.expected);
  }
  // Text is checked apart from the table because it words some refusals differently, as the null
  // keymap in MemberKindsAndErrors shows.
  EXPECT_EQ(*codec::from_json_text<EditorKeymap>(R"({"emacs":null})"), EditorKeymap::Emacs);
  // Writing uses the bare lowercase name, whichever form was read. The debug form uses the
  // capitalised enumerator name instead.
  EXPECT_EQ(codec::to_json_text(EditorKeymap::Vscode), R"("vscode")");
  EXPECT_EQ(codec::to_debug(EditorKeymap::Vscode), "Vscode");
}


// A column is read more leniently than JSON: text that is not an exact name gives Default, where
// the JSON reader would refuse "Vim" with an error. A trailing space, different case or JSON
// quotes are enough to miss the match.
TEST(SettingsColumns, EditorKeymapReadsExactBareNamesOnly) {
  struct Case {
    std::string_view text;
    EditorKeymap expected;
  } cases[] = {
      {"vim", EditorKeymap::Vim},         {"vscode", EditorKeymap::Vscode},
      {"emacs", EditorKeymap::Emacs},     {"default", EditorKeymap::Default},
      {"Vim", EditorKeymap::Default},     {"vim ", EditorKeymap::Default},
      {"\"vim\"", EditorKeymap::Default}, {"", EditorKeymap::Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma between the template arguments.
    EXPECT_EQ((read_column<EditorKeymapColumn, EditorKeymap>(c.text)), c.expected);
  }
  for (auto k : {EditorKeymap::Default, EditorKeymap::Vim, EditorKeymap::Vscode, EditorKeymap::Emacs}) {
    EXPECT_EQ((read_column<EditorKeymapColumn, EditorKeymap>(write_column<EditorKeymapColumn>(k))), k);
  }
  // A stored "Vim" is written back as default.
  EXPECT_EQ(write_column<EditorKeymapColumn>(read_column<EditorKeymapColumn, EditorKeymap>("Vim")),
            "default");
  EditorKeymap untouched = EditorKeymap::Vim;
  // Leniency covers text only: a column holding an integer makes from_column return false and does
  // not fall back to Default.
  EXPECT_FALSE(EditorKeymapColumn::from_column(std::int64_t{1}, untouched));
}

// The debug form uses the snake_case member names in declared order and shows optionals as Some or
// None. Secrets are replaced by ***, still wrapped in Some, so a log tells whether one is set
// without giving its value.
TEST(SettingsDebug, FieldsInOrderAndCredentialsMasked) {
  EXPECT_EQ(codec::to_debug(default_settings()),
            R"(Settings { model: "settings", id: "default", created_at: 1970-01-01T00:00:00, )"
            R"(updated_at: 1970-01-01T00:00:00, appearance: "system", client_certificates: [], )"
            R"(colored_methods: false, editor_font: None, editor_font_size: 12, )"
            R"(editor_keymap: Default, editor_soft_wrap: true, hide_window_controls: false, )"
            R"(use_native_titlebar: false, interface_font: None, interface_font_size: 14, )"
            R"(interface_scale: 1.0, open_workspace_new_window: None, proxy: None, )"
            R"(theme_dark: "quib-dark", theme_light: "quib-light", update_channel: "stable", )"
            R"(prompt_feedback: true, autoupdate: true, auto_download_updates: true, )"
            R"(check_notifications: true, hotkeys: {} })");

  const Settings s = full_settings();
  EXPECT_EQ(codec::to_debug(s.client_certificates),
            R"([ClientCertificate { host: "api.example.com", port: Some(8443), )"
            R"(crt_file: Some("/c.crt"), key_file: Some("/c.key"), pfx_file: None, passphrase: None, )"
            R"(enabled: false }, ClientCertificate { host: "b.example.com", port: None, )"
            R"(crt_file: None, key_file: None, pfx_file: Some("/b.pfx"), passphrase: Some(***), )"
            R"(enabled: true }])");
  EXPECT_EQ(codec::to_debug(s.proxy),
            R"(Some(Enabled { http: "http://p:1", https: "https://p:2", )"
            R"(auth: Some(ProxySettingAuth { user: "u", password: *** }), bypass: "localhost", )"
            R"(disabled: true }))");
  EXPECT_EQ(codec::to_debug(ProxySetting{ProxySettingDisabled{}}), "Disabled");

  const std::string whole = codec::to_debug(s);
  // Both sample credentials, "pfx-secret" and "proxy-secret", contain this word and no member name
  // does, so one search covers the passphrase and the proxy password. Sample values without the
  // word would make the check pass for nothing.
  EXPECT_EQ(whole.find("secret"), std::string::npos) << whole;
  EXPECT_NE(whole.find(R"(hotkeys: {"app.zoom_in": [], "send": ["CmdCtrl+Enter", "F5"]} })"),
            std::string::npos);
  EXPECT_NE(whole.find(R"(editor_font: Some("Fira \"Code\""), )"), std::string::npos);
}

}  // namespace
}  // namespace quib::models
