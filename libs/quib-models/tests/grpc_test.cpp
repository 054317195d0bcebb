/*
 * Pins down how the gRPC request, connection and event records pass between C++ values, JSON,
 * debug text and database rows. Sample builders feed tests that write a record, compare the exact
 * text or cells, and read it back. JSON goes through the Text, Value and Content dialects, which
 * agree on results but word some errors differently. The row tests place a raw value in one column
 * and expect either an edited record or an error. Field declaration order is a contract: array
 * positions, written text, debug text and column lists follow it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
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
using codec::test_support::outcome;
using codec::test_support::read;
using database::Value;


// Leaves `model` and `folder_id` alone, so the expected texts show the default tag `grpc_request`
// and a null folder. The other fields move away from their defaults, so a field lost on the way
// back makes the comparison fail.
GrpcRequest sample_request() {
  GrpcRequest r;
  r.id = "gr_1";
  r.created_at = kCreated;
  r.updated_at = kUpdated;
  r.workspace_id = "wk_1";
  r.authentication_type = "bearer";
  r.authentication = {{"token", "s3cret"}};
  r.description = "d";
  r.message = R"({"name":"x"})";
  r.metadata = {{true, "a", "1", std::nullopt}, {false, "b", "2", "m2"}, {true, "c", "", "m3"}};
  r.method = "SayHello";
  r.name = "Hello";
  r.service = "helloworld.Greeter";
  r.sort_priority = 2;
  r.url = "localhost:50051";
  r.setting_validate_certificates = {true, false};
  r.setting_request_message_size = {true, 1024};
  return r;
}

// Fills the struct by position, so the list depends on the field order. Neighbours of the same
// type, such as the method and the service, could change places without a compile error. The tag
// is spelled out because a default connection has an empty `model`. Trailers go in as b, a and are
// expected back as a, b.
GrpcConnection sample_connection() {
  return {"grpc_connection", "gc_1", kCreated, kUpdated, "wk_1", "gr_1", 1234, "boom\n",
          "SayHello", "helloworld.Greeter", 14, GrpcConnectionState::Closed,
          {{"b", "2"}, {"a", "1"}}, "localhost:50051"};
}

// Also filled by position. The error is unset while the status is a present 0, which must stay
// distinct from no status at all.
GrpcEvent sample_event() {
  return {"grpc_event", "ge_1", kCreated, kUpdated, "wk_1", "gr_1", "gc_1", R"({"x":1})",
          std::nullopt, GrpcEventType::ConnectionEnd, {{"k", "v"}}, 0};
}

TEST(GrpcRecords, EmptyObjectAndArrayGiveTheDefaults) {
  // The request default already carries its tag, while both settings have `enabled` false with the
  // values true and 67108864. The row tests expect the same setting values after a damaged column,
  // so a changed default has to be changed there too.
  expect_defaults<GrpcRequest>(
      R"({"model":"grpc_request","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","folderId":null,)"
      R"("authenticationType":null,"authentication":{},"description":"","message":"",)"
      R"("metadata":[],"method":null,"name":"","service":null,"sortPriority":0.0,"url":"",)"
      R"("settingValidateCertificates":{"enabled":false,"value":true},)"
      R"("settingRequestMessageSize":{"enabled":false,"value":67108864}})");
  // Unlike the request, a default connection or event has an empty `model`, so code that builds
  // one sets the tag itself. The connection's status defaults to a plain 0, the event's to null.
  expect_defaults<GrpcConnection>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","requestId":"","elapsed":0,)"
      R"("error":null,"method":"","service":"","status":0,"state":"initialized","trailers":{},)"
      R"("url":""})");
  expect_defaults<GrpcEvent>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","requestId":"","connectionId":"",)"
      R"("content":"","error":null,"eventType":"info","metadata":{},"status":null})");
}

// Text in declaration order, the value sorted; one array element more fails in each dialect's
// words.
TEST(GrpcRecords, WrittenFormsReadBackOnEveryDialect) {
  // The last string is just the opening of the key-sorted form, where `authentication` and
  // `authenticationType` come before `createdAt`. The message is itself JSON kept as a string, so
  // its quotes come out escaped instead of nesting an object.
  expect_round_trip(
      sample_request(),
      R"({"model":"grpc_request","id":"gr_1","createdAt":"2024-05-01T12:30:05",)"
      R"("updatedAt":"2024-05-02T08:00:01.120","workspaceId":"wk_1","folderId":null,)"
      R"("authenticationType":"bearer","authentication":{"token":"s3cret"},"description":"d",)"
      R"("message":"{\"name\":\"x\"}","metadata":[{"enabled":true,"name":"a","value":"1","id":null},)"
      R"({"enabled":false,"name":"b","value":"2","id":"m2"},)"
      R"({"enabled":true,"name":"c","value":"","id":"m3"}],"method":"SayHello","name":"Hello",)"
      R"("service":"helloworld.Greeter","sortPriority":2.0,"url":"localhost:50051",)"
      R"("settingValidateCertificates":{"enabled":true,"value":false},)"
      R"("settingRequestMessageSize":{"enabled":true,"value":1024}})",
      R"({"authentication":{"token":"s3cret"},"authenticationType":"bearer","createdAt":)");
  // The request has 18 fields, so one element more makes 19. Both numbers appear in the messages
  // and must grow together when a field is added.
  expect_surplus_fails(sample_request(), "invalid length 19, expected fewer elements in array",
                       "invalid length 19, expected 18 elements in sequence");
  expect_round_trip(
      sample_connection(),
      R"({"model":"grpc_connection","id":"gc_1","createdAt":"2024-05-01T12:30:05",)"
      R"("updatedAt":"2024-05-02T08:00:01.120","workspaceId":"wk_1","requestId":"gr_1",)"
      R"("elapsed":1234,"error":"boom\n","method":"SayHello","service":"helloworld.Greeter",)"
      R"("status":14,"state":"closed","trailers":{"a":"1","b":"2"},"url":"localhost:50051"})",
      R"({"createdAt":"2024-05-01T12:30:05","elapsed":1234,"error":"boom\n","id":"gc_1",)");
  expect_surplus_fails(sample_connection(), "invalid length 15, expected fewer elements in array",
                       "invalid length 15, expected 14 elements in sequence");
  expect_round_trip(
      sample_event(),
      R"({"model":"grpc_event","id":"ge_1","createdAt":"2024-05-01T12:30:05",)"
      R"("updatedAt":"2024-05-02T08:00:01.120","workspaceId":"wk_1","requestId":"gr_1",)"
      R"("connectionId":"gc_1","content":"{\"x\":1}","error":null,"eventType":"connection_end",)"
      R"("metadata":{"k":"v"},"status":0})",
      R"({"connectionId":"gc_1","content":"{\"x\":1}","createdAt":)");
  expect_surplus_fails(sample_event(), "invalid length 13, expected fewer elements in array",
                       "invalid length 13, expected 12 elements in sequence");
}

// Positions follow declaration order: in a request, 6 is the optional authentication type and 7
// the map (the reverse of the HTTP and WebSocket requests); in a connection, 10 is the status
// and 11 the state.
TEST(GrpcRecords, ArrayPositionsFollowDeclarationOrder) {
  // The array is left open after six elements, positions 0 to 5, so each text below chooses what
  // stands at position 6 and then closes the bracket. The null at 5 is the unset folder.
  constexpr std::string_view kHead = R"(["grpc_request","gr_1","2024-05-01T12:30:05",)"
                                     R"("2024-05-01T12:30:05","wk_1",null,)";
  const std::string type_then_map = std::string(kHead) + R"("bearer",{"a":1}])";
  const std::string map_first = std::string(kHead) + R"({"a":1}])";
  // Null is allowed at 6 because the authentication type is optional, so reading gets as far as 7
  // and the complaint is about the text there, where a map belongs.
  const std::string text_at_map = std::string(kHead) + R"(null,"x"])";
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto request = read<GrpcRequest>(d, type_then_map);
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(request->authentication_type, "bearer");
    EXPECT_EQ(request->authentication, (AuthenticationMap{{"a", 1}}));
    EXPECT_EQ(request->setting_request_message_size, (InheritedIntSetting{false, 67108864}));
    EXPECT_EQ(outcome<GrpcRequest>(d, map_first), "invalid type: map, expected a string");
    EXPECT_EQ(outcome<GrpcRequest>(d, text_at_map), "invalid type: string \"x\", expected a map");
    // The same elements suit a WebSocket request the other way round.
    auto websocket = read<WebsocketRequest>(d, map_first);
    ASSERT_TRUE(websocket) << websocket.error().text;
    EXPECT_EQ(websocket->authentication, (AuthenticationMap{{"a", 1}}));
    EXPECT_EQ(outcome<WebsocketRequest>(d, type_then_map),
              "invalid type: string \"bearer\", expected a map");

    // Twelve elements, positions 0 to 11, end exactly at the state: 7 lands at 10 and `connected`
    // at 11. The trailers and the URL are missing and take their defaults.
    auto connection = read<GrpcConnection>(
        d, R"(["","","1970-01-01T00:00:00","1970-01-01T00:00:00","","",0,null,"","",7,"connected"])");
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(connection->status, 7);
    EXPECT_EQ(connection->state, GrpcConnectionState::Connected);
    // Without the 7 the array is one shorter and `connected` slides to position 10, where an
    // integer is due.
    EXPECT_EQ(outcome<GrpcConnection>(
                  d, R"(["","","1970-01-01T00:00:00","1970-01-01T00:00:00","","",0,null,"","",)"
                     R"("connected"])"),
              "invalid type: string \"connected\", expected i32");
  }
}

// Optional means that null is accepted, not that another type is: `service` takes null but refuses
// 5. A field that merely has a default, such as `message` or a connection's `status`, may be
// absent but not null. The event's `status` is optional, so null passes there.
TEST(GrpcRecords, MembersTakeOnlyTheirOwnKinds) {
  // Each row gives the reader, the input, the expected outcome and a second wording, filled in
  // where buffered content calls null a unit value. The `elapsed` rows mark the 32-bit edge:
  // 2147483647 passes, 2147483648 is out of range, and `1.0` is refused as a floating point number
  // although it is whole. Enum names match by case, so `Connected` and `Info` fail, while
  // `{"server_message":null}` passes as the single-key map form of a variant.
  const ReadCase cases[] = {
      {&outcome<GrpcRequest>, R"({"service":null,"method":null,"folderId":null})", "ok", ""},
      {&outcome<GrpcRequest>, R"({"service":5})", "invalid type: integer `5`, expected a string", ""},
      {&outcome<GrpcRequest>, R"({"message":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<GrpcRequest>, R"({"metadata":null})", "invalid type: null, expected a sequence",
       "invalid type: unit value, expected a sequence"},
      {&outcome<GrpcRequest>, R"({"sortPriority":"3"})",
       "invalid type: string \"3\", expected f64", ""},
      {&outcome<GrpcRequest>, R"({"settingValidateCertificates":true})",
       "invalid type: boolean `true`, expected struct InheritedBoolSetting", ""},
      {&outcome<GrpcRequest>, "5", "invalid type: integer `5`, expected struct GrpcRequest", ""},
      {&outcome<GrpcConnection>, R"({"status":null})", "invalid type: null, expected i32",
       "invalid type: unit value, expected i32"},
      {&outcome<GrpcConnection>, R"({"elapsed":2147483647,"status":-2147483648})", "ok", ""},
      {&outcome<GrpcConnection>, R"({"elapsed":2147483648})",
       "invalid value: integer `2147483648`, expected i32", ""},
      {&outcome<GrpcConnection>, R"({"elapsed":1.0})",
       "invalid type: floating point `1.0`, expected i32", ""},
      {&outcome<GrpcConnection>, R"({"trailers":{"a":1}})",
       "invalid type: integer `1`, expected a string", ""},
      {&outcome<GrpcConnection>, R"({"state":"Connected"})",
       "unknown variant `Connected`, expected one of `initialized`, `connected`, `closed`", ""},
      {&outcome<GrpcEvent>, R"({"status":null,"error":null})", "ok", ""},
      {&outcome<GrpcEvent>, R"({"error":5})", "invalid type: integer `5`, expected a string", ""},
      {&outcome<GrpcEvent>, R"({"eventType":{"server_message":null}})", "ok", ""},
      {&outcome<GrpcEvent>, R"({"eventType":"Info"})",
       "unknown variant `Info`, expected one of `info`, `error`, `client_message`, "
       "`server_message`, `connection_start`, `connection_end`",
       ""},
  };
  expect_read_cases(cases);
  // An enum takes a string or a single-key map; JSON text stops at anything else unread.
  constexpr std::string_view kNullType = R"({"eventType":null})";
  // Each dialect words this failure its own way, which is one wording more than a `ReadCase` row
  // has room for, so these checks stand outside the table.
  EXPECT_EQ(outcome<GrpcEvent>(Dialect::Text, kNullType), "expected value");
  EXPECT_EQ(outcome<GrpcEvent>(Dialect::Value, kNullType),
            "invalid type: null, expected string or map");
  EXPECT_EQ(outcome<GrpcEvent>(Dialect::Content, kNullType),
            "invalid type: unit value, expected string or map");
  // Keys match exactly: an HTTP `headers` member or a capitalised key is passed over.
  auto request = read<GrpcRequest>(Dialect::Text, R"({"headers":[{"name":"a"}],"Service":"s"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, GrpcRequest{});
}

TEST(GrpcRecords, DebugFormsNameEveryFieldAndHideCredentials) {
  EXPECT_EQ(codec::to_debug(GrpcEventType::ClientMessage), "ClientMessage");
  EXPECT_EQ(codec::to_debug(GrpcConnectionState::Initialized), "Initialized");
  // The credential's key stays visible and its value becomes `***`, so the output shows which
  // entries exist without what they hold.
  EXPECT_EQ(codec::to_debug(sample_request()),
            R"(GrpcRequest { model: "grpc_request", id: "gr_1", created_at: 2024-05-01T12:30:05, )"
            R"(updated_at: 2024-05-02T08:00:01.120, workspace_id: "wk_1", folder_id: None, )"
            R"(authentication_type: Some("bearer"), authentication: {"token": ***}, )"
            R"(description: "d", message: "{\"name\":\"x\"}", metadata: [)"
            R"(HttpRequestHeader { enabled: true, name: "a", value: "1", id: None }, )"
            R"(HttpRequestHeader { enabled: false, name: "b", value: "2", id: Some("m2") }, )"
            R"(HttpRequestHeader { enabled: true, name: "c", value: "", id: Some("m3") }], )"
            R"(method: Some("SayHello"), name: "Hello", service: Some("helloworld.Greeter"), )"
            R"(sort_priority: 2.0, url: "localhost:50051", )"
            R"(setting_validate_certificates: InheritedBoolSetting { enabled: true, value: false }, )"
            R"(setting_request_message_size: InheritedIntSetting { enabled: true, value: 1024 } })");
  // Trailer values print in full, unlike authentication values. The newline in the error prints as
  // an escape, which keeps the record on one line.
  EXPECT_EQ(codec::to_debug(sample_connection()),
            R"(GrpcConnection { model: "grpc_connection", id: "gc_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.120, )"
            R"(workspace_id: "wk_1", request_id: "gr_1", elapsed: 1234, error: Some("boom\n"), )"
            R"(method: "SayHello", service: "helloworld.Greeter", status: 14, state: Closed, )"
            R"(trailers: {"a": "1", "b": "2"}, url: "localhost:50051" })");
  EXPECT_EQ(codec::to_debug(GrpcEvent{}),
            R"(GrpcEvent { model: "", id: "", created_at: 1970-01-01T00:00:00, )"
            R"(updated_at: 1970-01-01T00:00:00, workspace_id: "", request_id: "", )"
            R"(connection_id: "", content: "", error: None, event_type: Info, metadata: {}, )"
            R"(status: None })");
}

TEST(GrpcRecords, CopiesShareNothing) {
  const GrpcRequest original = sample_request();
  GrpcRequest copy = original;
  EXPECT_EQ(copy, original);
  // Changes an element inside the list as well as the list's length, so storage shared at either
  // level would show up in the original.
  copy.metadata[1].value = "changed";
  copy.metadata.pop_back();
  copy.authentication["token"] = "other";
  EXPECT_EQ(original.metadata.size(), 3u);
  EXPECT_EQ(original.metadata[1].value, "2");
  EXPECT_EQ(original.authentication.at("token"), "s3cret");

  const GrpcEvent event = sample_event();
  GrpcEvent event_copy = event;
  event_copy.metadata["k"] = "w";
  event_copy.status.reset();
  EXPECT_EQ(event.metadata.at("k"), "v");
  // An empty optional never equals a number, so this comparison also proves that the status is
  // still present, not merely that it is zero.
  EXPECT_EQ(event.status, 0);
}

// ---- rows ------------------------------------------------------------------------------------

TEST(GrpcRows, StoredColumnsAreTheTableColumnsInOrder) {
  using ColumnNames = std::vector<std::string>;
  // The order is that of the array positions: `authentication_type` at 6 comes before
  // `authentication` at 7. JSON uses camelCase keys for the same fields, so a field has two names
  // to keep in step.
  EXPECT_EQ(column_names(codec::schema_of<GrpcRequest>()),
            (ColumnNames{"model", "id", "created_at", "updated_at", "workspace_id", "folder_id",
                   "authentication_type", "authentication", "description", "message", "metadata",
                   "method", "name", "service", "sort_priority", "url",
                   "setting_validate_certificates", "setting_request_message_size"}));
  EXPECT_EQ(column_names(codec::schema_of<GrpcConnection>()),
            (ColumnNames{"model", "id", "created_at", "updated_at", "workspace_id", "request_id",
                   "elapsed", "error", "method", "service", "status", "state", "trailers", "url"}));
  EXPECT_EQ(column_names(codec::schema_of<GrpcEvent>()),
            (ColumnNames{"model", "id", "created_at", "updated_at", "workspace_id", "request_id",
                   "connection_id", "content", "error", "event_type", "metadata", "status"}));
}

TEST(GrpcRows, RecordsReadBackEqualWithEnumsBareOrQuoted) {
  expect_stored("grpc_request", sample_request(),
                {{"authentication", R"({"token":"s3cret"})"},
                 {"folder_id", Value{}},
                 {"sort_priority", 2.0},
                 {"metadata", R"([{"enabled":true,"name":"a","value":"1","id":null},)"
                              R"({"enabled":false,"name":"b","value":"2","id":"m2"},)"
                              R"({"enabled":true,"name":"c","value":"","id":"m3"}])"},
                 {"setting_request_message_size", R"({"enabled":true,"value":1024})"}});
  // The state is stored as the bare word `closed`, while the event type below keeps its JSON
  // quotes in the cell. Times use a space between date and time here, where JSON text uses a `T`.
  expect_stored("grpc_connection", sample_connection(),
                {{"state", "closed"},
                 {"elapsed", std::int64_t{1234}},
                 {"trailers", R"({"a":"1","b":"2"})"},
                 {"created_at", "2024-05-01 12:30:05"}});
  expect_stored("grpc_event", sample_event(),
                {{"event_type", "\"connection_end\""},
                 {"status", std::int64_t{0}},
                 {"error", Value{}},
                 {"metadata", R"({"k":"v"})"}});
  GrpcEvent no_status = sample_event();
  no_status.status.reset();
  expect_stored("grpc_event", no_status, {{"status", Value{}}});
}

// Text that can't be read as the column's JSON costs that one field, which goes back to its value
// in a default request; the rest of the row survives. SQL NULL is a different matter: it fails the
// row for `metadata`, while the text `null` falls back.
TEST(GrpcRows, DamagedJsonColumnsFallBackToTheRecordDefault) {
  // Each case gives a column, the raw value put there, and either the edit that turns the sample
  // into the expected record or nullptr with the error. One bad entry empties the whole list:
  // `[{"enabled":1}]` has a number where a boolean is due, so no metadata is kept.
  check_columns(
      "grpc_request", sample_request(),
      {
          {"metadata", "[{\"enabled\":1}]", [](GrpcRequest& r) { r.metadata.clear(); }},
          {"metadata", "null", [](GrpcRequest& r) { r.metadata.clear(); }},
          {"authentication", "[]", [](GrpcRequest& r) { r.authentication.clear(); }},
          {"setting_validate_certificates", "{",
           [](GrpcRequest& r) { r.setting_validate_certificates = {false, true}; }},
          {"setting_request_message_size", "oops",
           [](GrpcRequest& r) { r.setting_request_message_size = {false, 67108864}; }},
          {"metadata", Value{}, nullptr, "column metadata: invalid column type Null"},
          {"service", Value{}, [](GrpcRequest& r) { r.service.reset(); }},
          {"sort_priority", std::int64_t{3}, [](GrpcRequest& r) { r.sort_priority = 3; }},
          {"name", std::int64_t{3}, nullptr, "column name: invalid column type Integer"},
      });
  check_columns(
      "grpc_connection", sample_connection(),
      {
          {"trailers", R"({"a":1})", [](GrpcConnection& c) { c.trailers.clear(); }},
          {"trailers", "", [](GrpcConnection& c) { c.trailers.clear(); }},
      });
  // Good content with something behind it is damage too: `{"a":"b"} x` gives an empty map, not the
  // entry that could be read. `"Error"` has its quotes, but the capital letter matches no variant,
  // so it becomes `info`.
  check_columns(
      "grpc_event", sample_event(),
      {
          // Quoted JSON is the stored form; the bare name is damage and falls back to `info`.
          {"event_type", "\"client_message\"",
           [](GrpcEvent& e) { e.event_type = GrpcEventType::ClientMessage; }},
          {"event_type", "connection_end", [](GrpcEvent& e) { e.event_type = GrpcEventType::Info; }},
          {"event_type", "\"Error\"", [](GrpcEvent& e) { e.event_type = GrpcEventType::Info; }},
          {"event_type", "", [](GrpcEvent& e) { e.event_type = GrpcEventType::Info; }},
          {"event_type", Value{}, nullptr, "column event_type: invalid column type Null"},
          {"metadata", "{\"a\":\"b\"} x", [](GrpcEvent& e) { e.metadata.clear(); }},
      });
}

TEST(GrpcRows, StateHasNoFallbackAndFailsOnlyItsOwnRow) {
  // The rules are the reverse of those for `event_type`: the bare word is the good form and added
  // quotes make it unreadable. Unknown or empty text is an error, so a damaged cell is not
  // mistaken for a connection that is `initialized`.
  check_columns(
      "grpc_connection", sample_connection(),
      {
          {"state", "connected",
           [](GrpcConnection& c) { c.state = GrpcConnectionState::Connected; }},
          {"state", "initialized",
           [](GrpcConnection& c) { c.state = GrpcConnectionState::Initialized; }},
          {"state", "Closed", nullptr, "column state: unknown variant `Closed`"},
          {"state", "\"closed\"", nullptr, "column state"},
          {"state", "closed\"", nullptr, "column state"},
          {"state", "", nullptr, "column state: unknown variant ``"},
          {"state", "closing", nullptr, "column state: unknown variant `closing`"},
          {"state", Value{}, nullptr, "column state: invalid column type Null"},
          {"state", std::int64_t{2}, nullptr, "column state: invalid column type Integer"},
      });

  // Among several rows only the damaged one fails; its neighbours still read.
  Table<GrpcConnection> table("grpc_connection");
  for (std::string_view id : {"gc_1", "gc_2", "gc_3"}) {
    GrpcConnection c = sample_connection();
    c.id = id;
    table.insert(c);
  }
  // The bad state has to be written to the cell directly, since the enum has no value for `open`.
  table.set_where("gc_2", "state", "open");
  const auto rows = table.read_all();
  // Stops the test here if a row was dropped, because the indexing below needs three. The checks
  // also rely on rows coming back in the order they were inserted.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]);
  ASSERT_FALSE(rows[1]);
  EXPECT_EQ(rows[1].error().kind(), ModelErrorKind::SqlError);
  EXPECT_TRUE(rows[2]);
}

TEST(GrpcRows, CountsBeyondThirtyTwoBitsReadClamped) {
  // Integers outside 32 bits move to the nearest limit, unlike in JSON, where 2147483648 is an
  // error. The cell `1 << 40` is 1099511627776, whose low 32 bits are all zero, so plain
  // truncation would give 0 instead of the expected 2147483647. Text such as `12` and the real 1.5
  // are refused, not converted.
  check_columns(
      "grpc_connection", sample_connection(),
      {
          {"elapsed", std::int64_t{3'000'000'000}, [](GrpcConnection& c) { c.elapsed = INT32_MAX; }},
          {"elapsed", std::int64_t{-3'000'000'000}, [](GrpcConnection& c) { c.elapsed = INT32_MIN; }},
          {"status", std::int64_t{1} << 40, [](GrpcConnection& c) { c.status = INT32_MAX; }},
          {"elapsed", "12", nullptr, "column elapsed: invalid column type Text"},
          {"elapsed", 1.5, nullptr, "column elapsed: invalid column type Real"},
          {"status", Value{}, nullptr, "column status: invalid column type Null"},
      });
  // The optional status clamps the same way and also takes NULL as unset, which the connection's
  // status refuses. Text is still refused, even when it spells a number.
  check_columns(
      "grpc_event", sample_event(),
      {
          {"status", std::int64_t{1} << 40, [](GrpcEvent& e) { e.status = INT32_MAX; }},
          {"status", Value{}, [](GrpcEvent& e) { e.status.reset(); }},
          {"status", "0", nullptr, "column status: invalid column type Text"},
      });
}

}  // namespace
}  // namespace quib::models
