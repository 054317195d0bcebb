/*
 * Checks the WebSocket request, connection and event records in their two outside forms: JSON and
 * table rows. Three sample builders supply filled records, and the matching text constants give
 * the JSON each must produce. The JSON tests run inputs through several reader dialects, which
 * agree on values but sometimes word errors differently. The row tests store a sample, look at the
 * raw cells or put a special value in one of them, and compare what is read back. The two forms
 * differ in strictness: a value that fails in JSON may be clamped or replaced by a default when it
 * comes from a column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/grpc.hpp"
#include "quib/models/row.hpp"
#include "quib/models/websocket.hpp"
#include "record_checks.hpp"
#include "row_checks.hpp"

namespace quib::models {
namespace {

using codec::test_support::Dialect;
using codec::test_support::kAll;
using codec::test_support::as_array;
using codec::test_support::outcome;
using codec::test_support::read;
using database::Value;

// Zero nanoseconds, so this time is written without a fraction: `2024-05-01T12:30:05`.
const DateTime kSocketCreated{2024, 5, 1, 12, 30, 5, 0};
// The last field is in nanoseconds: 250'000'000 is a quarter of a second and is written as `.250`.
// Together the two constants cover both forms of a timestamp.
const DateTime kSocketUpdated{2024, 5, 2, 8, 0, 1, 250'000'000};

// Sets each field to something other than its default, so a field lost on the way shows up as a
// difference. `model` is not assigned because a new request already holds `websocket_request`.
// Changing a value here means changing `kRequestText`, the debug text and the expected cells as
// well.
WebsocketRequest sample_ws_request() {
  WebsocketRequest r;
  r.id = "wr_1";
  r.created_at = kSocketCreated;
  r.updated_at = kSocketUpdated;
  r.workspace_id = "wk_1";
  r.folder_id = "fl_1";
  r.authentication = {{"token", "s3cret"}};
  r.authentication_type = "bearer";
  r.description = "d";
  r.headers = {{true, "Origin", "https://a.test", std::nullopt}};
  r.message = "{\"op\":\"ping\"}";
  r.name = "Feed";
  r.sort_priority = 1;
  r.url = "wss://a.test/feed";
  r.url_parameters = {{false, "q", "1", "p1"}};
  r.setting_send_cookies = {true, false};
  r.setting_store_cookies = {false, false};
  r.setting_validate_certificates = {true, true};
  r.setting_request_message_size = {true, 1024};
  return r;
}

// Unlike the request, a new connection has an empty `model`, so it is set by hand here. Two
// headers are given so that their order is tested too.
WebsocketConnection sample_ws_connection() {
  WebsocketConnection c;
  c.model = "websocket_connection";
  c.id = "wc_1";
  c.created_at = kSocketCreated;
  c.updated_at = kSocketUpdated;
  c.workspace_id = "wk_1";
  c.request_id = "wr_1";
  c.elapsed = 1500;
  c.error = "reset";
  c.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  c.state = WebsocketConnectionState::Closing;
  c.status = 101;
  c.url = "wss://a.test/feed";
  return c;
}

// `model` starts empty here as well. The message bytes 0, 104 and 255 cover a NUL, a printable
// letter and the highest byte, none of which may be cut short or treated as text.
WebsocketEvent sample_ws_event() {
  WebsocketEvent e;
  e.model = "websocket_event";
  e.id = "we_1";
  e.created_at = kSocketCreated;
  e.updated_at = kSocketUpdated;
  e.workspace_id = "wk_1";
  e.request_id = "wr_1";
  e.connection_id = "wc_1";
  e.is_server = true;
  e.message = {0, 104, 255};
  e.message_type = WebsocketEventType::Binary;
  return e;
}

// The exact text in declaration order. The whole number 1 in `sort_priority` is written as `1.0`
// because the field is floating point, and a missing header id is written as `null` rather than
// left out.
constexpr std::string_view kRequestText =
    R"({"model":"websocket_request","id":"wr_1","createdAt":"2024-05-01T12:30:05",)"
    R"("updatedAt":"2024-05-02T08:00:01.250","workspaceId":"wk_1","folderId":"fl_1",)"
    R"("authentication":{"token":"s3cret"},"authenticationType":"bearer","description":"d",)"
    R"("headers":[{"enabled":true,"name":"Origin","value":"https://a.test","id":null}],)"
    R"("message":"{\"op\":\"ping\"}","name":"Feed","sortPriority":1.0,"url":"wss://a.test/feed",)"
    R"("urlParameters":[{"enabled":false,"name":"q","value":"1","id":"p1"}],)"
    R"("settingSendCookies":{"enabled":true,"value":false},)"
    R"("settingStoreCookies":{"enabled":false,"value":false},)"
    R"("settingValidateCertificates":{"enabled":true,"value":true},)"
    R"("settingRequestMessageSize":{"enabled":true,"value":1024}})";

// These headers have just a name and a value, without the `enabled` and `id` members of the
// request's headers. The state is written in lower case.
constexpr std::string_view kConnectionText =
    R"({"model":"websocket_connection","id":"wc_1","createdAt":"2024-05-01T12:30:05",)"
    R"("updatedAt":"2024-05-02T08:00:01.250","workspaceId":"wk_1","requestId":"wr_1",)"
    R"("elapsed":1500,"error":"reset","headers":[{"name":"Upgrade","value":"websocket"},)"
    R"({"name":"Connection","value":"Upgrade"}],"state":"closing","status":101,)"
    R"("url":"wss://a.test/feed"})";

// The message is written as an array of numbers, not as a string, so bytes that are not valid text
// survive.
constexpr std::string_view kEventText =
    R"({"model":"websocket_event","id":"we_1","createdAt":"2024-05-01T12:30:05",)"
    R"("updatedAt":"2024-05-02T08:00:01.250","workspaceId":"wk_1","requestId":"wr_1",)"
    R"("connectionId":"wc_1","isServer":true,"message":[0,104,255],"messageType":"binary"})";

TEST(WebsocketJson, EmptyObjectAndArrayGiveTheDefaults) {
  // The request is the one record whose `model` has a default. Its settings start disabled but
  // with usable values: true for the three switches, and 67108864, which is 64 * 1024 * 1024, for
  // the message size.
  expect_defaults<WebsocketRequest>(
      R"({"model":"websocket_request","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","folderId":null,"authentication":{},)"
      R"("authenticationType":null,"description":"","headers":[],"message":"","name":"",)"
      R"("sortPriority":0.0,"url":"","urlParameters":[],)"
      R"("settingSendCookies":{"enabled":false,"value":true},)"
      R"("settingStoreCookies":{"enabled":false,"value":true},)"
      R"("settingValidateCertificates":{"enabled":false,"value":true},)"
      R"("settingRequestMessageSize":{"enabled":false,"value":67108864}})");
  expect_defaults<WebsocketConnection>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00","updatedAt":"1970-01-01T00:00:00",)"
      R"("workspaceId":"","requestId":"","elapsed":0,"error":null,"headers":[],)"
      R"("state":"initialized","status":0,"url":""})");
  // The default type is `text`, although `binary` comes first in the list of variants that the
  // reader's error message prints.
  expect_defaults<WebsocketEvent>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00","updatedAt":"1970-01-01T00:00:00",)"
      R"("workspaceId":"","requestId":"","connectionId":"","isServer":false,"message":[],)"
      R"("messageType":"text"})");
}

// The text writer keeps declaration order, the value writer sorts the keys; every form reads
// back, and one array element more fails.
TEST(WebsocketJson, WritersAndEveryReadFormRoundTrip) {
  // The last argument is the start of the sorted form, long enough to show that `authentication`
  // comes first there, while the declaration-order text starts with `model`.
  expect_round_trip(sample_ws_request(), kRequestText,
                    R"({"authentication":{"token":"s3cret"},"authenticationType":"bearer",)"
                    R"("createdAt":"2024-05-01T12:30:05","description":"d","folderId":"fl_1",)"
                    R"("headers":)");
  // 19 is the number of fields in the request, and so the length of its array form. Adding a field
  // changes this number; the same holds for the 12 and 10 below.
  expect_surplus_fails(sample_ws_request(), 19);
  expect_round_trip(sample_ws_connection(), kConnectionText,
                    R"({"createdAt":"2024-05-01T12:30:05","elapsed":1500,"error":"reset",)"
                    R"("headers":[{"name":"Upgrade","value":"websocket"},)");
  expect_surplus_fails(sample_ws_connection(), 12);
  expect_round_trip(sample_ws_event(), kEventText,
                    R"({"connectionId":"wc_1","createdAt":"2024-05-01T12:30:05","id":"we_1",)"
                    R"("isServer":true,"message":[0,104,255],"messageType":"binary",)");
  expect_surplus_fails(sample_ws_event(), 10);
}

// Every byte value, of one, two and three digits, in both writers, and read back.
TEST(WebsocketJson, AMessageOfEveryByteWritesEachAsItsNumber) {
  WebsocketEvent event;
  std::string expected = "[";
  for (int b = 0; b < 256; ++b) {
    // Counts down from 255 to 0, so the expected text begins `[255,254,` and ends `,1,0]`. The
    // same loop builds the bytes and the text, which keeps both in step.
    event.message.push_back(static_cast<std::uint8_t>(255 - b));
    expected += (b > 0 ? "," : "") + std::to_string(255 - b);
  }
  expected += "]";
  const std::string text = codec::to_json_text(event);
  // The comma at the end of the searched text matters: it proves that the array stops there and
  // that another member follows it, so extra bytes would be noticed.
  EXPECT_NE(text.find("\"message\":" + expected + ","), std::string::npos) << text;
  EXPECT_EQ(codec::to_json_value(event)["message"].dump(), expected);
  auto back = codec::from_json_text<WebsocketEvent>(text);
  // Stops the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->message, event.message);
}

TEST(WebsocketJson, RequestArrayPositionsDifferFromTheGrpcRequest) {
  // Position 7 is the map here and the optional text in a gRPC request; 8 the other way round.
  constexpr std::string_view kHead = R"(["m","i","2024-01-01T00:00:00","2024-01-01T00:00:00","w",null,)";
  // `kHead` holds six elements, so the map lands in position 7 and the text in position 8. The
  // array ends there, and the fields after it take their defaults.
  const std::string map_first = std::string(kHead) + R"({"k":1},"basic"])";
  const std::string text_first = std::string(kHead) + R"("basic",{"k":1}])";
  // The array form of a default gRPC request has 18 elements; the added null makes 19, one more
  // than the record can take.
  Json grpc_surplus = as_array(GrpcRequest{});
  grpc_surplus.push_back(nullptr);
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto websocket = read<WebsocketRequest>(d, map_first);
    ASSERT_TRUE(websocket) << websocket.error().text;
    EXPECT_EQ(websocket->authentication, (AuthenticationMap{{"k", 1}}));
    EXPECT_EQ(websocket->authentication_type, "basic");
    // The same text fails for the other record because its position 7 wants a string. This keeps
    // the two layouts from being swapped unnoticed.
    EXPECT_EQ(outcome<GrpcRequest>(d, map_first), "invalid type: map, expected a string");

    auto grpc = read<GrpcRequest>(d, text_first);
    ASSERT_TRUE(grpc) << grpc.error().text;
    EXPECT_EQ(grpc->authentication, (AuthenticationMap{{"k", 1}}));
    EXPECT_EQ(outcome<WebsocketRequest>(d, text_first),
              "invalid type: string \"basic\", expected a map");

    // Nineteen elements fill a WebSocket request; a gRPC request has room for eighteen.
    EXPECT_EQ(outcome<WebsocketRequest>(d, as_array(WebsocketRequest{}).dump()), "ok");
  }
  // Both dialects refuse the surplus element and count 19, but they word the rest differently, so
  // each is checked by itself instead of in the loop.
  EXPECT_EQ(outcome<GrpcRequest>(Dialect::Value, grpc_surplus.dump()),
            "invalid length 19, expected fewer elements in array");
  EXPECT_EQ(outcome<GrpcRequest>(Dialect::Content, grpc_surplus.dump()),
            "invalid length 19, expected 18 elements in sequence");
}

TEST(WebsocketJson, AbsentMembersTakeEachRecordsDefault) {
  // `message_type` is left alone here, so the two inputs that omit it must come out as text
  // frames.
  WebsocketEvent text_frame;
  text_frame.is_server = true;
  text_frame.message = {104, 105};
  // The matching input writes the type as an object with one key and a null, which reads like the
  // plain name. Its keys `IsServer` and `MessageType` differ in case from the real members, so
  // they are ignored and `is_server` stays false.
  WebsocketEvent ping;
  ping.message_type = WebsocketEventType::Ping;
  WebsocketConnection connected;
  connected.model = "websocket_connection";
  connected.id = "wc_1";
  connected.workspace_id = "wk_1";
  connected.request_id = "wr_1";
  connected.elapsed = 12;
  connected.state = WebsocketConnectionState::Connected;
  connected.status = 101;
  connected.url = "wss://a";
  // Takes the ends of what the counts may hold: a negative value and 2147483647, the highest
  // 32-bit integer. Its input mixes a header given as an array with one given as an object whose
  // missing value becomes an empty string.
  WebsocketConnection rows;
  rows.elapsed = -1;
  rows.status = 2147483647;
  rows.headers = {{"a", "b"}, {"c", ""}};
  // The two defaults of the size setting meet here. `{"enabled":true}` without a value gives 0,
  // the setting's own default, whereas a request with no such member gets 67108864. For the
  // certificate setting the missing value is true either way.
  WebsocketRequest size_only;
  size_only.setting_request_message_size = {true, 0};
  size_only.setting_validate_certificates = {true, true};
  WebsocketRequest from_http;
  // `model` is plain text that the reader does not compare with the record's type, so the foreign
  // name is kept as it was read.
  from_http.model = "http_request";
  from_http.url = "wss://a";
  // Each case reads and compares against its expectation; "ok" when equal.
  const auto same = [](auto expected) {
    // Captures the record by value because the returned lambda outlives the call that made it. The
    // type of the captured record also decides what the text is read as.
    return [expected](Dialect d, std::string_view text) -> std::string {
      auto got = read<decltype(expected)>(d, text);
      if (!got) return got.error().text;
      // On a mismatch the record that was read is returned as JSON, so the failed comparison with
      // "ok" prints what came out.
      return *got == expected ? "ok" : codec::to_json_text(*got);
    };
  };
  // Each call of `same` with another record type gives a different lambda type; `std::function`
  // lets them all sit in one array.
  const std::pair<std::function<std::string(Dialect, std::string_view)>, std::string_view> cases[] = {
      // An event without a type is a text frame, not the first variant.
      {same(text_frame), R"({"isServer":true,"message":[104,105]})"},
      {same(text_frame), R"(["","","1970-01-01T00:00:00","1970-01-01T00:00:00","","","",true,[104,105]])"},
      {same(ping), R"({"messageType":{"ping":null},"IsServer":true,"MessageType":"binary"})"},
      {same(connected), R"(["websocket_connection","wc_1","1970-01-01T00:00:00",)"
                        R"("1970-01-01T00:00:00","wk_1","wr_1",12,null,[],"connected",101,"wss://a"])"},
      {same(rows), R"({"elapsed":-1,"status":2147483647,"error":null,"headers":[["a","b"],{"name":"c"}]})"},
      // A present setting takes its own defaults; an absent one the request's.
      {same(size_only), R"({"settingRequestMessageSize":{"enabled":true},)"
                        R"("settingValidateCertificates":{"enabled":true}})"},
      // The HTTP request's own members are passed over.
      {same(from_http), R"({"model":"http_request","url":"wss://a","method":"POST","body":{},)"
                        R"("settingFollowRedirects":{"enabled":true},"bodyType":null})"},
  };
  for (const auto& [compare, text] : cases) {
    for (Dialect d : kAll) {
      SCOPED_TRACE(testing::Message() << text << " dialect " << static_cast<int>(d));
      EXPECT_EQ(compare(d, text), "ok");
    }
  }
}

TEST(WebsocketJson, MembersTakeOnlyTheirOwnKinds) {
  // A second wording is given where readers describe the same fault differently, such as `u8`
  // against `u64` for a byte out of range, or `null` against `unit value`. Variant names are
  // matched with their case, and numbers are not converted: `1.0` is no byte, and 2147483648, one
  // above the 32-bit maximum, is refused rather than clamped.
  const ReadCase cases[] = {
      {&outcome<WebsocketEvent>, R"({"message":[256]})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u64"},
      {&outcome<WebsocketEvent>, R"({"message":[0,-1]})", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u64"},
      {&outcome<WebsocketEvent>, R"({"message":[1.0]})",
       "invalid type: floating point `1.0`, expected u8",
       "invalid type: floating point `1.0`, expected u64"},
      {&outcome<WebsocketEvent>, R"({"message":"hi"})",
       "invalid type: string \"hi\", expected a sequence", ""},
      {&outcome<WebsocketEvent>, R"({"messageType":"Binary"})",
       "unknown variant `Binary`, expected one of `binary`, `close`, `error`, `frame`, `open`, "
       "`ping`, `pong`, `text`",
       ""},
      {&outcome<WebsocketEvent>, R"({"isServer":"true"})",
       "invalid type: string \"true\", expected a boolean", ""},
      {&outcome<WebsocketEvent>, R"({"isServer":null})", "invalid type: null, expected a boolean",
       "invalid type: unit value, expected a boolean"},
      {&outcome<WebsocketEvent>, R"({"connectionId":1})", "invalid type: integer `1`, expected a string", ""},
      {&outcome<WebsocketConnection>, R"({"status":null})", "invalid type: null, expected i32",
       "invalid type: unit value, expected i32"},
      {&outcome<WebsocketConnection>, R"({"elapsed":2147483648})",
       "invalid value: integer `2147483648`, expected i32", ""},
      {&outcome<WebsocketConnection>, R"({"elapsed":1.5})",
       "invalid type: floating point `1.5`, expected i32", ""},
      {&outcome<WebsocketConnection>, R"({"error":5})", "invalid type: integer `5`, expected a string", ""},
      {&outcome<WebsocketConnection>, R"({"headers":{}})", "invalid type: map, expected a sequence", ""},
      {&outcome<WebsocketConnection>, R"({"headers":["x"]})",
       "invalid type: string \"x\", expected struct HttpResponseHeader", ""},
      {&outcome<WebsocketConnection>, R"({"state":"Connected"})",
       "unknown variant `Connected`, expected one of `initialized`, `connected`, `closing`, `closed`",
       ""},
      {&outcome<WebsocketConnection>, R"({"state":{"closing":true}})",
       "invalid type: boolean `true`, expected unit", ""},
      {&outcome<WebsocketRequest>, R"({"message":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<WebsocketRequest>, R"({"settingRequestMessageSize":5})",
       "invalid type: integer `5`, expected struct InheritedIntSetting", ""},
      {&outcome<WebsocketRequest>, R"({"sortPriority":"3"})", "invalid type: string \"3\", expected f64", ""},
      {&outcome<WebsocketRequest>, R"({"urlParameters":null})", "invalid type: null, expected a sequence",
       "invalid type: unit value, expected a sequence"},
      {&outcome<WebsocketRequest>, "1", "invalid type: integer `1`, expected struct WebsocketRequest", ""},
      {&outcome<WebsocketConnection>, "true",
       "invalid type: boolean `true`, expected struct WebsocketConnection", ""},
      {&outcome<WebsocketEvent>, "\"e\"", "invalid type: string \"e\", expected struct WebsocketEvent", ""},
  };
  expect_read_cases(cases);
  // An enum member that is neither a string nor an object: the text reader meets it as a token
  // that cannot start a name.
  const std::string_view state_as_number =
      R"(["","","1970-01-01T00:00:00","1970-01-01T00:00:00","","",0,null,[],0])";
  // The state is the tenth element, so the nine before it have to be valid for the reader to get
  // that far.
  EXPECT_EQ(outcome<WebsocketConnection>(Dialect::Text, state_as_number), "expected value");
  EXPECT_EQ(outcome<WebsocketConnection>(Dialect::Value, state_as_number),
            "invalid type: integer `0`, expected string or map");
  // A null member is not the same as an absent one: leaving `messageType` out gives a text frame,
  // while null is an error in each dialect checked here.
  EXPECT_EQ(outcome<WebsocketEvent>(Dialect::Text, R"({"messageType":null})"), "expected value");
  EXPECT_EQ(outcome<WebsocketEvent>(Dialect::Value, R"({"messageType":null})"),
            "invalid type: null, expected string or map");
  EXPECT_EQ(outcome<WebsocketEvent>(Dialect::Content, R"({"messageType":null})"),
            "invalid type: unit value, expected string or map");
}

// The debug form uses the field names instead of the JSON keys, wraps optional values in `Some` or
// shows `None`, and prints variants as `Closing` or `Binary`. For authentication the key stays
// readable and the value becomes `***`.
TEST(WebsocketJson, DebugFormsAreOneLineAndMaskAuthenticationValues) {
  const std::string request = codec::to_debug(sample_ws_request());
  EXPECT_EQ(request,
            R"(WebsocketRequest { model: "websocket_request", id: "wr_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.250, )"
            R"(workspace_id: "wk_1", folder_id: Some("fl_1"), authentication: {"token": ***}, )"
            R"(authentication_type: Some("bearer"), description: "d", )"
            R"(headers: [HttpRequestHeader { enabled: true, name: "Origin", value: "https://a.test", )"
            R"(id: None }], message: "{\"op\":\"ping\"}", name: "Feed", sort_priority: 1.0, )"
            R"(url: "wss://a.test/feed", url_parameters: [HttpUrlParameter { enabled: false, )"
            R"(name: "q", value: "1", id: Some("p1") }], )"
            R"(setting_send_cookies: InheritedBoolSetting { enabled: true, value: false }, )"
            R"(setting_store_cookies: InheritedBoolSetting { enabled: false, value: false }, )"
            R"(setting_validate_certificates: InheritedBoolSetting { enabled: true, value: true }, )"
            R"(setting_request_message_size: InheritedIntSetting { enabled: true, value: 1024 } })");
  // Looks for the secret directly as well. The comparison above does not stop the test when it
  // fails, so this check still runs and names a leak as such after the format has changed.
  EXPECT_EQ(request.find("s3cret"), std::string::npos);
  EXPECT_EQ(codec::to_debug(sample_ws_connection()),
            R"(WebsocketConnection { model: "websocket_connection", id: "wc_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.250, )"
            R"(workspace_id: "wk_1", request_id: "wr_1", elapsed: 1500, error: Some("reset"), )"
            R"(headers: [HttpResponseHeader { name: "Upgrade", value: "websocket" }, )"
            R"(HttpResponseHeader { name: "Connection", value: "Upgrade" }], state: Closing, )"
            R"(status: 101, url: "wss://a.test/feed" })");
  EXPECT_EQ(codec::to_debug(sample_ws_event()),
            R"(WebsocketEvent { model: "websocket_event", id: "we_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.250, )"
            R"(workspace_id: "wk_1", request_id: "wr_1", connection_id: "wc_1", is_server: true, )"
            R"(message: [0, 104, 255], message_type: Binary })");
  // Ends with the closing brace to show that `message_type` is the last field, and that an empty
  // message is printed as `[]`.
  EXPECT_NE(codec::to_debug(WebsocketEvent{}).find("message: [], message_type: Text }"),
            std::string::npos);
}

// Each copy is changed in a member that owns storage, such as a list, a map or an optional string.
// The source is then compared with a freshly built sample, which would differ if the two shared
// that storage.
TEST(WebsocketJson, CopiesAreIndependentOfTheirSource) {
  WebsocketRequest request = sample_ws_request();
  WebsocketRequest request_copy = request;
  request_copy.headers[0].value = "x";
  request_copy.authentication.clear();
  EXPECT_EQ(request, sample_ws_request());

  WebsocketConnection connection = sample_ws_connection();
  WebsocketConnection connection_copy = connection;
  connection_copy.headers.pop_back();
  connection_copy.error.reset();
  EXPECT_EQ(connection, sample_ws_connection());

  WebsocketEvent event = sample_ws_event();
  WebsocketEvent event_copy = event;
  event_copy.message[0] = 7;
  EXPECT_EQ(event, sample_ws_event());
  // Shows that the edit really changed the copy and that equality looks at the message bytes;
  // without it, the check above could pass for the wrong reason.
  EXPECT_NE(event_copy, event);
}

// ---- the three tables ------------------------------------------------------------------------

constexpr std::string_view kRequestTag = "websocket_request";
constexpr std::string_view kConnectionTag = "websocket_connection";
constexpr std::string_view kEventTag = "websocket_event";
// kSocketUpdated as its column holds it.
constexpr char kStoredUpdated[] = "2024-05-02 08:00:01.250";

TEST(WebsocketRows, ColumnsAreTheTableColumnsInOrder) {
  using ColumnNames = std::vector<std::string>;
  // The names are compared as an ordered list, so moving a field fails here just as removing one
  // does. The order is also that of the JSON text and array forms.
  EXPECT_EQ(column_names(codec::schema_of<WebsocketRequest>()),
            (ColumnNames{"model", "id", "created_at", "updated_at", "workspace_id", "folder_id",
                   "authentication", "authentication_type", "description", "headers", "message",
                   "name", "sort_priority", "url", "url_parameters", "setting_send_cookies",
                   "setting_store_cookies", "setting_validate_certificates",
                   "setting_request_message_size"}));
  EXPECT_EQ(column_names(codec::schema_of<WebsocketConnection>()),
            (ColumnNames{"model", "id", "created_at", "updated_at", "workspace_id", "request_id",
                   "elapsed", "error", "headers", "state", "status", "url"}));
  EXPECT_EQ(column_names(codec::schema_of<WebsocketEvent>()),
            (ColumnNames{"model", "id", "created_at", "updated_at", "workspace_id", "request_id",
                   "connection_id", "is_server", "message", "message_type"}));
}

TEST(WebsocketRows, FullRecordsReadBackEqual) {
  // The second argument is the record to store, the third the raw cells to expect. A timestamp has
  // a space where the JSON form has a `T`, maps and settings are held as compact JSON text, and
  // `message` is stored as the plain string without added quotes.
  expect_stored(kRequestTag, sample_ws_request(),
                {{"updated_at", kStoredUpdated},
                 {"authentication", R"({"token":"s3cret"})"},
                 {"message", R"({"op":"ping"})"},
                 {"sort_priority", 1.0},
                 {"setting_request_message_size", R"({"enabled":true,"value":1024})"}});
  expect_stored(kConnectionTag, sample_ws_connection(),
                {{"updated_at", kStoredUpdated},
                 {"state", "closing"},  // the bare name
                 {"elapsed", std::int64_t{1500}},
                 {"headers", R"([{"name":"Upgrade","value":"websocket"},)"
                             R"({"name":"Connection","value":"Upgrade"}])"}});
  // The boolean is stored as the integer 1, and the message as raw bytes: 'h' is 104 and 0xff is
  // 255, the same three bytes as in the sample.
  expect_stored(kEventTag, sample_ws_event(),
                {{"updated_at", kStoredUpdated},
                 {"message_type", "\"binary\""},  // the JSON string, quotes included
                 {"is_server", std::int64_t{1}},
                 {"message", std::vector<std::uint8_t>{0, 'h', 0xff}}});

  WebsocketConnection open = sample_ws_connection();
  // An optional field without a value must be stored as SQL NULL, not as an empty string or the
  // text `null`.
  open.error.reset();
  Table<WebsocketConnection> table(kConnectionTag);
  table.insert(open);
  EXPECT_EQ(table.raw("error"), Value{});
  Table<WebsocketEvent> empty(kEventTag);
  // A default event has an empty message. Reading it back must give an empty byte list and not
  // fail as if the cell were NULL.
  empty.insert(WebsocketEvent{});
  EXPECT_EQ(empty.raw("message_type"), Value{"\"text\""});
  auto read = empty.read();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->message, std::vector<std::uint8_t>{});
}

TEST(WebsocketRows, RequestJsonColumnsFallBackToTheRequestDefault) {
  // Each case names a column, the cell put in it, and either the change the sample should then
  // show or, with `nullptr`, the error text to expect. A NULL in a JSON column is such an error,
  // while text that cannot be read falls back to a default.
  std::vector<ColumnCase<WebsocketRequest>> cases = {
      // Readable settings keep what they say; their own defaults fill the rest.
      {"setting_request_message_size", R"({"enabled":true})",
       [](WebsocketRequest& r) { r.setting_request_message_size = {true, 0}; }},
      {"setting_send_cookies", "[true]", [](WebsocketRequest& r) { r.setting_send_cookies = {true, true}; }},
      {"headers", Value{}, nullptr, "column headers: invalid column type Null"},
      {"message", Value{}, nullptr, "column message: invalid column type Null"},
      {"sort_priority", std::int64_t{4}, [](WebsocketRequest& r) { r.sort_priority = 4.0; }},
      {"folder_id", Value{}, [](WebsocketRequest& r) { r.folder_id.reset(); }},
  };
  // Not one JSON value, or one of another kind than the column holds.
  for (std::string_view damaged : {"", "oops", "null", "7", "[] []", "{\"value\":2147483648}"}) {
    // The sample holds `{true, 1024}`, so the fallback to `{false, 67108864}` is visible. In the
    // last damaged text the number is one above the 32-bit maximum; the whole setting is then
    // replaced, not just its value.
    cases.push_back({"setting_request_message_size", std::string(damaged),
                     [](WebsocketRequest& r) { r.setting_request_message_size = {false, 67108864}; }});
    // For the two boolean settings that same text fails because a number stands where a boolean
    // belongs.
    cases.push_back({"setting_store_cookies", std::string(damaged),
                     [](WebsocketRequest& r) { r.setting_store_cookies = {false, true}; }});
    cases.push_back({"setting_validate_certificates", std::string(damaged),
                     [](WebsocketRequest& r) { r.setting_validate_certificates = {false, true}; }});
  }
  for (std::string_view damaged : {"", "oops", "null", "7", "[] []", "{}"}) {
    // `{}` counts as damaged for a list column, and `[] []` because it holds two values instead of
    // one. The sample has one row in each list, so clearing it can be seen.
    cases.push_back({"headers", std::string(damaged), [](WebsocketRequest& r) { r.headers.clear(); }});
    cases.push_back(
        {"url_parameters", std::string(damaged), [](WebsocketRequest& r) { r.url_parameters.clear(); }});
  }
  for (std::string_view damaged : {"", "oops", "null", "7", "{} {}", "[]"}) {
    // Here the kinds are the other way round: the column holds a map, so `[]` is the wrong kind
    // and `{} {}` is one value too many.
    cases.push_back(
        {"authentication", std::string(damaged), [](WebsocketRequest& r) { r.authentication.clear(); }});
  }
  check_columns(kRequestTag, sample_ws_request(), cases);
}

TEST(WebsocketRows, ConnectionStateIsStrictAndCountsClamp) {
  // The lowest count is written as `-2147483647 - 1` because 2147483648 does not fit a 32-bit
  // `int` before the minus is applied. For `headers`, a single bad element such as the 5 in `[5]`
  // empties the whole list, while `[["a"]]` reads as a header with an empty value.
  check_columns(kConnectionTag, sample_ws_connection(), {
      {"state", "closed", [](WebsocketConnection& c) { c.state = WebsocketConnectionState::Closed; }},
      {"state", "initialized",
       [](WebsocketConnection& c) { c.state = WebsocketConnectionState::Initialized; }},
      // No fallback: a state that is not one of the four bare names fails the row.
      {"state", "Closed", nullptr, "column state: unknown variant `Closed`"},
      {"state", "\"closed\"", nullptr, "column state"},
      {"state", "", nullptr, "column state: unknown variant ``"},
      {"state", Value{}, nullptr, "column state: invalid column type Null"},
      {"state", std::int64_t{3}, nullptr, "column state: invalid column type Integer"},
      // A count beyond 32 bits reads clamped rather than failing the row.
      {"elapsed", std::int64_t{2147483648}, [](WebsocketConnection& c) { c.elapsed = 2147483647; }},
      {"elapsed", std::int64_t{-50'000'000'000}, [](WebsocketConnection& c) { c.elapsed = -2147483647 - 1; }},
      {"status", std::int64_t{9'000'000'000}, [](WebsocketConnection& c) { c.status = 2147483647; }},
      {"status", std::int64_t{-1}, [](WebsocketConnection& c) { c.status = -1; }},
      {"elapsed", "5", nullptr, "column elapsed: invalid column type Text"},
      {"status", Value{}, nullptr, "column status: invalid column type Null"},
      {"error", Value{}, [](WebsocketConnection& c) { c.error.reset(); }},
      {"headers", "[[\"a\"]]", [](WebsocketConnection& c) { c.headers = {{"a", ""}}; }},
      {"headers", "oops", [](WebsocketConnection& c) { c.headers.clear(); }},
      {"headers", "{}", [](WebsocketConnection& c) { c.headers.clear(); }},
      {"headers", "[5]", [](WebsocketConnection& c) { c.headers.clear(); }},
      {"request_id", Value{}, nullptr, "column request_id: invalid column type Null"},
  });
}

TEST(WebsocketRows, EventTypeFallsBackToTextAndMessageKeepsItsBytes) {
  // The sample's type is `Binary`, so a fallback to `Text` differs from leaving the field
  // unchanged. The fallback covers text that does not read as a known type; a NULL or an integer
  // in the column still fails the row. Blanks and line ends around the JSON string are accepted. A
  // `created_at` with a date but no time fails too.
  check_columns(kEventTag, sample_ws_event(), {
      // The column holds JSON text: a bare name does not read and gives `text`.
      {"message_type", "ping", [](WebsocketEvent& e) { e.message_type = WebsocketEventType::Text; }},
      {"message_type", "\"ping\"", [](WebsocketEvent& e) { e.message_type = WebsocketEventType::Ping; }},
      {"message_type", " \"pong\"\n", [](WebsocketEvent& e) { e.message_type = WebsocketEventType::Pong; }},
      {"message_type", "\"Ping\"", [](WebsocketEvent& e) { e.message_type = WebsocketEventType::Text; }},
      {"message_type", "", [](WebsocketEvent& e) { e.message_type = WebsocketEventType::Text; }},
      {"message_type", "7", [](WebsocketEvent& e) { e.message_type = WebsocketEventType::Text; }},
      {"message_type", Value{}, nullptr, "column message_type: invalid column type Null"},
      {"message_type", std::int64_t{5}, nullptr, "column message_type: invalid column type Integer"},
      {"message", std::vector<std::uint8_t>{'a', 0, 'b'}, [](WebsocketEvent& e) { e.message = {'a', 0, 'b'}; }},
      {"message", std::vector<std::uint8_t>{}, [](WebsocketEvent& e) { e.message.clear(); }},
      // Bytes are never JSON here, and never text.
      {"message", "[7]", nullptr, "column message: invalid column type Text"},
      {"message", Value{}, nullptr, "column message: invalid column type Null"},
      {"message", std::int64_t{0}, nullptr, "column message: invalid column type Integer"},
      {"is_server", std::int64_t{0}, [](WebsocketEvent& e) { e.is_server = false; }},
      {"is_server", "1", nullptr, "column is_server: invalid column type Text"},
      {"connection_id", 1.5, nullptr, "column connection_id: invalid column type Real"},
      {"created_at", "2024-05-01", nullptr, "column created_at"},
  });
}

}  // namespace
}  // namespace quib::models
