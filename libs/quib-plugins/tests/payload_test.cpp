// The payload union: every variant written, read back and named; tags, unknown variants and the
// two reading paths; debug forms and copies.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "quib/codec/codec.hpp"
#include "quib/plugins/events.hpp"

namespace quib::plugins {
namespace {

using codec::Json;

// The 96 tags in declaration order.
inline constexpr std::string_view kTags[] = {
    "boot_request", "boot_response", "reload_response", "terminate_request", "terminate_response",
    "import_request", "import_response", "filter_request", "filter_response",
    "export_http_request_request", "export_http_request_response", "send_http_request_request",
    "send_http_request_response", "list_cookie_names_request", "list_cookie_names_response",
    "get_cookie_value_request", "get_cookie_value_response", "get_http_request_actions_request",
    "get_http_request_actions_response", "call_http_request_action_request",
    "get_websocket_request_actions_request", "get_websocket_request_actions_response",
    "call_websocket_request_action_request", "get_workspace_actions_request",
    "get_workspace_actions_response", "call_workspace_action_request",
    "get_folder_actions_request", "get_folder_actions_response", "call_folder_action_request",
    "get_grpc_request_actions_request", "get_grpc_request_actions_response",
    "call_grpc_request_action_request", "get_template_function_summary_request",
    "get_template_function_summary_response", "get_template_function_config_request",
    "get_template_function_config_response", "call_template_function_request",
    "call_template_function_response", "get_http_authentication_summary_request",
    "get_http_authentication_summary_response", "get_http_authentication_config_request",
    "get_http_authentication_config_response", "call_http_authentication_request",
    "call_http_authentication_response", "call_http_authentication_action_request",
    "call_http_authentication_action_response", "copy_text_request", "copy_text_response",
    "render_http_request_request", "render_http_request_response", "render_grpc_request_request",
    "render_grpc_request_response", "template_render_request", "template_render_response",
    "get_key_value_request", "get_key_value_response", "set_key_value_request",
    "set_key_value_response", "delete_key_value_request", "delete_key_value_response",
    "open_window_request", "window_navigate_event", "window_close_event", "close_window_request",
    "open_external_url_request", "open_external_url_response", "show_toast_request",
    "show_toast_response", "prompt_text_request", "prompt_text_response", "prompt_form_request",
    "prompt_form_response", "window_info_request", "window_info_response",
    "list_open_workspaces_request", "list_open_workspaces_response",
    "get_http_request_by_id_request", "get_http_request_by_id_response",
    "find_http_responses_request", "find_http_responses_response",
    "get_http_response_body_info_request", "get_http_response_body_info_response",
    "read_http_response_body_chunk_request", "read_http_response_body_chunk_response",
    "list_http_requests_request", "list_http_requests_response", "list_folders_request",
    "list_folders_response", "upsert_model_request", "upsert_model_response",
    "delete_model_request", "delete_model_response", "get_themes_request", "get_themes_response",
    "empty_response", "error_response",
};

// Builds one default payload per alternative in declaration order, so an element's position equals
// its variant index. The tests use that to pair element i with kTags[i].
template <std::size_t... I>
std::vector<InternalEventPayload> defaults_of(std::index_sequence<I...>) {
  return {make_payload(std::variant_alternative_t<I, InternalEventPayloadVariant>{})...};
}
// Every variant with its default body; the record payloads hold a workspace, since a default
// record of any kind names no kind.
std::vector<InternalEventPayload> every_default() {
  // The sequence runs to kPayloadVariantCount, so a new variant joins the list by itself. kTags
  // must then gain its tag at the same place, or the size check in the round-trip test fails.
  auto payloads = defaults_of(std::make_index_sequence<kPayloadVariantCount>{});
  models::Workspace workspace;
  workspace.id = "wk_1";
  // The numbers are positions in kTags: 88 and 89 are upsert_model_request and
  // upsert_model_response, and 91 is delete_model_response. Position 90, delete_model_request,
  // keeps its default because it names a model kind and an id and holds no record. A variant
  // inserted before these shifts the numbers.
  payloads[88] = make_payload(payload::UpsertModelRequest{{workspace}});
  payloads[89] = make_payload(payload::UpsertModelResponse{{workspace}});
  payloads[91] = make_payload(payload::DeleteModelResponse{{workspace}});
  return payloads;
}

// Gives the bare text without the line and column that message() can add, so that results of the
// text path and of the value path can be compared with one expected string.
std::string error_of(const Read<InternalEventPayload>& read) {
  return read ? "ok" : read.error().text;
}

TEST(Payload, EveryVariantWritesItsTagFirstReadsBackAndIsNamedByIt) {
  const auto payloads = every_default();
  ASSERT_EQ(payloads.size(), std::size(kTags));
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const InternalEventPayload& p = payloads[i];
    SCOPED_TRACE(kTags[i]);
    EXPECT_EQ(type_name(p), kTags[i]);
    EXPECT_EQ(internal_event_payload_variant_from_tag(kTags[i]).value(), i);
    const std::string text = serialize_internal_event_payload_to_json(p);
    // The opening stops after the tag's closing quote, since either a comma or a brace follows,
    // depending on whether the body writes members.
    const std::string opening = "{\"type\":\"" + std::string(kTags[i]) + "\"";
    EXPECT_EQ(text.substr(0, opening.size()), opening);
    auto from_text = deserialize_internal_event_payload_from_json(text);
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(*from_text, p);
    auto from_value = deserialize_internal_event_payload_from_value(Json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, p);
    // Comparing the value form with the parsed text keeps the two writers in step. The comparison
    // ignores key order, which differs between them.
    const Json value = internal_event_payload_to_json_value(p);
    EXPECT_EQ(value, Json::parse(text));
    EXPECT_EQ(value["type"], kTags[i]);
  }
}

TEST(Payload, TagAloneGivesTheDefaultBodyExceptWhereAKeyIsRequired) {
  const auto payloads = every_default();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(kTags[i]);
    const std::string text = "{\"type\":\"" + std::string(kTags[i]) + "\"}";
    auto read = deserialize_internal_event_payload_from_json(text);
    const std::string tag(kTags[i]);
    // These four need the key model in the body, so the tag alone is an error for them, while the
    // other bodies fall back to their defaults.
    if (tag == "upsert_model_request" || tag == "upsert_model_response" ||
        tag == "delete_model_request" || tag == "delete_model_response") {
      ASSERT_FALSE(read);
      // Met in the body after the tag: the payload is the whole text, so no position.
      EXPECT_EQ(read.error().message(), "missing field `model`");
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, payloads[i]);
  }
  // With model present, the next key, id, turns out to be required as well.
  EXPECT_EQ(error_of(deserialize_internal_event_payload_from_json(
                R"({"type":"delete_model_request","model":"http_request"})")),
            "missing field `id`");
  // In the array form the first element is the tag and the rest is the body, so the reported
  // length is 0: nothing is left after the tag.
  EXPECT_EQ(error_of(deserialize_internal_event_payload_from_value(
                Json::parse(R"(["upsert_model_request"])"))),
            "invalid length 0, expected struct UpsertModelRequest with 1 element");
}

TEST(Payload, UnknownTagListsAllTagsInOrder) {
  // BootResponse is the name of the variant's type, and only the tag boot_response is accepted.
  // The message is rebuilt from kTags, so a changed order of the variants fails here too.
  std::string expected = "unknown variant `BootResponse`, expected one of ";
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + std::string(kTags[i]) + "`";
  }
  EXPECT_EQ(error_of(deserialize_internal_event_payload_from_json(R"({"type":"BootResponse"})")),
            expected);
  EXPECT_EQ(error_of(deserialize_internal_event_payload_from_value(
                Json::parse(R"({"type":"BootResponse"})"))),
            expected);
  // Tags are case-sensitive. The 55 characters reach just into the first listed tag: 48 come
  // before its backtick, then follow the backtick and six characters of boot_request.
  EXPECT_EQ(internal_event_payload_variant_from_tag("Boot_request").error().text.substr(0, 55),
            "unknown variant `Boot_request`, expected one of `boot_r");
}

TEST(Payload, RepeatedTypeFailsOnTheTextPathAndKeepsTheLastOnTheValuePath) {
  const std::string_view text = R"({"type":"boot_response","type":"empty_response"})";
  auto from_text = deserialize_internal_event_payload_from_json(text);
  ASSERT_FALSE(from_text);
  // The second key is refused as soon as it is read: 24 characters cover the brace, the first pair
  // and the comma, and the quoted key takes 6 more, which makes 30.
  EXPECT_EQ(from_text.error().message(), "duplicate field `type` at line 1 column 30");
  // The parsed value keeps the last of repeated keys, as the runtime's frames are read.
  auto from_value = deserialize_internal_event_payload_from_value(Json::parse(text));
  ASSERT_TRUE(from_value);
  EXPECT_TRUE(std::holds_alternative<payload::EmptyResponse>(*from_value));
  // Repeated body keys are left to the body's reader.
  EXPECT_EQ(error_of(deserialize_internal_event_payload_from_json(
                R"({"type":"copy_text_request","text":"a","text":"b"})")),
            "duplicate field `text`");
}

TEST(Payload, ShapesAndTagsThatDoNotRead) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An empty object and an empty array both lack a tag. Array lengths in the errors leave the tag
  // out, so the three elements after set_key_value_request count as 3 against the 2 its body
  // takes. Unknown object keys are skipped, while surplus array elements are refused.
  const Case cases[] = {
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum InternalEventPayload"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum InternalEventPayload"},
      {R"("boot_response")",
       "invalid type: string \"boot_response\", expected internally tagged enum "
       "InternalEventPayload"},
      {R"(["boot_response",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["list_folders_request",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["empty_response"])", "ok"},
      {R"({"type":"boot_response","extra":1})", "ok"},
      {R"({"type":"get_themes_request","x":[1,2]})", "ok"},
      {R"({"type":"get_key_value_request","key":null})",
       "invalid type: unit value, expected a string"},
      {R"(["set_key_value_request","k","v","x"])",
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text goes through both reading paths and has to give the same words on both.
    EXPECT_EQ(error_of(deserialize_internal_event_payload_from_json(c.text)), c.error);
    EXPECT_EQ(error_of(deserialize_internal_event_payload_from_value(Json::parse(c.text))),
              c.error);
  }
  auto located = deserialize_internal_event_payload_from_json("{}");
  EXPECT_EQ(located.error().message(), "missing field `type` at line 1 column 1");
}

TEST(Payload, BodyKeysMayStandBeforeTheTag) {
  // The text key comes before the tag that says which body it belongs to, so it has to be kept
  // until the tag has been read. A reader that insists on the tag first fails here.
  auto read = deserialize_internal_event_payload_from_json(
      R"({"text":"info","type":"copy_text_request"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<payload::CopyTextRequest>(*read).value.text, "info");
  // An array body may stop early: the key is given, and the value that is not there reads as empty
  // text.
  auto array = deserialize_internal_event_payload_from_json(R"(["set_key_value_request","k"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<payload::SetKeyValueRequest>(*array).value, (SetKeyValueRequest{"k", ""}));
}

TEST(Payload, ValueFormAndTextFormOfBodies) {
  const InternalEventPayload set = make_payload(payload::SetKeyValueRequest{{"k", "v"}});
  // The JSON value keeps its keys sorted, so type falls between key and value. The text writer
  // puts the tag first instead.
  EXPECT_EQ(internal_event_payload_to_json_value(set).dump(),
            R"({"key":"k","type":"set_key_value_request","value":"v"})");
  const InternalEventPayload import =
      make_payload(payload::ImportRequest{ImportRequest::from_content("")});
  EXPECT_EQ(serialize_internal_event_payload_to_json(import),
            R"({"type":"import_request","content":""})");
  EXPECT_EQ(internal_event_payload_to_json_value(import).dump(),
            R"({"content":"","type":"import_request"})");
  const InternalEventPayload none = make_payload(payload::GetHttpRequestByIdResponse{});
  // An absent request is written as null and its key stays, unlike the two responses below, which
  // write nothing but their tag.
  EXPECT_EQ(serialize_internal_event_payload_to_json(none),
            R"({"type":"get_http_request_by_id_response","httpRequest":null})");
  EXPECT_EQ(serialize_internal_event_payload_to_json(make_payload(payload::ShowToastResponse{})),
            R"({"type":"show_toast_response"})");
  EXPECT_EQ(serialize_internal_event_payload_to_json(make_payload(payload::CopyTextResponse{})),
            R"({"type":"copy_text_response"})");
}

TEST(Payload, DebugForms) {
  // Three kinds of empty body print differently: the EmptyPayload body is named in the brackets, a
  // variant without a body prints its name alone, and a struct of its own without members repeats
  // the name.
  EXPECT_EQ(debug_form(make_payload(payload::GetHttpRequestActionsRequest{})),
            "GetHttpRequestActionsRequest(EmptyPayload)");
  EXPECT_EQ(debug_form(make_payload(payload::TerminateRequest{})), "TerminateRequest");
  EXPECT_EQ(debug_form(make_payload(payload::ListFoldersRequest{})), "ListFoldersRequest(ListFoldersRequest)");
  EXPECT_EQ(debug_form(make_payload(payload::CopyTextRequest{{"a\"b"}})),
            R"(CopyTextRequest(CopyTextRequest { text: "a\"b" }))");
  // Object keys print sorted, a before b, although the text gives b first. Whole and fractional
  // numbers both print as Number.
  EXPECT_EQ(debug_form(make_payload(payload::TemplateRenderRequest{
                {Json::parse(R"({"b":[1,1.5,null],"a":"x"})"), RenderPurpose::Send}})),
            R"(TemplateRenderRequest(TemplateRenderRequest { data: Object {"a": String("x"), )"
            R"("b": Array [Number(1), Number(1.5), Null]}, purpose: Send }))");
}

TEST(Payload, CopiesShareNothing) {
  const InternalEventPayload source = make_payload(payload::TemplateRenderRequest{
      {Json::parse(R"({"list":[1,1.5]})"), RenderPurpose::Preview}});
  InternalEventPayload copy = source;
  EXPECT_EQ(copy, source);
  // Changes a list nested inside the copy. If the two payloads shared the tree, source would show
  // the third element as well.
  std::get<payload::TemplateRenderRequest>(copy).value.data["list"].push_back(3);
  const Json& kept = std::get<payload::TemplateRenderRequest>(source).value.data["list"];
  EXPECT_EQ(kept.size(), 2u);
  // The numbers in source keep their kinds, integer for 1 and float for 1.5, so neither parsing
  // nor copying has turned them into one type.
  EXPECT_TRUE(kept[0].is_number_integer());
  EXPECT_TRUE(kept[1].is_number_float());

  models::Workspace workspace;
  workspace.id = "wk_1";
  workspace.name = "Work";
  const InternalEventPayload upsert = make_payload(payload::UpsertModelRequest{{workspace}});
  const InternalEventPayload upsert_copy = upsert;
  EXPECT_EQ(upsert_copy, upsert);
  // Going through text and back has to recover the record's kind along with its id and name, or
  // the comparison below fails.
  auto back = deserialize_internal_event_payload_from_json(
      serialize_internal_event_payload_to_json(upsert));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, upsert);

  const InternalEventPayload empty_value = make_payload(payload::PromptTextResponse{{std::string()}});
  const InternalEventPayload empty_copy = empty_value;
  EXPECT_EQ(std::get<payload::PromptTextResponse>(empty_copy).value.value, std::string());
}

// A payload left holding nothing (its new value threw) copies, moves and assigns as nothing.
TEST(Payload, APayloadHoldingNothingCopiesAsNothing) {
  struct Throws {
    [[noreturn]] operator payload::BootRequest() const { throw std::runtime_error("no"); }
  };
  InternalEventPayload broken;
  // emplace destroys the held value before it builds the new one, so when the conversion throws
  // there is nothing to go back to and the payload is left valueless. Index 0 is BootRequest, the
  // type that Throws converts to.
  EXPECT_THROW(broken.emplace<0>(Throws{}), std::runtime_error);
  ASSERT_TRUE(broken.valueless_by_exception());
  // A valueless payload has no alternative to copy, so copying code that picks one by index has to
  // deal with this state first. The move below needs the same care.
  InternalEventPayload copy = broken;
  EXPECT_TRUE(copy.valueless_by_exception());
  InternalEventPayload moved = std::move(copy);
  EXPECT_TRUE(moved.valueless_by_exception());
  InternalEventPayload assigned = make_payload(payload::EmptyResponse{});
  assigned = broken;
  EXPECT_TRUE(assigned.valueless_by_exception());
  // There is no tag for a payload that holds nothing, so the name is a fixed word and not an entry
  // looked up by index.
  EXPECT_EQ(type_name(assigned), "unknown");
  // Puts a value back so that the move assignment has something to replace. Without it the target
  // would already hold nothing, and the check after it would prove little.
  assigned = make_payload(payload::EmptyResponse{});
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.valueless_by_exception());
  EXPECT_EQ(assigned, broken);
}

}  // namespace
}  // namespace quib::plugins
