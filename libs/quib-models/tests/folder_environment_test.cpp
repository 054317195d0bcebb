#include <gtest/gtest.h>

#include "quib/models/environment.hpp"
#include "quib/models/folder.hpp"

namespace quib::models {
namespace {

using codec::Content;
using codec::Error;
using codec::TextReader;

enum class Dialect { Text, Value, Content };
constexpr Dialect kAll[] = {Dialect::Text, Dialect::Value, Dialect::Content};

template <class T>
std::expected<T, Error> read(Dialect dialect, std::string_view text) {
  switch (dialect) {
    case Dialect::Text: return codec::from_json_text<T>(text);
    case Dialect::Value: {
      auto value = codec::from_json_text<Json>(text);
      if (!value) return std::unexpected(value.error());
      return codec::from_json_value<T>(std::move(*value));
    }
    case Dialect::Content: {
      TextReader reader(text);
      Content content;
      if (auto s = reader.parse_content(content); !s) return std::unexpected(s.error());
      return codec::from_content<T>(std::move(content));
    }
  }
  return std::unexpected(Error::custom("dialect"));
}

// "ok", or the error's text without its position.
template <class T>
std::string outcome(Dialect dialect, std::string_view text) {
  auto result = read<T>(dialect, text);
  return result ? "ok" : result.error().text;
}

// The record's fields as a JSON array, in declaration order: the array form of the record.
template <class T>
Json as_array(const T& record) {
  Json array = Json::array();
  for (const auto& f : codec::schema_of<T>().fields) array.push_back(f.write_value(&record));
  return array;
}

Folder sample_folder() {
  Folder f;
  f.id = "fl_1";
  f.created_at = {2024, 1, 5, 3, 4, 5, 0};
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
  e.model = "environment";
  e.id = "ev_1";
  e.workspace_id = "wk_1";
  e.created_at = {2024, 5, 1, 12, 30, 5, 120'000'000};
  e.name = "Prod";
  e.is_public = true;
  e.base = true;  // JSON does not tie it to parentModel
  e.parent_model = "folder";
  e.parent_id = "fl_1";
  e.variables = {{false, "host", "example.test", "v1"}};
  e.color = "#ff0000";
  e.sort_priority = 1;
  return e;
}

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

constexpr std::string_view kEnvironmentText =
    R"({"model":"environment","id":"ev_1","workspaceId":"wk_1",)"
    R"("createdAt":"2024-05-01T12:30:05.120","updatedAt":"1970-01-01T00:00:00","name":"Prod",)"
    R"("public":true,"base":true,"parentModel":"folder","parentId":"fl_1",)"
    R"("variables":[{"enabled":false,"name":"host","value":"example.test","id":"v1"}],)"
    R"("color":"#ff0000","sortPriority":1.0})";

TEST(FolderEnvironment, EmptyObjectAndArrayGiveTheDefaults) {
  EXPECT_EQ(codec::to_json_text(Folder{}),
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
  EXPECT_EQ(codec::to_json_text(Environment{}),
            R"({"model":"","id":"","workspaceId":"","createdAt":"1970-01-01T00:00:00",)"
            R"("updatedAt":"1970-01-01T00:00:00","name":"","public":false,"base":false,)"
            R"("parentModel":"","parentId":null,"variables":[],"color":null,"sortPriority":0.0})");
  for (Dialect d : kAll) {
    for (std::string_view text : {"{}", "[]"}) {
      SCOPED_TRACE(testing::Message() << text << " dialect " << static_cast<int>(d));
      auto folder = read<Folder>(d, text);
      ASSERT_TRUE(folder) << folder.error().text;
      EXPECT_EQ(*folder, Folder{});
      auto environment = read<Environment>(d, text);
      ASSERT_TRUE(environment) << environment.error().text;
      EXPECT_EQ(*environment, Environment{});
    }
  }
}

TEST(FolderEnvironment, ObjectArrayAndSortedFormsRoundTrip) {
  const Folder folder = sample_folder();
  const Environment environment = sample_environment();
  EXPECT_EQ(codec::to_json_text(folder), kFolderText);
  EXPECT_EQ(codec::to_json_text(environment), kEnvironmentText);
  const std::string folder_sorted = codec::to_json_text(codec::to_json_value(folder));
  const std::string environment_sorted = codec::to_json_text(codec::to_json_value(environment));
  EXPECT_TRUE(folder_sorted.starts_with(
      R"({"authentication":{"token":"s3cret"},"authenticationType":"bearer","createdAt":)"))
      << folder_sorted;
  EXPECT_TRUE(environment_sorted.starts_with(R"({"base":true,"color":"#ff0000","createdAt":)"))
      << environment_sorted;
  const std::string folder_array = as_array(folder).dump();
  const std::string environment_array = as_array(environment).dump();
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    for (std::string_view text : {kFolderText, std::string_view(folder_sorted),
                                  std::string_view(folder_array)}) {
      auto back = read<Folder>(d, text);
      ASSERT_TRUE(back) << text << ": " << back.error().text;
      EXPECT_EQ(*back, folder) << text;
    }
    for (std::string_view text : {kEnvironmentText, std::string_view(environment_sorted),
                                  std::string_view(environment_array)}) {
      auto back = read<Environment>(d, text);
      ASSERT_TRUE(back) << text << ": " << back.error().text;
      EXPECT_EQ(*back, environment) << text;
    }
  }
}

TEST(FolderEnvironment, SurplusArrayElementsFailOnEachDialect) {
  Json folder = as_array(sample_folder());
  folder.push_back(nullptr);
  Json environment = as_array(sample_environment());
  environment.push_back(nullptr);
  EXPECT_EQ(outcome<Folder>(Dialect::Text, folder.dump()), "trailing characters");
  EXPECT_EQ(outcome<Folder>(Dialect::Value, folder.dump()),
            "invalid length 20, expected fewer elements in array");
  EXPECT_EQ(outcome<Folder>(Dialect::Content, folder.dump()),
            "invalid length 20, expected 19 elements in sequence");
  EXPECT_EQ(outcome<Environment>(Dialect::Text, environment.dump()), "trailing characters");
  EXPECT_EQ(outcome<Environment>(Dialect::Value, environment.dump()),
            "invalid length 14, expected fewer elements in array");
  EXPECT_EQ(outcome<Environment>(Dialect::Content, environment.dump()),
            "invalid length 14, expected 13 elements in sequence");
}

Folder folder_with(void (*edit)(Folder&)) {
  Folder f;
  edit(f);
  return f;
}

TEST(FolderEnvironment, FolderSettingsTakeTheFolderDefaultOnlyWhenAbsent) {
  Json short_array = as_array(sample_folder());
  short_array.erase(short_array.begin() + 12, short_array.end());
  Json timeout_as_array = as_array(Folder{});
  timeout_as_array[16] = Json::array({true});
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
         f.setting_send_cookies = {true, true};
         f.setting_follow_redirects = {true, false};
       })},
      {R"({"settingHttpVersion":{"value":{"http2":null},"enabled":true}})",
       folder_with([](Folder& f) { f.setting_http_version = {true, HttpVersion::Http2}; })},
      {R"({"folderId":null,"authenticationType":null,"folder_id":"x","Name":"n"})", Folder{}},
      {timeout_text, folder_with([](Folder& f) { f.setting_request_timeout = {true, 0}; })},
      // Twelve elements end at sortPriority: every setting keeps the folder default.
      {short_text, folder_with([](Folder& f) {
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
    for (Dialect d : kAll) {
      SCOPED_TRACE(testing::Message() << c.text << " dialect " << static_cast<int>(d));
      auto folder = read<Folder>(d, c.text);
      ASSERT_TRUE(folder) << folder.error().text;
      EXPECT_EQ(*folder, c.expected);
    }
  }
  EXPECT_EQ(Folder{}.setting_request_message_size, (InheritedIntSetting{false, 67108864}));
}

TEST(FolderEnvironment, MembersTakeOnlyTheirOwnKinds) {
  struct Case {
    std::string (*read)(Dialect, std::string_view);
    std::string_view text;
    std::string_view error;          // text and value dialects
    std::string_view content_error;  // empty: the same
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(Dialect::Text, c.text), c.error);
    EXPECT_EQ(c.read(Dialect::Value, c.text), c.error);
    EXPECT_EQ(c.read(Dialect::Content, c.text), c.content_error.empty() ? c.error : c.content_error);
  }
}

TEST(FolderEnvironment, EnvironmentReadsEachMemberOnItsOwn) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    // `base` is not derived from `parentModel` when reading JSON.
    auto e = read<Environment>(d, R"({"parentModel":"workspace","sortPriority":-1.5e2,
        "variables":[{"name":"a"},[false]]})");
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_FALSE(e->base);
    EXPECT_EQ(e->sort_priority, -150.0);
    EXPECT_EQ(e->variables,
              (std::vector<EnvironmentVariable>{{true, "a", "", {}}, {false, "", "", {}}}));
    auto kept = read<Environment>(d, R"({"base":true,"parentModel":"folder","sortPriority":3})");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->base);
    EXPECT_EQ(kept->parent_model, "folder");
    EXPECT_EQ(kept->sort_priority, 3.0);
    auto positional = read<Environment>(d, R"(["environment","ev_1","wk_1"])");
    ASSERT_TRUE(positional);
    Environment expected;
    expected.model = "environment";
    expected.id = "ev_1";
    expected.workspace_id = "wk_1";
    EXPECT_EQ(*positional, expected);
  }
}

TEST(FolderEnvironmentColumns, BaseIsDerivedFromTheExactParentModel) {
  struct Case {
    std::string_view parent_model;
    bool base;
  } cases[] = {
      {"workspace", true}, {"Workspace", false},  {"folder", false},
      {"environment", false}, {"workspace ", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base_from_parent_model(c.parent_model), c.base) << c.parent_model;
}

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
  EXPECT_EQ(folder.find("s3cret"), std::string::npos);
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
