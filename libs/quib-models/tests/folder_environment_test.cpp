/*
 * Pins how folders and environments are read from and written to JSON and shown in debug text. Two
 * filled samples and their exact texts are shared by the round-trip, surplus and debug tests, so a
 * new member has to be added to the sample, the text and the element counts together. Records can
 * also be read from arrays, where position replaces the key, which makes the member order part of
 * the format. Reads are repeated for each JSON dialect, since the dialects word some errors
 * differently.
 */
#include <gtest/gtest.h>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"
#include "record_checks.hpp"

namespace quib::models {
namespace {

using namespace codec::test_support;

// Almost every member differs from its default, so one that is lost on the way shows up. The model
// is not set because a new Folder already has "folder".
Folder sample_folder() {
  Folder f;
  f.id = "fl_1";
  f.created_at = {2024, 1, 5, 3, 4, 5, 0};
  // The last number is nanoseconds: 1'000 of them print as .000001, while the zero above prints no
  // fraction at all.
  f.updated_at = {2024, 1, 5, 3, 4, 6, 1'000};
  f.workspace_id = "wk_1";
  f.folder_id = "fl_0";
  f.authentication = {{"token", "s3cret"}};
  f.authentication_type = "bearer";
  f.description = "d";
  f.headers = {{true, "X-A", "1", std::nullopt}};
  f.name = "F";
  f.sort_priority = 2.5;
  f.setting_send_cookies = {true, false};
  // The value equals the default here and only the flag differs; in the certificate setting below
  // it is the other way round. Flag and value are thus checked separately.
  f.setting_store_cookies = {true, true};
  f.setting_validate_certificates = {false, false};
  f.setting_follow_redirects = {true, false};
  f.setting_request_timeout = {true, 30000};
  f.setting_request_message_size = {true, 1024};
  f.setting_http_version = {true, HttpVersion::Http1};
  return f;
}

Environment sample_environment() {
  Environment e;
  // Unlike a folder, a new environment has an empty model, so it has to be set.
  e.model = "environment";
  e.id = "ev_1";
  e.workspace_id = "wk_1";
  // 120'000'000 nanoseconds print as .120, three digits and not nine. The update time is left at
  // its default and prints as 1970.
  e.created_at = {2024, 5, 1, 12, 30, 5, 120'000'000};
  e.name = "Prod";
  e.is_public = true;
  e.base = true;  // JSON does not tie it to parentModel
  e.parent_model = "folder";
  e.parent_id = "fl_1";
  e.variables = {{false, "host", "example.test", "v1"}};
  e.color = "#ff0000";
  // A whole number, but the member is floating point, so it is written as 1.0.
  e.sort_priority = 1;
  return e;
}

// The keys stand in member order, which is also the position of each value in the array form:
// model is 0, sortPriority 11 and the first setting 12. There are 19 in all.
constexpr std::string_view kFolderText =
    R"({"model":"folder","id":"fl_1","createdAt":"2024-01-05T03:04:05",)"
    R"("updatedAt":"2024-01-05T03:04:06.000001","workspaceId":"wk_1","folderId":"fl_0",)"
    R"("authentication":{"token":"s3cret"},"authenticationType":"bearer","description":"d",)"
    R"("headers":[{"enabled":true,"name":"X-A","value":"1","id":null}],"name":"F",)"
    R"("sortPriority":2.5,"settingSendCookies":{"enabled":true,"value":false},)"
    R"("settingStoreCookies":{"enabled":true,"value":true},)"
    R"("settingValidateCertificates":{"enabled":false,"value":false},)"
    R"("settingFollowRedirects":{"enabled":true,"value":false},)"
    R"("settingRequestTimeout":{"enabled":true,"value":30000},)"
    R"("settingRequestMessageSize":{"enabled":true,"value":1024},)"
    R"("settingHttpVersion":{"enabled":true,"value":"http1"}})";

// The 13 members have an order of their own: workspaceId comes before the timestamps here and
// after them in a folder. The key for is_public is just "public".
constexpr std::string_view kEnvironmentText =
    R"({"model":"environment","id":"ev_1","workspaceId":"wk_1",)"
    R"("createdAt":"2024-05-01T12:30:05.120","updatedAt":"1970-01-01T00:00:00","name":"Prod",)"
    R"("public":true,"base":true,"parentModel":"folder","parentId":"fl_1",)"
    R"("variables":[{"enabled":false,"name":"host","value":"example.test","id":"v1"}],)"
    R"("color":"#ff0000","sortPriority":1.0})";

// An empty input is a complete record. The settings start disabled but still carry a value: true
// for the switches, 67108864 for the message size and "auto" for the HTTP version.
TEST(FolderEnvironment, EmptyObjectAndArrayGiveTheDefaults) {
  expect_defaults<Folder>(
      R"({"model":"folder","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","folderId":null,)"
      R"("authentication":{},"authenticationType":null,"description":"","headers":[],)"
      R"("name":"","sortPriority":0.0,"settingSendCookies":{"enabled":false,"value":true},)"
      R"("settingStoreCookies":{"enabled":false,"value":true},)"
      R"("settingValidateCertificates":{"enabled":false,"value":true},)"
      R"("settingFollowRedirects":{"enabled":false,"value":true},)"
      R"("settingRequestTimeout":{"enabled":false,"value":0},)"
      R"("settingRequestMessageSize":{"enabled":false,"value":67108864},)"
      R"("settingHttpVersion":{"enabled":false,"value":"auto"}})");
  // The model stays empty here, so a reader cannot count on it to recognize an environment that
  // was read from incomplete JSON.
  expect_defaults<Environment>(
      R"({"model":"","id":"","workspaceId":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","name":"","public":false,"base":false,)"
      R"("parentModel":"","parentId":null,"variables":[],"color":null,"sortPriority":0.0})");
}

// The last argument is the beginning of the form with sorted keys, where "authentication" or
// "base" comes first instead of "model".
TEST(FolderEnvironment, ObjectArrayAndSortedFormsRoundTrip) {
  expect_round_trip(
      sample_folder(), kFolderText,
      R"({"authentication":{"token":"s3cret"},"authenticationType":"bearer","createdAt":)");
  expect_round_trip(sample_environment(), kEnvironmentText,
                    R"({"base":true,"color":"#ff0000","createdAt":)");
}

// One element too many is an error and is not ignored: 19 members make 20 invalid for a folder,
// and 13 make 14 invalid for an environment. Each dialect has its own wording.
TEST(FolderEnvironment, SurplusArrayElementsFailOnEachDialect) {
  expect_surplus_fails(sample_folder(), "invalid length 20, expected fewer elements in array",
                       "invalid length 20, expected 19 elements in sequence");
  expect_surplus_fails(sample_environment(), "invalid length 14, expected fewer elements in array",
                       "invalid length 14, expected 13 elements in sequence");
}

// Starts from the defaults, so an expected value lists only what the input changes. It takes a
// plain function pointer, which means the lambdas passed in cannot capture anything.
Folder folder_with(void (*edit)(Folder&)) {
  Folder f;
  edit(f);
  return f;
}

// Two sets of defaults apply. A setting that is absent takes the one the folder defines for it; a
// setting that is present but incomplete takes those of the setting type. For the message size
// that means 67108864 when absent and 0 for an empty object.
TEST(FolderEnvironment, FolderSettingsTakeTheFolderDefaultOnlyWhenAbsent) {
  Json short_array = as_array(sample_folder());
  // Keeps positions 0 to 11, so the array ends just before the first setting.
  short_array.erase(short_array.begin() + 12, short_array.end());
  Json timeout_as_array = as_array(Folder{});
  // Position 16 is settingRequestTimeout. Its own array has just the flag, so the value falls back
  // to 0.
  timeout_as_array[16] = Json::array({true});
  // The table holds views, so the generated texts need named strings that outlive it; a view of a
  // temporary would dangle.
  const std::string short_text = short_array.dump();
  const std::string timeout_text = timeout_as_array.dump();
  struct Case {
    std::string_view text;
    Folder expected;
  } cases[] = {
      // Present but incomplete: the setting's own defaults, value 0.
      {R"({"settingRequestMessageSize":{"enabled":true}})",
       folder_with([](Folder& f) { f.setting_request_message_size = {true, 0}; })},
      {R"({"settingRequestMessageSize":{}})",
       folder_with([](Folder& f) { f.setting_request_message_size = {false, 0}; })},
      {R"({"settingSendCookies":{"enabled":true},"settingFollowRedirects":[true,false]})",
       folder_with([](Folder& f) {
         // Only the flag was given, so the value keeps its default of true. The next setting is
         // given as an array, with the flag first and the value second.
         f.setting_send_cookies = {true, true};
         f.setting_follow_redirects = {true, false};
       })},
      {R"({"settingHttpVersion":{"value":{"http2":null},"enabled":true}})",
       folder_with([](Folder& f) { f.setting_http_version = {true, HttpVersion::Http2}; })},
      {R"({"folderId":null,"authenticationType":null,"folder_id":"x","Name":"n"})", Folder{}},
      {timeout_text, folder_with([](Folder& f) { f.setting_request_timeout = {true, 0}; })},
      // Twelve elements end at sortPriority: every setting keeps the folder default.
      {short_text, folder_with([](Folder& f) {
         // Copies the twelve members one by one and not the whole sample, because the settings of
         // the sample must not show up in the result.
         const Folder s = sample_folder();
         f.id = s.id;
         f.created_at = s.created_at;
         f.updated_at = s.updated_at;
         f.workspace_id = s.workspace_id;
         f.folder_id = s.folder_id;
         f.authentication = s.authentication;
         f.authentication_type = s.authentication_type;
         f.description = s.description;
         f.headers = s.headers;
         f.name = s.name;
         f.sort_priority = s.sort_priority;
       })},
  };
  for (const auto& c : cases) {
    // Defaults do not depend on the dialect, so a single expected value serves them all.
    for (Dialect d : kAll) {
      SCOPED_TRACE(testing::Message() << c.text << " dialect " << static_cast<int>(d));
      auto folder = read<Folder>(d, c.text);
      ASSERT_TRUE(folder) << folder.error().text;
      EXPECT_EQ(*folder, c.expected);
    }
  }
  // The folder default itself, for contrast with the first rows of the table, where a setting that
  // is present ends up with 0.
  EXPECT_EQ(Folder{}.setting_request_message_size, (InheritedIntSetting{false, 67108864}));
}

// No value is converted to fit: 1 is not a boolean, "3" is not a number, and 2.0 is refused where
// an integer is expected. Null is accepted for the optional members, such as parentId and color,
// and refused for plain ones. Two texts are given where the dialects disagree, as with "null" and
// "unit value".
TEST(FolderEnvironment, MembersTakeOnlyTheirOwnKinds) {
  const ReadCase cases[] = {
      // A folder's settings are setting records, never bare values.
      {&outcome<Folder>, R"({"settingFollowRedirects":true})",
       "invalid type: boolean `true`, expected struct InheritedBoolSetting", ""},
      {&outcome<Folder>, R"({"settingHttpVersion":"http2"})",
       "invalid type: string \"http2\", expected struct InheritedHttpVersionSetting", ""},
      {&outcome<Folder>, R"({"settingRequestTimeout":5000})",
       "invalid type: integer `5000`, expected struct InheritedIntSetting", ""},
      {&outcome<Folder>, R"({"settingSendCookies":null})",
       "invalid type: null, expected struct InheritedBoolSetting",
       "invalid type: unit value, expected struct InheritedBoolSetting"},
      {&outcome<Folder>, R"({"settingRequestMessageSize":{"value":2.0}})",
       "invalid type: floating point `2.0`, expected i32", ""},
      {&outcome<Folder>, R"({"sortPriority":"3"})", "invalid type: string \"3\", expected f64", ""},
      {&outcome<Folder>, R"({"headers":{}})", "invalid type: map, expected a sequence", ""},
      {&outcome<Folder>, R"({"authentication":"x"})", "invalid type: string \"x\", expected a map", ""},
      {&outcome<Folder>, R"({"workspaceId":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<Folder>, "\"f\"", "invalid type: string \"f\", expected struct Folder", ""},
      {&outcome<Environment>, R"({"parentId":null,"color":null})", "ok", ""},
      {&outcome<Environment>, R"({"parentModel":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<Environment>, R"({"public":1})", "invalid type: integer `1`, expected a boolean", ""},
      {&outcome<Environment>, R"({"base":"true"})",
       "invalid type: string \"true\", expected a boolean", ""},
      {&outcome<Environment>, R"({"variables":null})", "invalid type: null, expected a sequence",
       "invalid type: unit value, expected a sequence"},
      {&outcome<Environment>, R"({"variables":[{"enabled":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean", ""},
      {&outcome<Environment>, R"({"variables":[7]})",
       "invalid type: integer `7`, expected struct EnvironmentVariable", ""},
      {&outcome<Environment>, "null", "invalid type: null, expected struct Environment",
       "invalid type: unit value, expected struct Environment"},
  };
  expect_read_cases(cases);
}

// Reading fills members independently: no member is worked out from another or checked against it,
// and what is missing gets its default.
TEST(FolderEnvironment, EnvironmentReadsEachMemberOnItsOwn) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    // `base` is not derived from `parentModel` when reading JSON.
    auto e = read<Environment>(d, R"({"parentModel":"workspace","sortPriority":-1.5e2,
        "variables":[{"name":"a"},[false]]})");
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_FALSE(e->base);
    // The exponent form -1.5e2 is an ordinary number here and gives -150.
    EXPECT_EQ(e->sort_priority, -150.0);
    // A variable without a flag is enabled. The second one, [false], is read by position: the flag
    // comes first, and name and value stay empty.
    EXPECT_EQ(e->variables,
              (std::vector<EnvironmentVariable>{{true, "a", "", {}}, {false, "", "", {}}}));
    // A base that contradicts the parent kind is kept as given, and the integer 3 is accepted for
    // the floating-point priority.
    auto kept = read<Environment>(d, R"({"base":true,"parentModel":"folder","sortPriority":3})");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->base);
    EXPECT_EQ(kept->parent_model, "folder");
    EXPECT_EQ(kept->sort_priority, 3.0);
    // Three elements fill the first three members, model, id and workspace_id; the rest keep their
    // defaults.
    auto positional = read<Environment>(d, R"(["environment","ev_1","wk_1"])");
    ASSERT_TRUE(positional);
    Environment expected;
    expected.model = "environment";
    expected.id = "ev_1";
    expected.workspace_id = "wk_1";
    EXPECT_EQ(*positional, expected);
  }
}

// The comparison is exact, with no trimming and no case folding, so neither "Workspace" nor
// "workspace " makes a base. This is the counterpart of the JSON reading above, where base is a
// member of its own.
TEST(FolderEnvironmentColumns, BaseIsDerivedFromTheExactParentModel) {
  struct Case {
    std::string_view parent_model;
    bool base;
  } cases[] = {
      {"workspace", true}, {"Workspace", false},  {"folder", false},
      {"environment", false}, {"workspace ", false}, {"", false},
  };
  // Adds the input to a failure message, since the rows share one line.
  for (const auto& c : cases) EXPECT_EQ(base_from_parent_model(c.parent_model), c.base) << c.parent_model;
}

// Authentication keys stay readable and their values become ***. The mask covers that map alone:
// header and variable values are printed in full. Member names appear as in the code, not as in
// the JSON, and optional members show Some or None.
TEST(FolderEnvironment, DebugFormsAreOneLineAndMaskAuthenticationValues) {
  const std::string folder = codec::to_debug(sample_folder());
  EXPECT_EQ(folder,
            R"(Folder { model: "folder", id: "fl_1", created_at: 2024-01-05T03:04:05, )"
            R"(updated_at: 2024-01-05T03:04:06.000001, workspace_id: "wk_1", )"
            R"(folder_id: Some("fl_0"), authentication: {"token": ***}, )"
            R"(authentication_type: Some("bearer"), description: "d", )"
            R"(headers: [HttpRequestHeader { enabled: true, name: "X-A", value: "1", id: None }], )"
            R"(name: "F", sort_priority: 2.5, )"
            R"(setting_send_cookies: InheritedBoolSetting { enabled: true, value: false }, )"
            R"(setting_store_cookies: InheritedBoolSetting { enabled: true, value: true }, )"
            R"(setting_validate_certificates: InheritedBoolSetting { enabled: false, value: false }, )"
            R"(setting_follow_redirects: InheritedBoolSetting { enabled: true, value: false }, )"
            R"(setting_request_timeout: InheritedIntSetting { enabled: true, value: 30000 }, )"
            R"(setting_request_message_size: InheritedIntSetting { enabled: true, value: 1024 }, )"
            R"(setting_http_version: InheritedHttpVersionSetting { enabled: true, value: Http1 } })");
  // Checks for the secret separately, so the rule still holds if the long expected text is ever
  // updated from actual output.
  EXPECT_EQ(folder.find("s3cret"), std::string::npos);
  // Timestamps are printed without quotes, unlike strings, and the whole-number priority keeps its
  // .0 here as well.
  EXPECT_EQ(codec::to_debug(sample_environment()),
            R"(Environment { model: "environment", id: "ev_1", workspace_id: "wk_1", )"
            R"(created_at: 2024-05-01T12:30:05.120, updated_at: 1970-01-01T00:00:00, name: "Prod", )"
            R"(public: true, base: true, parent_model: "folder", parent_id: Some("fl_1"), )"
            R"(variables: [EnvironmentVariable { enabled: false, name: "host", )"
            R"(value: "example.test", id: Some("v1") }], color: Some("#ff0000"), )"
            R"(sort_priority: 1.0 })");
}

}  // namespace
}  // namespace quib::models
