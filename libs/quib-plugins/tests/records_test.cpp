// The payload records: form inputs with their flattened base, shared value types, host, action,
// data-access, lifecycle, theme and registry records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "quib/codec/codec.hpp"
#include "quib/codec/testing/dialects.hpp"
#include "quib/plugins/bytes.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/events_registry.hpp"

namespace quib::plugins {
namespace {

using codec::Json;
using codec::test_support::Dialect;
using codec::test_support::kAll;
using codec::test_support::outcome;
using codec::test_support::read;

using TextInput = Tagged<"text", FormInputText>;
using EditorInput = Tagged<"editor", FormInputEditor>;
using BannerInput = Tagged<"banner", FormInputBanner>;
using KeyValueInput = Tagged<"key_value", FormInputKeyValue>;

FormInputBase named(std::string name) {
  FormInputBase base;
  base.name = std::move(name);
  return base;
}

template <class T>
std::string text_of(const T& value) {
  return codec::to_json_text(value);
}

TEST(FormInput, TextInputWritesItsThirteenKeysInOrder) {
  auto input = read<FormInput>(Dialect::Text, R"({"name":"city","type":"text"})");
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(std::get<TextInput>(*input).value.base.name, "city");
  EXPECT_EQ(text_of(*input),
            R"({"type":"text","name":"city","hidden":null,"optional":null,"label":null,)"
            R"("hideLabel":null,"defaultValue":null,"disabled":null,"description":null,)"
            R"("placeholder":null,"password":null,"multiLine":null,"completionOptions":null})");
  EXPECT_EQ(codec::to_json_value(FormInput{KeyValueInput{{named("k")}}}),
            Json::parse(R"({"type":"key_value","name":"k","hidden":null,"optional":null,)"
                        R"("label":null,"hideLabel":null,"defaultValue":null,"disabled":null,)"
                        R"("description":null})"));
}

TEST(FormInput, OwnKeysAreReadBeforeTheBase) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  const Case cases[] = {
      {R"({"type":"text","name":7,"placeholder":8})",
       "invalid type: integer `8`, expected a string"},
      {R"({"type":"text","name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"text","name":null})", "invalid type: unit value, expected a string"},
      {R"({"type":"checkbox","placeholder":5})", "ok"},
      {R"({"type":"text","name":"a","Name":"b"})", "ok"},
      {R"({"type":"editor","rows":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"editor","rows":3.0})", "invalid type: floating point `3.0`, expected i32"},
      {R"({"type":"text","password":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"select","options":null})", "invalid type: unit value, expected a sequence"},
      {R"({"type":"file","title":null})", "invalid type: unit value, expected a string"},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":"radio"})",
       "unknown variant `radio`, expected one of `text`, `editor`, `select`, `checkbox`, `file`, "
       "`http_request`, `accordion`, `h_stack`, `banner`, `markdown`, `key_value`"},
      {R"({"type":"editor","language":"cobol"})",
       "unknown variant `cobol`, expected one of `text`, `javascript`, `json`, `html`, `xml`, "
       "`graphql`, `markdown`, `c`, `clojure`, `csharp`, `go`, `http`, `java`, `kotlin`, "
       "`objective_c`, `ocaml`, `php`, `powershell`, `python`, `r`, `ruby`, `shell`, `swift`"},
      {R"({"type":"text","completionOptions":[{"label":"a","type":"x"}]})",
       "unknown variant `x`, expected `constant` or `variable`"},
      {R"(["text","city"])", "invalid type: sequence, expected struct FormInputText"},
  };
  for (Dialect d : kAll) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(outcome<FormInput>(d, c.text), c.outcome);
    }
  }
  EXPECT_EQ(outcome<FormInput>(Dialect::Text, R"({"type":"text","placeholder":"a","placeholder":"b"})"),
            "duplicate field `placeholder`");
  EXPECT_EQ(outcome<FormInput>(Dialect::Text, R"({"type":"text","label":"a","label":"b"})"),
            "duplicate field `label`");
}

TEST(FormInput, LayoutElementsAndDefaults) {
  auto accordion = read<FormInput>(Dialect::Text, R"({"type":"accordion","name":"n","label":"L"})");
  ASSERT_TRUE(accordion);
  EXPECT_EQ(text_of(*accordion), R"({"type":"accordion","label":"L","inputs":null,"hidden":null})");
  auto banner = read<FormInput>(
      Dialect::Value, R"({"type":"banner","color":"warning","inputs":[{"type":"text","name":"a"},
      {"type":"h_stack","inputs":[{"type":"text","name":"b"}]}]})");
  ASSERT_TRUE(banner);
  const auto& b = std::get<BannerInput>(*banner).value;
  EXPECT_EQ(b.color, Color::Warning);
  ASSERT_EQ(b.inputs->size(), 2u);
  EXPECT_EQ(std::get<TextInput>((*b.inputs)[0]).value.base.name, "a");
  EXPECT_EQ(text_of(read<FormInput>(Dialect::Text, R"({"type":"select"})").value()),
            R"({"type":"select","name":"","hidden":null,"optional":null,"label":null,)"
            R"("hideLabel":null,"defaultValue":null,"disabled":null,"description":null,)"
            R"("options":[]})");
  auto editor = read<FormInput>(Dialect::Content, R"({"type":"editor","language":"objective_c"})");
  EXPECT_EQ(std::get<EditorInput>(editor.value()).value.language,
            EditorLanguage::ObjectiveC);
  const GenericCompletionOption option{"a", std::nullopt, std::nullopt, std::nullopt, 2};
  EXPECT_EQ(text_of(option), R"({"label":"a","detail":null,"info":null,"type":null,"boost":2})");
}

TEST(FormInput, DebugFormsShowTheBaseFirst) {
  FormInputText text;
  text.base.name = "n";
  text.placeholder = "p";
  EXPECT_EQ(codec::to_debug(FormInput{TextInput{text}}),
            R"(Text(FormInputText { base: FormInputBase { name: "n", hidden: None, optional: None, )"
            R"(label: None, hide_label: None, default_value: None, disabled: None, )"
            R"(description: None }, placeholder: Some("p"), password: None, multi_line: None, )"
            R"(completion_options: None }))");
  GenericCompletionOption option;
  option.type = CompletionOptionType::Variable;
  EXPECT_NE(codec::to_debug(option).find("type_: Some(Variable)"), std::string::npos);
}

TEST(TemplateFunction, ArgumentsThatDoNotReadFailWithTheUntaggedText) {
  for (std::string_view arg : {R"({"name":"x"})", R"({"type":"nope"})", R"({"type":"text","name":1})"}) {
    const std::string text = R"({"name":"f","args":[)" + std::string(arg) + "]}";
    for (Dialect d : kAll) {
      EXPECT_EQ(outcome<TemplateFunction>(d, text),
                "data did not match any variant of untagged enum TemplateFunctionArg")
          << arg;
    }
  }
  auto function = read<TemplateFunction>(Dialect::Text, R"({"args":[{"type":"checkbox"}]})");
  ASSERT_TRUE(function);
  EXPECT_EQ(text_of(*function),
            R"({"name":"","previewType":null,"description":null,"aliases":null,"args":[)"
            R"({"type":"checkbox","name":"","hidden":null,"optional":null,"label":null,)"
            R"("hideLabel":null,"defaultValue":null,"disabled":null,"description":null}],)"
            R"("previewArgs":null})");
  EXPECT_EQ(codec::to_debug(function->args[0]).substr(0, 29), "FormInput(Checkbox(FormInputC");
  auto call = deserialize_internal_event_payload_from_json(
      R"({"type":"call_template_function_request","name":"uuid"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<payload::CallTemplateFunctionRequest>(*call).value.args.purpose,
            RenderPurpose::Preview);
  EXPECT_EQ(outcome<CallTemplateFunctionArgs>(Dialect::Text, R"({"purpose":"print"})"),
            "unknown variant `print`, expected `send` or `preview`");
}

TEST(SharedTypes, PrimitivesIconsAndColors) {
  for (Dialect d : kAll) {
    auto values = read<ValuesMap>(d, R"({"s":"5","n":5,"b":true,"z":null,"big":9007199254740993})");
    ASSERT_TRUE(values);
    EXPECT_EQ(values->at("s"), primitive("5"));
    EXPECT_EQ(values->at("n"), primitive(5.0));
    EXPECT_EQ(values->at("b"), primitive(true));
    EXPECT_EQ(values->at("z"), null_primitive());
    EXPECT_EQ(values->at("big"), primitive(9007199254740992.0));
    EXPECT_EQ(outcome<ValuesMap>(d, R"({"a":[1]})"),
              "data did not match any variant of untagged enum JsonPrimitive");
    EXPECT_EQ(outcome<ValuesMap>(d, R"([["a",1]])"), "invalid type: sequence, expected a map");
    EXPECT_EQ(read<Icon>(d, R"("rocket")").value(), Icon{std::string("rocket")});
    EXPECT_EQ(read<Icon>(d, R"("check_circle")").value(), Icon{IconName::CheckCircle});
    EXPECT_EQ(outcome<Icon>(d, "3"), "data did not match any variant of untagged enum Icon");
    EXPECT_EQ(read<Color>(d, R"({"danger":null})").value(), Color::Danger);
  }
  EXPECT_EQ(text_of(ValuesMap{{"n", primitive(5.0)}, {"x", primitive(std::nan(""))}}),
            R"({"n":5.0,"x":null})");
  EXPECT_EQ(deserialize_values_map_from_value(Json::parse(R"({"a":"b"})")).value().at("a"),
            primitive("b"));
  EXPECT_EQ(serialize_values_map_to_value({{"a", primitive(false)}}), Json::parse(R"({"a":false})"));
  EXPECT_EQ(outcome<Color>(Dialect::Text, R"("pink")"),
            "unknown variant `pink`, expected one of `primary`, `secondary`, `info`, `success`, "
            "`notice`, `warning`, `danger`");
  ShowToastRequest toast;
  toast.message = "hi";
  toast.icon = Icon{std::string("rocket")};
  EXPECT_EQ(text_of(toast), R"({"message":"hi","color":null,"icon":"rocket","timeout":null})");
  EXPECT_NE(codec::to_debug(toast).find(R"(icon: Some(_Unknown("rocket")))"), std::string::npos);
  toast.icon = IconName::CheckCircle;
  EXPECT_NE(codec::to_debug(toast).find("icon: Some(CheckCircle)"), std::string::npos);
}

TEST(HostRecords, ToastsWorkspacesAndWindows) {
  EXPECT_EQ(serialize_internal_event_payload_to_json(make_payload(payload::ShowToastRequest{[] {
              ShowToastRequest t;
              t.message = "m";
              return t;
            }()})),
            R"({"type":"show_toast_request","message":"m","color":null,"icon":null,"timeout":null})");
  for (Dialect d : kAll) {
    EXPECT_EQ(outcome<WorkspaceInfo>(d, R"({"id":"a","name":"b"})"), "missing field `label`");
    EXPECT_EQ(outcome<WorkspaceInfo>(d, R"({"id":"a","name":"b","label":"c","x":1})"), "ok");
    EXPECT_EQ(outcome<WorkspaceInfo>(d, R"(["a"])"),
              "invalid length 1, expected struct WorkspaceInfo with 3 elements");
    EXPECT_EQ(read<PromptFormRequest>(d, R"({"size":{"lg":null}})").value().size,
              PromptFormSize::Lg);
  }
  const WindowSize size{std::numeric_limits<double>::infinity(), 2};
  EXPECT_EQ(text_of(size), R"({"width":null,"height":2.0})");
  EXPECT_EQ(outcome<WindowSize>(Dialect::Text, text_of(size)),
            "invalid type: null, expected f64");
}

TEST(AuthRecords, AbsentListsStayDistinctFromEmptyOnes) {
  auto empty = deserialize_internal_event_payload_from_json(
      R"({"type":"call_http_authentication_response"})");
  EXPECT_EQ(serialize_internal_event_payload_to_json(empty.value()),
            R"({"type":"call_http_authentication_response","setHeaders":null,)"
            R"("setQueryParameters":null})");
  CallHttpAuthenticationResponse lists{std::vector<HttpHeader>{}, std::nullopt};
  EXPECT_EQ(text_of(lists), R"({"setHeaders":[],"setQueryParameters":null})");
  EXPECT_EQ(read<CallHttpAuthenticationActionRequest>(Dialect::Text, "{}").value(),
            CallHttpAuthenticationActionRequest{});
  EXPECT_EQ(outcome<CallHttpAuthenticationRequest>(Dialect::Text, R"({"headers":[null]})"),
            "invalid type: null, expected struct HttpHeader");
}

TEST(ActionRecords, CallRequestsFromTheFrontEndsValues) {
  auto array = deserialize_call_http_request_action_request_from_value(
      Json::parse(R"([-1,"ref",{"httpRequest":{"url":"u"}}])"));
  ASSERT_TRUE(array) << array.error().text;
  EXPECT_EQ(array->index, -1);
  EXPECT_EQ(array->plugin_ref_id, "ref");
  EXPECT_EQ(array->args.http_request.url, "u");
  auto empty = deserialize_call_grpc_request_action_request_from_value(Json::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, CallGrpcRequestActionRequest{});
  EXPECT_EQ(deserialize_call_http_request_action_request_from_value("x").error().text,
            "invalid type: string \"x\", expected struct CallHttpRequestActionRequest");
  EXPECT_EQ(deserialize_call_folder_action_request_from_value(Json::parse(R"({"index":2147483648})"))
                .error()
                .text,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(deserialize_call_workspace_action_request_from_value(Json::parse(R"([1,"r",{},4])"))
                .error()
                .text
                .substr(0, 15),
            "invalid length ");
  EXPECT_EQ(deserialize_call_grpc_request_action_args_from_value(Json::parse(R"({"protoFiles":["a",1]})"))
                .error()
                .text,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(text_of(CallGrpcRequestActionArgs{}).substr(text_of(CallGrpcRequestActionArgs{}).size() - 16),
            R"("protoFiles":[]})");
  const GetHttpRequestActionsResponse response{{{"Copy", IconName::Copy}, {"Go", std::nullopt}}, "r"};
  EXPECT_EQ(text_of(response),
            R"({"actions":[{"label":"Copy","icon":"copy"},{"label":"Go","icon":null}],)"
            R"("pluginRefId":"r"})");
  EXPECT_EQ(codec::to_debug(response.actions[1]), R"(HttpRequestAction { label: "Go", icon: None })");
}

TEST(DataRecords, DefaultsRangesAndChunks) {
  for (Dialect d : kAll) {
    EXPECT_EQ(read<FindHttpResponsesRequest>(d, R"({"limit":-4})").value().limit, -4);
    EXPECT_EQ(outcome<ReadHttpResponseBodyChunkRequest>(d, R"({"offset":-1})"),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read<RenderHttpRequestRequest>(d, R"({"purpose":"send"})").value().purpose,
              RenderPurpose::Send);
    EXPECT_EQ(read<RenderHttpRequestRequest>(d, "{}").value().purpose, RenderPurpose::Preview);
    EXPECT_EQ(outcome<SetKeyValueRequest>(d, R"({"value":{"a":1}})"),
              "invalid type: map, expected a string");
    EXPECT_EQ(outcome<DeleteKeyValueResponse>(d, R"({"deleted":"true"})"),
              "invalid type: string \"true\", expected a boolean");
  }
  EXPECT_EQ(ReadHttpResponseBodyChunkResponse::from_bytes("hello"),
            (ReadHttpResponseBodyChunkResponse{"aGVsbG8=", 5}));
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("hi"), "aGk=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  auto render = deserialize_internal_event_payload_from_json(
      R"({"type":"template_render_request","data":{"b":1,"a":2}})");
  EXPECT_EQ(serialize_internal_event_payload_to_json(make_payload(payload::TemplateRenderResponse{
                {std::get<payload::TemplateRenderRequest>(render.value()).value.data}})),
            R"({"type":"template_render_response","data":{"a":2,"b":1}})");
}

TEST(LifecycleRecords, ImportRequestsSourcesAndResponses) {
  EXPECT_EQ(text_of(ImportRequest{"x", std::nullopt}), R"({"content":"x"})");
  EXPECT_EQ(text_of(ImportRequest{"", ImportFileSourceFile{"a.json", "e30="}}),
            R"({"content":"","source":{"type":"file","name":"a.json","base64":"e30="}})");
  for (Dialect d : kAll) {
    EXPECT_EQ(read<ImportRequest>(d, R"({"source":null})").value(), ImportRequest{});
    EXPECT_EQ(outcome<ImportFileSource>(d, R"({"name":"a"})"), "missing field `type`");
    EXPECT_EQ(outcome<ImportFileSource>(d, R"({"type":"file","name":"a"})"),
              "missing field `base64`");
    EXPECT_EQ(outcome<ImportFileSource>(d, R"({"type":"zip"})"),
              "unknown variant `zip`, expected `file` or `directory`");
    EXPECT_EQ(outcome<ImportFileSource>(d, R"(["directory"])"),
              "invalid length 0, expected struct variant ImportFileSource::Directory with 1 element");
    EXPECT_NE(outcome<ImportResponse>(d, R"({"sourceKeys":{"a":null}})").find(", expected a string"),
              std::string::npos);
    const ImportResponse response = read<ImportResponse>(d, R"({"sourceKeys":{"b":"1","a":"2"}})").value();
    EXPECT_EQ(text_of(response).substr(text_of(response).size() - 31),
              R"("sourceKeys":{"a":"2","b":"1"}})");
  }
  EXPECT_EQ(read<ImportRequest>(Dialect::Content, R"({"source":{"type":1,"path":"/p"}})")
                .value()
                .source,
            std::optional<ImportFileSource>(ImportFileSourceDirectory{"/p"}));
  EXPECT_EQ(text_of(ImportResponse{}),
            R"({"importer":"","resources":{"workspaces":[],"environments":[],"folders":[],)"
            R"("httpRequests":[],"grpcRequests":[],"websocketRequests":[]},"sourceKeys":null})");
}

TEST(LifecycleRecords, ImportFilesAndPaths) {
  auto bytes = read_import_file("x.bin", std::string("\xff\x01", 2));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->content, "");
  EXPECT_EQ(bytes->source, std::optional<ImportFileSource>(ImportFileSourceFile{"x.bin", "/wE="}));
  const std::string limit(64u * 1024 * 1024, 'a');
  EXPECT_TRUE(read_import_file("big", limit));
  EXPECT_EQ(read_import_file("big", limit + "a").error().message,
            "Import file exceeds the 64 MiB limit");

  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quib-import-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "data.json") << "{\"a\":1}";
  fs::create_symlink(dir / "data.json", dir / "link");
  auto file = import_request_from_path((dir / "link").string());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->content, "{\"a\":1}");
  EXPECT_EQ(std::get<ImportFileSourceFile>(*file->source).name, "data.json");
  auto directory = import_request_from_path((dir / "." ).string());
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->source,
            std::optional<ImportFileSource>(ImportFileSourceDirectory{fs::canonical(dir).string()}));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(import_request_from_path((dir / "pipe").string()).error().message,
            "Import source must be a file or directory");
  EXPECT_FALSE(import_request_from_path((dir / "missing").string()));
  fs::remove_all(dir);
}

TEST(ThemeRecords, AbsentColoursAndComponents) {
  auto theme = read<Theme>(Dialect::Text, R"({"id":"t","label":"T","Dark":true})");
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->dark);
  const std::string text = text_of(*theme);
  EXPECT_EQ(text.substr(0, 54), R"({"id":"t","label":"T","dark":false,"base":{"surface":n)");
  EXPECT_EQ(text.substr(text.size() - 20), R"(},"components":null})");
  auto components = read<ThemeComponents>(Dialect::Value, R"({"button":{"text":"#fff"}})");
  EXPECT_EQ(components.value().button->text, std::optional<std::string>("#fff"));
  EXPECT_EQ(outcome<ThemeComponentColors>(Dialect::Text, R"({"text":5})"),
            "invalid type: integer `5`, expected a string");
  const Json value = serialize_theme_component_colors_to_value({});
  EXPECT_EQ(value.size(), 19u);
  EXPECT_EQ(value.begin().key(), "backdrop");
}

TEST(RegistryRecords, RequiredKeysArraysAndBodies) {
  const std::string version =
      R"({"id":"i","version":"1","url":"u","name":"n","displayName":"N","checksum":"c",)"
      R"("downloads":5,"yanked":false})";
  auto read_version = deserialize_plugin_version_from_json(version + "\n");
  ASSERT_TRUE(read_version) << read_version.error().message();
  EXPECT_FALSE(read_version->description);
  EXPECT_EQ(deserialize_plugin_version_from_json(R"({"id":"i","version":"1","url":"u","name":"n",)"
                                                 R"("displayName":"N","checksum":"c"})")
                .error()
                .text,
            "missing field `yanked`");
  EXPECT_EQ(deserialize_plugin_version_from_json(
                R"(["i","1","u",null,"n","N",null,null,"c",null])")
                .error()
                .text,
            "invalid length 10, expected struct PluginVersion with 11 elements");
  EXPECT_TRUE(deserialize_plugin_version_from_json(R"(["i","1","u",null,"n","N",null,null,"c",null,true])"));
  EXPECT_EQ(deserialize_plugin_search_response_from_json("{}").error().text,
            "missing field `plugins`");
  EXPECT_EQ(deserialize_plugin_search_response_from_json(R"({"plugins":[]} {})").error().text,
            "trailing characters");
  auto updates = deserialize_plugin_updates_response_from_json(R"({"plugins":[)" + version + "]}");
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->plugins[0], (PluginNameVersion{"n", "1"}));
  EXPECT_FALSE(deserialize_plugin_search_response_from_json("{\"plugins\":[],\"x\":\"\xc3\"}"));
  EXPECT_EQ(serialize_plugin_updates_request_to_json({{"a", "1"}}),
            R"({"plugins":[{"name":"a","version":"1"}]})");
  EXPECT_TRUE(is_utf8("h\xc3\xa9"));
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));
}

TEST(FieldIdentifiers, KeysMapToTheirPositionOrTheFieldCount) {
  using codec::schema_of;
  struct Case {
    const codec::Schema& schema;
    std::string_view key;
    std::size_t position;
  };
  const Case cases[] = {
      {schema_of<OpenWindowRequest>(), "dataDirKey", 4},
      {schema_of<OpenWindowRequest>(), "datadirkey", 5},
      {schema_of<OpenWindowRequest>(), "dataDirKey ", 5},
      {schema_of<CallHttpAuthenticationRequest>(), "body", 5},
      {schema_of<TemplateFunction>(), "previewArgs", 5},
      {schema_of<GenericCompletionOption>(), "type", 3},
      {schema_of<ImportResources>(), "websocketRequests", 5},
      {schema_of<ImportResources>(), "websocketRequest", 6},
      {schema_of<Theme>(), "id", 0},
      {schema_of<Theme>(), "", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_from_str(c.schema, c.key), c.position) << c.schema.name << " " << c.key;
  }
}

}  // namespace
}  // namespace quib::plugins
