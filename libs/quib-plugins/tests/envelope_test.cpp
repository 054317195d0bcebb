// The event envelope: its exact text, the readers' errors with positions, the nesting limit,
// runtime frames, contexts, debug and log forms.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>

#include "quib/plugins/events.hpp"
#include "quib/plugins/log.hpp"

namespace quib::plugins {
namespace {

using codec::Json;

// Pins down how plugin events cross between JSON text and InternalEvent records. The envelope
// tests compare written text and error positions literally, so a change of key order, wording or
// column shows up here. The frame tests go through decode_runtime_frame, which turns an unreadable
// payload into an error response but drops a frame whose envelope is broken; LogCapture lets them
// see what was logged meanwhile. The remaining tests cover context ids, the debug and redacted log
// forms, and the independence of copies.
constexpr std::string_view kTerminate =
    R"({"id":"abcde","pluginRefId":"ref01","pluginName":"plug","replyId":null,)"
    R"("context":{"id":"default","label":null,"workspaceId":null},)"
    R"("payload":{"type":"terminate_request"}})";

// The record that kTerminate spells out. Its absent reply id is written as an explicit null, and
// its payload has no members beyond the type tag. Tests change their own copy, since each call
// builds a new one.
InternalEvent terminate_event() {
  return {"abcde", "ref01", "plug", std::nullopt, PluginContext::new_default(),
          make_payload(payload::TerminateRequest{})};
}

// Collects what the events logger writes while it lives.
class LogCapture {
 public:
  // The logger is shared by the whole process, so the sink is added beside those already there and
  // must be taken out again.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    events_log().sinks().push_back(sink_);
  }
  // Erases by pointer equality, so only this capture's sink goes. Left in place, it would write to
  // a destroyed stream at the next logged event.
  ~LogCapture() { std::erase(events_log().sinks(), sink_); }
  std::string text() const { return out_.str(); }

 private:
  // Must stay declared before sink_: the sink keeps a reference to this stream, so the stream has
  // to be built first and destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(Envelope, WrittenExactlyAndReadBack) {
  EXPECT_EQ(serialize_internal_event_to_json(terminate_event()), kTerminate);
  auto back = deserialize_internal_event_from_json(kTerminate);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, terminate_event());
  EXPECT_EQ(serialize_plugin_context_to_json(PluginContext::new_default()),
            R"({"id":"default","label":null,"workspaceId":null})");
}

TEST(Envelope, OtherKeyOrdersExtraKeysAndTheArrayFormReadTheSame) {
  // The payload comes first, version is a key no record knows, and replyId, label and workspaceId
  // are left out. Unknown keys are skipped and missing optional ones read as empty, so the result
  // equals the plain event.
  const std::string_view reordered =
      R"({"payload":{"type":"terminate_request"},"version":3,"context":{"id":"default"},)"
      R"("pluginName":"plug","id":"abcde","pluginRefId":"ref01"})";
  EXPECT_EQ(deserialize_internal_event_from_json(reordered).value(), terminate_event());
  // In the array form a value's place decides its member, for the envelope and for the context
  // within it. Optional members still need their null here, as the length errors in the next test
  // show.
  auto array = deserialize_internal_event_from_json(
      R"(["abcde","ref01","plug",null,["default",null,null],{"type":"boot_response"}])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_FALSE(array->reply_id);
  EXPECT_EQ(array->context.id, "default");
  EXPECT_TRUE(std::holds_alternative<payload::BootResponse>(array->payload));
  // An empty reply id is a value, not an absence: only null or a missing key gives nullopt.
  auto empty_reply = deserialize_internal_event_from_json(
      R"({"id":"a","pluginRefId":"r","pluginName":"p","replyId":"","context":{"id":"c"},)"
      R"("payload":{"type":"empty_response"}})");
  ASSERT_TRUE(empty_reply);
  EXPECT_EQ(empty_reply->reply_id, std::optional<std::string>(""));
}

TEST(Envelope, MalformedEnvelopesFailWithThePosition) {
  const std::string ctx = R"("context":{"id":"c"})";
  const std::string body = R"("payload":{"type":"boot_response"})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1. A missing field is reported at the last character before the closing
  // brace: {"pluginRefId":"r"} has 19 characters and the error is at 18. A wrong scalar is
  // reported at its own end, so the 5 at column 56 gives 56, and a duplicate at the end of the
  // repeated key.
  const Case cases[] = {
      {R"({"id":"a","pluginRefId":"r","pluginName":"p",)" + body + "}",
       "missing field `context` at line 1 column 79"},
      {R"({"id":"a","pluginRefId":"r",)" + ctx + "}", "missing field `pluginName` at line 1 column 48"},
      {R"({"pluginRefId":"r"})", "missing field `id` at line 1 column 18"},
      {R"({"id":"a","pluginRefId":"r","pluginName":"p","replyId":5,)" + ctx + "," + body + "}",
       "invalid type: integer `5`, expected a string at line 1 column 56"},
      {R"({"id":"a","replyId":"x","replyId":"x"})", "duplicate field `replyId` at line 1 column 33"},
      {R"({"id":"a","pluginRefId":"r","pluginName":"p","context":null,)" + body + "}",
       "invalid type: null, expected struct PluginContext at line 1 column 59"},
      {R"({"id":"a","pluginRefId":"r","pluginName":"p","context":{"label":"x"},)" + body + "}",
       "missing field `id` at line 1 column 67"},
      {R"(["a","r","p",null,["c",null,null]])",
       "invalid length 5, expected struct InternalEvent with 6 elements at line 1 column 33"},
      {R"(["a","r","p",null,["c",null,null],{"type":"boot_response"},7])",
       "trailing characters at line 1 column 60"},
      {R"(["a","r","p",null,["c"],{"type":"boot_response"}])",
       "invalid length 1, expected struct PluginContext with 3 elements at line 1 column 22"},
      {R"({"id":"a","pluginRefId":"r","pluginName":"p",)" + ctx + "," + body + "} {}",
       "trailing characters at line 1 column 103"},
      {"\n  5", "invalid type: integer `5`, expected struct InternalEvent at line 2 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = deserialize_internal_event_from_json(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
  // The raw form reads any payload value, but not a broken envelope.
  auto raw = deserialize_internal_event_raw_payload_from_json(
      R"({"id":"a","pluginRefId":"r","pluginName":"p",)" + ctx + R"(,"payload":{"type":"nope"}})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->payload["type"], "nope");
  EXPECT_EQ(deserialize_internal_event_raw_payload_from_json("[1]").error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 2");
  // Compares text, which is the message without its position; message() adds the line and column.
  // The struct named is the raw one, since the raw reader has a record of its own.
  EXPECT_EQ(deserialize_internal_event_raw_payload_from_json(R"(["a","r","p",null,["c",null,null]])")
                .error()
                .text,
            "invalid length 5, expected struct InternalEventRawPayload with 6 elements");
}

// The outermost object is the first level: a payload whose data nests `arrays` deep.
std::string nested_event(int arrays) {
  // For 2 the data is [[]]. The context object is a sibling of the payload, so it adds nothing to
  // the depth.
  return R"({"id":"a","pluginRefId":"r","pluginName":"p","context":{"id":"c"},)"
         R"("payload":{"type":"template_render_request","data":)" +
         std::string(static_cast<std::size_t>(arrays), '[') +
         std::string(static_cast<std::size_t>(arrays), ']') + "}}";
}

// The envelope and payload take two levels, so 125 arrays reach level 127 and still read, while
// 126 reach level 128 and are refused.
TEST(Envelope, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  // Levels: the envelope, the payload, then the arrays.
  EXPECT_TRUE(deserialize_internal_event_from_json(nested_event(125)));
  // The raw reader takes any payload value, yet must keep the same limit, or the two readers would
  // disagree about which frames are readable.
  EXPECT_TRUE(deserialize_internal_event_raw_payload_from_json(nested_event(125)));
  EXPECT_EQ(deserialize_internal_event_from_json(nested_event(126)).error().text,
            "recursion limit exceeded");
  EXPECT_EQ(deserialize_internal_event_raw_payload_from_json(nested_event(126)).error().text,
            "recursion limit exceeded");
}

// The envelope here is sound, so its ids survive and the error can still be matched to the request
// that waits on reply id q. The payload's own content must not reach the log.
TEST(RuntimeFrame, PayloadThatDoesNotReadBecomesAnErrorResponse) {
  const std::string envelope =
      R"({"id":"a","pluginRefId":"r","pluginName":"plug","replyId":"q","context":{"id":"c"},)";
  for (std::string_view payload_text : {"null", R"("secret-token")", R"({"token":"secret-token"})"}) {
    SCOPED_TRACE(payload_text);
    // Made anew for each payload, so the text checked below comes from this frame alone.
    LogCapture log;
    auto event = decode_runtime_frame(envelope + R"("payload":)" + std::string(payload_text) + "}");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->id, "a");
    EXPECT_EQ(event->plugin_ref_id, "r");
    EXPECT_EQ(event->reply_id, std::optional<std::string>("q"));
    EXPECT_EQ(event->context.id, "c");
    const auto* error = std::get_if<payload::ErrorResponse>(&event->payload);
    ASSERT_NE(error, nullptr);
    // The prefix is 36 characters long with the plugin name plug and the trailing space. The rest
    // depends on the payload and is left unchecked.
    EXPECT_EQ(error->value.error.substr(0, 36), "Plugin event parse error from plug: ");
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Plugin event parse error from plug: "), std::string::npos);
    EXPECT_EQ(logged.find("secret-token"), std::string::npos) << logged;
  }
}

// What the two-step read (the envelope with its payload as a value, then the payload) makes of a
// frame; decode_runtime_frame reads the text straight into the records and must agree.
InternalEvent read_in_two_steps(std::string_view text) {
  auto raw = deserialize_internal_event_raw_payload_from_json(text);
  EXPECT_TRUE(raw) << raw.error().message();
  // Only the payload is moved out of raw; the other members stay intact and are copied into the
  // event below.
  auto payload = deserialize_internal_event_payload_from_value(std::move(raw->payload));
  EXPECT_TRUE(payload) << payload.error().message();
  return {raw->id, raw->plugin_ref_id, raw->plugin_name, raw->reply_id, raw->context, std::move(*payload)};
}

TEST(RuntimeFrame, ReadFromTheTextAsTheValueReaderReadsIt) {
  const std::string envelope =
      R"({"id":"a","pluginRefId":"r","pluginName":"p","replyId":"q","context":{"id":"c","label":null},)";
  // In the first payload the type tag follows another member, so a reader going straight through
  // the text meets data before it knows which record to fill. The numbers 3 and 1e3 for the same
  // key check that both spellings read alike on both paths.
  const std::string_view payloads[] = {
      // An importer's reply: records with JSON members, numbers written as integers, escapes,
      // members the records do not know, and the tag after other members.
      R"({"importer":"@quib/importer-quib","type":"import_response","sourceKeys":{"rq_1":"k\u00e9y"},)"
      R"("resources":{"workspaces":[{"model":"workspace","id":"wk_1","name":"W","unknown":[1,{"a":null}]}],)"
      R"("environments":[],"folders":[{"model":"folder","id":"fl_1","workspaceId":"wk_1","name":"F",)"
      R"("sortPriority":3}],"httpRequests":[{"model":"http_request","id":"rq_1","workspaceId":"wk_1",)"
      R"("folderId":"fl_1","name":"R \"1\"\n","method":"POST","url":"https://x/\ud83d\ude00",)"
      R"("sortPriority":1e3,"body":{"text":"{}","nested":{"deep":[true,false,-0.5]}},)"
      R"("authentication":{},"headers":[{"enabled":true,"name":"A","value":"b"}]}],)"
      R"("grpcRequests":[],"websocketRequests":[]}})",
      R"({"type":"import_response","importer":"x","resources":{},"sourceKeys":null})",
      R"({"type":"get_key_value_request","key":"x"})",
      R"({"type":"empty_response"})",
  };
  for (std::string_view payload_text : payloads) {
    SCOPED_TRACE(payload_text);
    const std::string frame = envelope + R"("payload":)" + std::string(payload_text) + "}";
    auto event = decode_runtime_frame(frame);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, read_in_two_steps(frame));
    // Rules out agreement by failure: a payload that fell back to an error response would not have
    // been read at all.
    EXPECT_NE(type_name(event->payload), "error_response");
  }
}

TEST(RuntimeFrame, RepeatedKeysKeepTheLastValueAndBrokenFramesAreDropped) {
  // Inside the payload the later key wins, so y replaces x. The envelope is stricter: a repeated
  // replyId there is an error, as the malformed cases show.
  auto event = decode_runtime_frame(
      R"({"id":"a","pluginRefId":"r","pluginName":"p","context":{"id":"c"},)"
      R"("payload":{"type":"get_key_value_request","key":"x","key":"y"}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<payload::GetKeyValueRequest>(event->payload).value.key, "y");

  LogCapture log;
  // Without pluginRefId there is no complete envelope to carry an error response, so nothing is
  // returned and the log is the only trace.
  EXPECT_FALSE(decode_runtime_frame(R"({"id":"a","password":"hunter2"})"));
  EXPECT_FALSE(decode_runtime_frame("not json hunter2"));
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Failed to decode plugin event missing field `pluginRefId`"),
            std::string::npos)
      << logged;
  // Keys are kept so the frame can be recognised, but every string value is masked, the harmless
  // id included. Text that is not JSON cannot be masked by value, so only its size is logged: 16
  // bytes for the second frame.
  EXPECT_NE(logged.find(R"({"id":"***","password":"***"})"), std::string::npos) << logged;
  EXPECT_NE(logged.find("<16 bytes, not JSON>"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
}

TEST(Context, FreshIdsAndTheDefault) {
  const PluginContext a = PluginContext::create("main_1", std::nullopt);
  const PluginContext b = PluginContext::create(std::nullopt, "wk_1");
  // Five characters of prefix and ten that differ from one context to the next. The default
  // context is the exception, with the fixed id default.
  EXPECT_EQ(a.id.size(), 15u);
  EXPECT_EQ(a.id.substr(0, 5), "pctx_");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.label, std::optional<std::string>("main_1"));
  EXPECT_EQ(b.workspace_id, std::optional<std::string>("wk_1"));
  EXPECT_EQ(PluginContext::new_default(), (PluginContext{"default", std::nullopt, std::nullopt}));
}

TEST(Envelope, DebugAndLogForms) {
  EXPECT_EQ(debug_form(PluginContext{"c1", std::nullopt, std::nullopt}),
            R"(PluginContext { id: "c1", label: None, workspace_id: None })");
  InternalEvent event = terminate_event();
  event.reply_id = "r9";
  EXPECT_EQ(debug_form(event),
            R"(InternalEvent { id: "abcde", plugin_ref_id: "ref01", plugin_name: "plug", )"
            R"(reply_id: Some("r9"), context: PluginContext { id: "default", label: None, )"
            R"(workspace_id: None }, payload: TerminateRequest })");
  // The log form names only the payload's type and leaves out the context and plugin_ref_id,
  // unlike the debug form above, so what a user typed at a prompt stays out of the log.
  event.payload = make_payload(payload::PromptTextResponse{{"my password"}});
  EXPECT_EQ(log_form(event),
            R"(InternalEvent { id: "abcde", plugin_name: "plug", reply_id: Some("r9"), )"
            R"(payload: prompt_text_response })");
  // Numbers, booleans and null pass through unmasked, and so do keys; only strings are replaced,
  // at any depth.
  EXPECT_EQ(redacted_json(Json::parse(R"({"a":[1,"x",true,null],"b":{"c":"d"}})")),
            R"({"a":[1,"***",true,null],"b":{"c":"***"}})");
  // Masking comes before cutting: the masked text starts with ["***, which is the five characters
  // allowed, and the dots are added after them. Cutting first would leave part of aaaa readable.
  EXPECT_EQ(redacted_json(Json::parse(R"(["aaaa","bbbb"])"), 5), R"(["***...)");
}

TEST(Envelope, CopiesAreIndependent) {
  const InternalEvent source = terminate_event();
  InternalEvent copy = source;
  // Changes a member nested in the context, then looks at the source both directly and through its
  // written text, so state shared between the two would show.
  copy.context.label = "w";
  EXPECT_FALSE(source.context.label);
  EXPECT_EQ(serialize_internal_event_to_json(source), kTerminate);
}

}  // namespace
}  // namespace quib::plugins
