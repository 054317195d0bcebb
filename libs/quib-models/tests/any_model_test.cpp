/*
 * Pins the text forms of AnyModel, the variant over all record kinds, and of ModelPayload, which
 * wraps one such record with its update source and its change. A record's `model` member selects
 * the variant, so most tests start from JSON text, check which alternative came out and compare
 * the rewritten text or the exact error. Others look at the debug form, at copies and at the
 * display name, which also feeds the source of an inherited setting. The cases share no state, so
 * each can run alone and in any order.
 */
#include <gtest/gtest.h>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/any_model.hpp"

namespace quib::models {
namespace {

using codec::from_json_text;
using codec::from_json_value;
using codec::to_json_text;

TEST(AnyModel, EveryKindReadsByItsTagAndRoundTrips) {
  const auto kinds = record_kinds();
  // An alternative added to the variant without an entry in `record_kinds()` stops the test here,
  // before the loop compares positions.
  ASSERT_EQ(kinds.size(), std::variant_size_v<AnyModel>);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string tag(kinds[i]->model);
    SCOPED_TRACE(tag);
    // Only the tag and an id are given, so reading also proves that every other member of each
    // kind has a default.
    const std::string text = R"({"model":")" + tag + R"(","id":"x_1"})";
    auto model = from_json_text<AnyModel>(text);
    ASSERT_TRUE(model) << model.error().message();
    // Position in `record_kinds()` and variant index must agree: entry 3 of the list has to read
    // as alternative 3.
    EXPECT_EQ(model->index(), i);
    EXPECT_EQ(model_tag(*model), tag);
    // The record's own form, model first, and back to the same variant.
    const std::string written = to_json_text(*model);
    // The closing quotation mark belongs to the expected prefix. Without it, a record tagged
    // `http_response_event` would also pass for `http_response`.
    EXPECT_TRUE(written.starts_with(R"({"model":")" + tag + "\""));
    // This way back goes through the value tree, which sorts members by name, so the tag no longer
    // comes first and has to be found among the others.
    auto again = from_json_value<AnyModel>(*from_json_text<Json>(written));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *model);
    auto via_content = codec::test_support::read<AnyModel>(codec::test_support::Dialect::Content, written);
    ASSERT_TRUE(via_content) << via_content.error().message();
    EXPECT_EQ(*via_content, *model);
  }
}

TEST(AnyModel, TagErrors) {
  // A missing tag and a document that is no object share one message, while a tag that is there
  // but matches nothing is printed back as JSON. An object as the tag is printed compact with its
  // members sorted, so `{"b":1, "a":[true]}` becomes `{"a":[true],"b":1}`. A near miss earns a
  // suggestion: `HttpRequest` gets one, `HTTP_REQUEST` does not. In the last case the tag is good
  // and the error is the record's own, passed on without a wrapper.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"{}", "Missing or invalid model"},
      {R"({"id":"x"})", "Missing or invalid model"},
      {"[]", "Missing or invalid model"},
      {R"({"model":"nope"})", "Failed to deserialize AnyModel \"nope\""},
      {R"({"model":"HTTP_REQUEST"})", "Failed to deserialize AnyModel \"HTTP_REQUEST\""},
      {R"({"model":"http_responses"})",
       "Failed to deserialize AnyModel \"http_responses\"; did you mean `http_response`?"},
      {R"({"model":"http_reqest"})", "Failed to deserialize AnyModel \"http_reqest\"; did you mean `http_request`?"},
      {R"({"model":"HttpRequest"})", "Failed to deserialize AnyModel \"HttpRequest\"; did you mean `http_request`?"},
      {R"({"model":5})", "Failed to deserialize AnyModel 5"},
      {R"({"model":null})", "Failed to deserialize AnyModel null"},
      {R"({"model":{"b":1, "a":[true]}})", R"(Failed to deserialize AnyModel {"a":[true],"b":1})"},
      {R"({"model":"folder","sortPriority":"x"})", "invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto model = from_json_value<AnyModel>(*from_json_text<Json>(c.text));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().text, c.error);
  }
}

TEST(AnyModel, TagsMatchWholeTextAndDebugFormWrapsTheRecord) {
  // One tag is a prefix of the other, so a lookup that compared only the beginning could give the
  // wrong alternative.
  auto response = from_json_text<AnyModel>(R"({"model":"http_response"})");
  auto event = from_json_text<AnyModel>(R"({"model":"http_response_event"})");
  ASSERT_TRUE(response && event);
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(*response));
  EXPECT_TRUE(std::holds_alternative<HttpResponseEvent>(*event));
  auto settings = from_json_text<AnyModel>(R"({"model":"settings","id":"default"})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(std::get<Settings>(*settings).id, "default");

  Folder folder;
  folder.name = "f";
  const std::string debug = codec::to_debug(AnyModel{folder});
  // The outer name is the variant's and the inner one the record's. That is why the text closes
  // with a brace for the record and then a parenthesis for the variant.
  EXPECT_TRUE(debug.starts_with("Folder(Folder { model: \"folder\""));
  EXPECT_TRUE(debug.ends_with("})"));
}

TEST(AnyModel, CopiesShareNothing) {
  HttpRequest request;
  request.name = "a";
  request.headers.push_back({true, "h", "v", std::nullopt});
  AnyModel original{request};
  AnyModel copy = original;
  // The edit reaches into a header inside the vector as well as a plain member, so a copy that
  // shared the vector's storage would show up in the original.
  std::get<HttpRequest>(copy).headers[0].value = "changed";
  std::get<HttpRequest>(copy).name = "b";
  EXPECT_EQ(std::get<HttpRequest>(original).headers[0].value, "v");
  EXPECT_EQ(std::get<HttpRequest>(original).name, "a");
}

TEST(AnyModel, DisplayNames) {
  HttpRequest unnamed;
  // With no name set, the URL stands in, and the template marks around a variable are dropped:
  // `${[ baseUrl ]}/users` shows as `baseUrl/users`.
  unnamed.url = "${[ baseUrl ]}/users";
  EXPECT_EQ(model_display_name(unnamed), "baseUrl/users");
  EXPECT_EQ(model_display_name(GrpcRequest{}), "gRPC Request");
  EXPECT_EQ(model_display_name(WebsocketRequest{}), "WebSocket Request");
  // An unnamed folder gives an empty text, unlike the two kinds below, which fall back to a fixed
  // one.
  EXPECT_EQ(model_display_name(Folder{}), "");
  EXPECT_EQ(model_display_name(HttpResponse{}), "No Name");
  EXPECT_EQ(model_display_name(Settings{}), "No Name");
}

TEST(AnyModel, SettingSourcesCarryModelIdAndDisplayName) {
  HttpRequest request;
  request.id = "rq_1";
  request.url = "https://a.test";
  EXPECT_EQ(setting_source(request), (SettingSource{"http_request", "rq_1", "https://a.test"}));
  Folder folder;
  folder.id = "fl_1";
  folder.name = "Inner";
  ResolvedRequestSettings settings = resolve_from_workspace(Workspace{});
  folder.setting_store_cookies = {true, false};
  // The folder's source is taken after its id and name are set, because the resolved setting
  // carries both. The resolved value must be the folder's false, with the folder and not the
  // workspace as its source.
  apply_inherited(settings, folder, setting_source(folder));
  EXPECT_EQ(settings.store_cookies, resolved_setting(false, SettingSource{"folder", "fl_1", "Inner"}));
}

TEST(ChangePayload, RoundTripsByteForByte) {
  HttpRequest request;
  request.id = "rq_1";
  request.name = "Get";
  const ModelPayload payload{request, UpdateSourceWindow{"main_0"}, ModelChangeUpsert{true}};
  const std::string text = to_json_text(payload);
  // The comma in front and the brace at the end are part of the needle: they show that the source
  // follows the model and that the change closes the object.
  EXPECT_NE(text.find(R"(,"updateSource":{"type":"window","label":"main_0"},"change":{"type":"upsert","created":true}})"),
            std::string::npos);
  auto back = from_json_text<ModelPayload>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, payload);
  EXPECT_EQ(to_json_text(*back), text);

  // Members in reverse order, the label before the tag.
  const std::string model = to_json_text(AnyModel{request});
  // With `label` and `created` ahead of their `type`, the reader cannot yet know the variant when
  // it meets them, and must still end at an equal payload.
  const std::string reversed = R"({"change":{"created":true,"type":"upsert"},"updateSource":{"label":"main_0","type":"window"},"model":)" + model + "}";
  auto reordered = from_json_text<ModelPayload>(reversed);
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(*reordered, payload);

  // The array form, and its length errors.
  const std::string array = "[" + model + R"(,{"type":"window","label":"main_0"},{"type":"upsert","created":true}])";
  // The elements stand in the order model, source, change. Cutting the closing bracket and adding
  // `,1]` makes a fourth element, which is reported as trailing characters, whereas too few
  // elements are reported with their count.
  EXPECT_EQ(*from_json_text<ModelPayload>(array), payload);
  EXPECT_EQ(from_json_text<ModelPayload>(array.substr(0, array.size() - 1) + ",1]").error().text,
            "trailing characters");
  const std::string two = "[" + model + R"(,{"type":"sync"}])";
  EXPECT_EQ(from_json_text<ModelPayload>(two).error().text,
            "invalid length 2, expected struct ModelPayload with 3 elements");
}

TEST(ChangePayload, UnionAndMemberErrors) {
  const std::string model = R"({"model":"folder"})";
  auto payload = [&](std::string_view source, std::string_view change) {
    auto read = from_json_text<ModelPayload>(R"({"model":)" + model + R"(,"updateSource":)" +
                                             std::string(source) + R"(,"change":)" +
                                             std::string(change) + "}");
    // Success and failure become one string, so a case can expect `ok` or an error text in the
    // same column.
    return read ? std::string("ok") : read.error().text;
  };
  // Object and array forms differ on surplus. `sync` ignores a stray `label`, but
  // `["background",1]` fails, and the count covers only what follows the tag: one element there,
  // none in `["upsert"]`. Tags match by exact case, so `Upsert` is unknown.
  struct Case {
    std::string_view source, change, outcome;
  } cases[] = {
      {R"({"type":"sync","label":"x"})", R"({"type":"delete","created":true})", "ok"},
      {R"(["background",1])", R"({"type":"delete"})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"window"})", R"({"type":"delete"})", "missing field `label`"},
      {R"({"type":"sync"})", R"({"type":"upsert"})", "missing field `created`"},
      {R"({"type":"sync"})", R"({"type":"upsert","created":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"sync"})", R"(["upsert"])", "invalid length 0, expected struct variant ModelChangeEvent::Upsert with 1 element"},
      {R"({"type":"sync"})", R"(["upsert",true])", "ok"},
      {R"({"type":"sync"})", R"({"type":"Upsert"})", "unknown variant `Upsert`, expected `upsert` or `delete`"},
      {R"({"type":"sync"})", R"({"type":""})", "unknown variant ``, expected `upsert` or `delete`"},
      {R"({"type":"sync"})", R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"sync"})", R"({"created":true})", "missing field `type`"},
      {R"("window")", R"({"type":"delete"})", "invalid type: string \"window\", expected internally tagged enum UpdateSource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::string(c.change));
    EXPECT_EQ(payload(c.source, c.change), c.outcome);
  }
  EXPECT_EQ(from_json_text<ModelPayload>(R"({"model":{"model":"folder"},"updateSource":{"type":"sync"}})").error().text,
            "missing field `change`");
  EXPECT_EQ(from_json_text<ModelPayload>(R"({"updateSource":{"type":"sync"}})").error().text,
            "missing field `model`");
  // The model and the source are missing as well, yet the repeated member is the error reported,
  // so repetition is noticed while members are still being read.
  EXPECT_EQ(from_json_text<ModelPayload>(R"({"change":{"type":"delete"},"change":{"type":"delete"}})").error().text,
            "duplicate field `change`");
  // The record's own tag error comes through unchanged, with nothing added about the payload
  // around it.
  EXPECT_EQ(from_json_text<ModelPayload>(R"({"model":{"id":"x"},"updateSource":{"type":"sync"},"change":{"type":"delete"}})").error().text,
            "Missing or invalid model");
}

}  // namespace
}  // namespace quib::models
