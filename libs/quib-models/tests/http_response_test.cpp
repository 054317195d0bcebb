/*
 * Checks how the HTTP response record, its event entries and the GraphQL introspection record are
 * written to and read from JSON, printed for debugging, copied and stored as rows. Sample builders
 * and a list with one entry per kind supply known values, and the tests spell out the exact text
 * those values must give, so changing a sample changes expectations in several tests. JSON reading
 * tests pass one text through the text, value and content dialects, which may report the same
 * mistake in different words. Column tests start from a sample, put another value in one column
 * and expect either an adjusted record or an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/graphql_introspection.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/row.hpp"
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

// An entry's array form: the tag, then the variant's fields in order.
Json as_array(const HttpResponseEventData& event) {
  // The schema is looked up for the alternative the entry holds, so the address handed to
  // write_value points at the same type the field list describes. HttpResponseEventChunkSent{512}
  // becomes ["chunk_sent",512]. The tag has to be pushed first because the reader takes position 0
  // as the kind and counts the fields from there.
  return std::visit(
      []<class A>(const A& variant) {
        Json array = Json::array({std::string(A::tag_name)});
        for (const auto& f : codec::schema_of<A>().fields) array.push_back(f.write_value(&variant));
        return array;
      },
      event);
}

// tag_name belongs to the type, not to the object (as_array reads it as A::tag_name), so the
// result does not depend on how long the entry lives.
std::string_view tag_of(const HttpResponseEventData& event) {
  return std::visit([](const auto& variant) { return variant.tag_name; }, event);
}


// The error member is left unset, so one optional stays empty while the others are filled; the
// debug test expects it as None. The three lengths and three times all differ, so two swapped
// members would show up in the expected texts.
HttpResponse sample_response() {
  HttpResponse r;
  r.model = "http_response";
  r.id = "rs_1";
  r.created_at = kCreated;
  r.updated_at = kUpdated;
  r.workspace_id = "wk_1";
  r.request_id = "rq_1";
  r.body_path = "/responses/rs_1";
  r.content_length = 12;
  r.content_length_compressed = 10;
  r.elapsed = 120;
  r.elapsed_headers = 80;
  r.elapsed_dns = 5;
  r.headers = {{"Content-Type", "text/plain"}};
  r.remote_addr = "10.0.0.1:443";
  r.request_content_length = 3;
  // A header with an empty value must survive as a header of its own, which the debug test checks
  // by printing both entries.
  r.request_headers = {{"Accept", "*/*"}, {"X-Empty", ""}};
  r.status = 200;
  r.status_reason = "OK";
  r.state = HttpResponseState::Closed;
  r.url = "https://example.test/a";
  r.version = "HTTP/1.1";
  return r;
}

// Initialised by position, so the order must follow the struct's declaration. The setting has a
// source model and a source name but no source id; that gap in the middle proves that leaving out
// one member does not shift or drop the one after it, as the stored text of the event column
// shows.
HttpResponseEvent sample_response_event() {
  return {"http_response_event", "re_1", kCreated, kUpdated, "wk_1", "rs_1",
          HttpResponseEventSetting{"send_cookies", "true", "workspace", std::nullopt, "API"}};
}

// The content is itself JSON text but travels as a plain string: in the record's JSON its quotes
// come out escaped, and in the row it is stored character for character.
GraphQlIntrospection sample_introspection() {
  return {"graphql_introspection", "gi_1", kCreated, kUpdated, "wk_1", "rq_1",
          R"({"data":{"__schema":{}}})"};
}

// One entry of every kind, in the union's order.
const std::vector<HttpResponseEventData>& all_variants() {
  // Built once and handed out by reference, so tests can index it freely. Positions matter: index
  // 2 is taken as the redirect and index 3 as the entry with a password, and the debug test keeps
  // a parallel list of expected strings. The received chunk carries the largest 64-bit unsigned
  // count, which a signed or floating point step on the way would damage.
  static const std::vector<HttpResponseEventData> events = {
      HttpResponseEventSetting{"timeout", "1.5s", "folder", "fl_1", "Folder \"A\""},
      HttpResponseEventInfo{"line\nbreak"},
      HttpResponseEventRedirect{"https://b.test/", 303, "drop_body", true, {"authorization", "cookie"}},
      HttpResponseEventSendUrl{"POST", "https", "me", "hunter2", "example.test", 8443, "/a b", "q=1",
                               "top"},
      HttpResponseEventReceiveUrl{"HTTP/2.0", "200 OK"},
      HttpResponseEventHeaderUp{"accept", "*/*"},
      HttpResponseEventHeaderDown{"content-type", "text/plain"},
      HttpResponseEventChunkSent{512},
      HttpResponseEventChunkReceived{std::numeric_limits<std::uint64_t>::max()},
      HttpResponseEventDnsResolved{"example.test", {"10.0.0.1", "::1"}, 12, false},
  };
  return events;
}

// ---- JSON forms ------------------------------------------------------------------------------

TEST(HttpResponseJson, EmptyObjectAndArrayGiveTheDefaults) {
  // Here an unset optional is written as null and an empty list as [], unlike the sources of a
  // setting entry, which are left out when absent. Times default to the epoch and the state to
  // `initialized`.
  expect_defaults<HttpResponse>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","requestId":"","bodyPath":null,)"
      R"("contentLength":null,"contentLengthCompressed":null,"elapsed":0,"elapsedHeaders":0,)"
      R"("elapsedDns":0,"error":null,"headers":[],"remoteAddr":null,)"
      R"("requestContentLength":null,"requestHeaders":[],"status":0,"statusReason":null,)"
      R"("state":"initialized","url":"","version":null})");
  expect_defaults<HttpResponseEvent>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","responseId":"",)"
      R"("event":{"type":"info","message":""}})");
  expect_defaults<GraphQlIntrospection>(
      R"({"model":"","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","requestId":"","content":null})");
  expect_defaults<HttpResponseHeader>(R"({"name":"","value":""})");
  // The default entry is an info with an empty message, although `setting` comes first in the list
  // of kinds. The row reader gives the same value when the event column holds text it cannot read.
  EXPECT_EQ(HttpResponseEventData{}, HttpResponseEventData{HttpResponseEventInfo{""}});
}

// The header value contains quotation marks, so the round trip also covers escaping on the way out
// and unescaping on the way back.
TEST(HttpResponseJson, RecordsRoundTripThroughTextSortedAndArrayForms) {
  expect_reads_back(sample_response());
  expect_reads_back(sample_response_event());
  expect_reads_back(sample_introspection());
  expect_reads_back(HttpResponseHeader{"Server", "quib \"1\""});
}

// Compares two writers on one record. Writing the struct directly keeps the order of its members,
// so `model` leads; parsing that text into a generic value and writing it again sorts the keys, so
// `bodyPath` leads the response and `createdAt` the event. Just the start of each text is
// compared, which is enough to tell the two orders apart.
TEST(HttpResponseJson, TextWriterKeepsDeclarationOrderValueWriterSortsKeys) {
  struct Case {
    std::string text;
    std::string_view text_start;
    std::string_view sorted_start;
  } cases[] = {
      {codec::to_json_text(sample_response()), R"({"model":"http_response","id":"rs_1",)",
       R"({"bodyPath":"/responses/rs_1","contentLength":12,"contentLengthCompressed":10,)"},
      {codec::to_json_text(sample_response_event()), R"({"model":"http_response_event","id":"re_1",)",
       R"({"createdAt":"2024-05-01T12:30:05","event":{"name":"send_cookies",)"},
      {codec::to_json_text(sample_introspection()), R"({"model":"graphql_introspection",)",
       R"({"content":"{\"data\":{\"__schema\":{}}}","createdAt":)"},
  };
  for (const auto& c : cases) {
    auto value = codec::from_json_text<Json>(c.text);
    ASSERT_TRUE(value);
    EXPECT_TRUE(c.text.starts_with(c.text_start)) << c.text;
    const std::string sorted = codec::to_json_text(*value);
    EXPECT_TRUE(sorted.starts_with(c.sorted_start)) << sorted;
  }
  // The entry union: the tag first in text, wherever its key sorts in a value.
  const HttpResponseEventData redirect = all_variants()[2];
  // Entry members keep snake_case names such as `dropped_body`, while the records around them use
  // camelCase such as `createdAt`.
  EXPECT_EQ(codec::to_json_text(redirect),
            R"({"type":"redirect","url":"https://b.test/","status":303,"behavior":"drop_body",)"
            R"("dropped_body":true,"dropped_headers":["authorization","cookie"]})");
  // Once sorted, the tag is an ordinary key: it falls between `status` and `url` here, and after
  // `bytes` in the chunk entry below. Readers therefore cannot count on meeting the tag first.
  EXPECT_EQ(codec::to_json_text(codec::to_json_value(redirect)),
            R"({"behavior":"drop_body","dropped_body":true,"dropped_headers":["authorization",)"
            R"("cookie"],"status":303,"type":"redirect","url":"https://b.test/"})");
  const HttpResponseEventData chunk = HttpResponseEventChunkSent{512};
  EXPECT_EQ(codec::to_json_text(chunk), R"({"type":"chunk_sent","bytes":512})");
  EXPECT_EQ(codec::to_json_text(codec::to_json_value(chunk)), R"({"bytes":512,"type":"chunk_sent"})");
}

TEST(HttpResponseJson, EveryEntryKindRoundTripsInEachForm) {
  // Guards the list itself: if an entry were dropped from all_variants, the loop below would still
  // pass while covering fewer kinds.
  ASSERT_EQ(all_variants().size(), 10u);
  for (const auto& event : all_variants()) {
    const std::string text = codec::to_json_text(event);
    SCOPED_TRACE(text);
    // The raw literal ends inside the opening quote of the tag, so the expected start for a sent
    // chunk is {"type":"chunk_sent" with the closing quote added last. That quote matters, as a
    // longer tag with the same beginning would otherwise match too.
    EXPECT_TRUE(text.starts_with(R"({"type":")" + std::string(tag_of(event)) + "\""));
    const std::string sorted = codec::to_json_text(codec::to_json_value(event));
    const std::string array = as_array(event).dump();
    for (Dialect d : kAll) {
      // Three spellings of the same entry are read by each dialect in kAll: tag first, keys
      // sorted, and array. The views point into the three strings above, which live until the end
      // of this pass of the outer loop.
      for (std::string_view form :
           {std::string_view(text), std::string_view(sorted), std::string_view(array)}) {
        SCOPED_TRACE(testing::Message() << form << " dialect " << static_cast<int>(d));
        auto back = read<HttpResponseEventData>(d, form);
        // Must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == event);
      }
    }
  }
}

// An empty {} in the source positions means no value, while "" is a value. The third case leaves
// out source_model yet writes source_id as an empty string, so a writer that tested for empty text
// instead of presence would fail here. Reading back must restore the same distinction.
TEST(HttpResponseJson, SettingEntryLeavesOutAbsentSources) {
  using S = HttpResponseEventSetting;
  struct Case {
    S setting;
    std::string_view text;
    std::string_view sorted;
  } cases[] = {
      {S{"n", "v", {}, {}, {}}, R"({"type":"setting","name":"n","value":"v"})",
       R"({"name":"n","type":"setting","value":"v"})"},
      {S{"n", "v", "workspace", {}, {}},
       R"({"type":"setting","name":"n","value":"v","source_model":"workspace"})",
       R"({"name":"n","source_model":"workspace","type":"setting","value":"v"})"},
      // Present but empty is still present.
      {S{"n", "v", {}, "", "W"}, R"({"type":"setting","name":"n","value":"v","source_id":"",)"
                                 R"("source_name":"W"})",
       R"({"name":"n","source_id":"","source_name":"W","type":"setting","value":"v"})"},
  };
  for (const auto& c : cases) {
    const HttpResponseEventData event = c.setting;
    EXPECT_EQ(codec::to_json_text(event), c.text);
    EXPECT_EQ(codec::to_json_text(codec::to_json_value(event)), c.sorted);
    for (Dialect d : kAll) {
      auto back = read<HttpResponseEventData>(d, c.text);
      ASSERT_TRUE(back) << c.text << ": " << back.error().text;
      EXPECT_TRUE(*back == event) << c.text;
    }
  }
  // The same rule holds inside the record, in both of its writers.
  HttpResponseEvent record;
  record.event = HttpResponseEventSetting{"n", "v", {}, {}, {}};
  EXPECT_TRUE(codec::to_json_text(record).ends_with(
      R"("event":{"type":"setting","name":"n","value":"v"}})"));
  // Three members are type, name and value. A count of six would mean the absent sources had been
  // written as nulls, which the text comparison above would not reveal for the value writer.
  EXPECT_EQ(codec::to_json_value(record)["event"].size(), 3u);
}

// Reading texts of the entry union. An empty override means the same outcome as `error`;
// "-" leaves that dialect unchecked.
struct ReadOutcomes {
  // Handed unchanged to each dialect that is checked. The texts are literals, so holding them as
  // views is fine; a string built on the spot would be gone before check_reads used it.
  std::string_view text;
  // The whole message is compared, not a part of it; `ok` stands for a read that succeeded.
  std::string_view error;
  // Needed where a generic value has lost something the text still had. Repeated keys are the
  // usual case: the text reader reports a duplicate field, while the value holds one member per
  // key and reads as `ok`.
  std::string_view value_error = {};
  // Needed mostly for null, which the content dialect calls a unit value where the other two say
  // null.
  std::string_view content_error = {};
};

// The text dialect is checked for each case; the other two can be skipped. An empty override falls
// back to the shared error, so an override cannot be used to expect an empty outcome. Failed
// expectations do not stop the loop, and the trace names the text concerned.
template <class T>
void check_reads(const std::vector<ReadOutcomes>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<T>(Dialect::Text, c.text), c.error);
    if (c.value_error != "-") {
      EXPECT_EQ(outcome<T>(Dialect::Value, c.text), c.value_error.empty() ? c.error : c.value_error);
    }
    if (c.content_error != "-") {
      EXPECT_EQ(outcome<T>(Dialect::Content, c.text),
                c.content_error.empty() ? c.error : c.content_error);
    }
  }
}

TEST(HttpResponseJson, EntryReadsRequireTheirFieldsAndKinds) {
  // The fields after the tag count from 0: method, scheme, username, password, host, port, path.
  // Scheme to port have defaults, so whether the array stops after the method or after the port,
  // the first position that cannot be filled is path at 6. The 9 counts the fields without the
  // tag.
  constexpr std::string_view kSendUrlShort =
      "invalid length 6, expected struct variant HttpResponseEventData::SendUrl with 9 elements";
  // The kind decides which fields exist, so members are held back until the tag is known; that is
  // why {"path":"/","type":"send_url"} complains about `method` and not about the order. Unknown
  // members are skipped, but names match by exact case, so `Message` counts as missing. Null is
  // accepted for an optional source and refused for a list, which takes its default just by being
  // absent. Integers must fit their type: 65536 is one too many for a u16 port, and 1.0 is no
  // integer.
  check_reads<HttpResponseEventData>({
      // Array forms: the count is the first missing required position, not the length.
      {R"(["send_url","GET"])", kSendUrlShort},
      {R"(["send_url","GET","https","u","p","h",443])", kSendUrlShort},
      {R"(["send_url","GET","https","u","p","h",443,"/"])", "ok"},
      {R"(["info"])",
       "invalid length 0, expected struct variant HttpResponseEventData::Info with 1 element"},
      {R"(["info","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["setting","n"])",
       "invalid length 1, expected struct variant HttpResponseEventData::Setting with 5 elements"},
      {R"(["setting","n","v"])", "ok"},
      {R"(["redirect","u"])",
       "invalid length 1, expected struct variant HttpResponseEventData::Redirect with 5 elements"},
      {R"(["redirect","u",301,"b"])", "ok"},
      {R"(["dns_resolved","h",[],3,true,null])", "invalid length 5, expected 4 elements in sequence"},
      // Object forms.
      {R"({"type":"send_url","method":"GET"})", "missing field `path`"},
      {R"({"path":"/","type":"send_url"})", "missing field `method`"},
      {R"({"type":"send_url","path":"/","method":"GET"})", "ok"},
      {R"({"type":"dns_resolved","hostname":"h","addresses":[],"duration":3})",
       "missing field `overridden`"},
      {R"({"type":"header_down","name":"a"})", "missing field `value`"},
      {R"({"type":"info","Message":"x"})", "missing field `message`"},
      {R"({"message":"x","extra":[1,{"a":2}],"type":"info"})", "ok"},
      {R"({"type":"setting","name":"n","value":"v","source_id":null})", "ok"},
      {R"({"type":"setting","name":"n","value":"v","source_id":5})",
       "invalid type: integer `5`, expected a string"},
      // The tag.
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"message":"x"})", "missing field `type`"},
      {R"({"type":"Info","message":""})",
       "unknown variant `Info`, expected one of `setting`, `info`, `redirect`, `send_url`, "
       "`receive_url`, `header_up`, `header_down`, `chunk_sent`, `chunk_received`, "
       "`dns_resolved`"},
      {R"({"type":1,"message":""})", "invalid type: integer `1`, expected variant identifier", "",
       "-"},
      {R"("info")",
       "invalid type: string \"info\", expected internally tagged enum HttpResponseEventData"},
      {"null", "invalid type: null, expected internally tagged enum HttpResponseEventData", "",
       "invalid type: unit value, expected internally tagged enum HttpResponseEventData"},
      {R"({"type":"info","type":"info","message":""})", "duplicate field `type`", "ok"},
      {R"({"type":"info","message":"a","message":"b"})", "duplicate field `message`", "ok"},
      // Member kinds and ranges. Entry members are read from the buffered rest in every
      // dialect, so a null member is a unit value there.
      {R"({"type":"redirect","url":"u","status":70000,"behavior":"b"})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"redirect","url":"u","status":-1,"behavior":"b"})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"redirect","url":"u","status":"301","behavior":"b"})",
       "invalid type: string \"301\", expected u16"},
      {R"({"type":"redirect","url":"u","status":301,"behavior":"b","dropped_headers":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"type":"receive_url","version":"HTTP/1.1","status":200})",
       "invalid type: integer `200`, expected a string"},
      {R"({"type":"send_url","method":"GET","path":"/","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"chunk_sent","bytes":-5})", "invalid value: integer `-5`, expected usize"},
      {R"({"type":"chunk_sent","bytes":1.0})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"type":"chunk_received","bytes":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"type":"dns_resolved","hostname":"h","addresses":[],"duration":-1,"overridden":false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"dns_resolved","hostname":"h","addresses":[1],"duration":1,"overridden":false})",
       "invalid type: integer `1`, expected a string"},
      // Values keep their members in key order, so `status` is met before `url` there.
      {R"({"type":"redirect","url":5,"status":"x"})", "invalid type: integer `5`, expected a string",
       "invalid type: string \"x\", expected u16"},
  });
}

// Covers what absent members become, in both forms: empty strings, port 0, false, an empty list or
// no value. An array may stop early once its required fields are present, so
// ["setting","n","v","folder"] fills the source model and leaves the id and name unset.
TEST(HttpResponseJson, EntryReadsGiveTheMissingFieldDefaults) {
  struct Case {
    std::string_view text;
    HttpResponseEventData expected;
  } cases[] = {
      {R"({"type":"send_url","method":"GET","path":"/"})",
       HttpResponseEventSendUrl{"GET", "", "", "", "", 0, "/", "", ""}},
      {R"(["send_url","GET","https","u","p","h",443,"/"])",
       HttpResponseEventSendUrl{"GET", "https", "u", "p", "h", 443, "/", "", ""}},
      {R"({"type":"redirect","url":"u","status":301,"behavior":"b"})",
       HttpResponseEventRedirect{"u", 301, "b", false, {}}},
      {R"(["setting","n","v","folder"])", HttpResponseEventSetting{"n", "v", "folder", {}, {}}},
      {R"({"type":"setting","name":"n","value":"v","source_name":null})",
       HttpResponseEventSetting{"n", "v", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    // The same expected entry must come from each dialect, so a default supplied by one reader and
    // missed by another shows up with its number in the trace.
    for (Dialect d : kAll) {
      SCOPED_TRACE(testing::Message() << c.text << " dialect " << static_cast<int>(d));
      auto event = read<HttpResponseEventData>(d, c.text);
      ASSERT_TRUE(event) << event.error().text;
      EXPECT_TRUE(*event == c.expected) << codec::to_json_text(*event);
    }
  }
}

TEST(HttpResponseJson, RecordMembersTakeOnlyTheirOwnKinds) {
  // JSON reading is strict about counts: 3000000000 is above the i32 maximum of 2147483647 and
  // fails, whereas the same number in the content_length column is clamped. The status accepts -1,
  // as it is a signed number with no check for real HTTP codes. An optional length takes null, but
  // the plain status and the header list do not.
  check_reads<HttpResponse>({
      {R"({"contentLength":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"contentLength":null,"status":-1})", "ok"},
      {R"({"status":null})", "invalid type: null, expected i32", "",
       "invalid type: unit value, expected i32"},
      {R"({"elapsed":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"state":"Closed"})",
       "unknown variant `Closed`, expected one of `initialized`, `connected`, `closed`"},
      {R"({"headers":null})", "invalid type: null, expected a sequence", "",
       "invalid type: unit value, expected a sequence"},
      {R"({"headers":["x"]})", "invalid type: string \"x\", expected struct HttpResponseHeader"},
      {R"({"url":"a","url":"a"})", "duplicate field `url`", "ok"},
      {R"("x")", "invalid type: string \"x\", expected struct HttpResponse"},
  });
  // An entry inside the record fails with the same messages as one read alone. A null event is an
  // error and does not fall back to the default info entry; leaving the member out is what gives
  // the default.
  check_reads<HttpResponseEvent>({
      {R"({"event":null})",
       "invalid type: null, expected internally tagged enum HttpResponseEventData", "",
       "invalid type: unit value, expected internally tagged enum HttpResponseEventData"},
      {R"({"event":{"message":"x"}})", "missing field `type`"},
      {R"({"event":"info"})",
       "invalid type: string \"info\", expected internally tagged enum HttpResponseEventData"},
  });
  check_reads<GraphQlIntrospection>({
      {R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"createdAt":null})",
       "invalid type: null, expected a formatted date and time string", "",
       "invalid type: unit value, expected a formatted date and time string"},
  });
  // One text gathers several lenient rules. Headers may mix array and object form, the unknown
  // `enabled` is skipped and the missing header value becomes empty. The state may also be written
  // as an object whose single key is the variant with a null inside.
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto response = read<HttpResponse>(
        d, R"({"headers":[["Content-Type","text/plain"],{"name":"Accept","enabled":true}],)"
           R"("Status":404,"state":{"closed":null}})");
    ASSERT_TRUE(response) << response.error().text;
    // The expected status stays at its default of 0: `Status` with a capital is an unknown member,
    // so its 404 must not reach the record.
    HttpResponse expected;
    expected.headers = {{"Content-Type", "text/plain"}, {"Accept", ""}};
    expected.state = HttpResponseState::Closed;
    expect_same(*response, expected);
    // Null and absent are both none; the empty text is content.
    auto empty = read<GraphQlIntrospection>(d, R"({"content":""})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->content, std::optional<std::string>(""));
  }
}

TEST(HttpResponseJson, OverlongArraysFailOnEachDialect) {
  // 22, 7 and 7 are the numbers of fields in the three records, matching the column lists in the
  // row tests; adding a field to a record changes its number here.
  expect_surplus_fails(sample_response(), 22);
  expect_surplus_fails(sample_response_event(), 7);
  expect_surplus_fails(sample_introspection(), 7);
  constexpr std::string_view kHeader = R"(["a","b","c"])";
  // The dialects notice a surplus element at different points. The text reader stops after two
  // fields and finds more characters where the array should close, so it knows no length; the
  // other two know the array holds 3, and the content reader also names the 2 it wanted.
  EXPECT_EQ(outcome<HttpResponseHeader>(Dialect::Text, kHeader), "trailing characters");
  EXPECT_EQ(outcome<HttpResponseHeader>(Dialect::Value, kHeader),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(outcome<HttpResponseHeader>(Dialect::Content, kHeader),
            "invalid length 3, expected 2 elements in sequence");
  for (Dialect d : kAll) {
    // Too short is not an error for a header: the missing value becomes empty, unlike the third
    // element above.
    auto header = read<HttpResponseHeader>(d, R"(["Accept"])");
    ASSERT_TRUE(header);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*header, (HttpResponseHeader{"Accept", ""}));
  }
}

// ---- debug forms and copies ------------------------------------------------------------------

TEST(HttpResponseDebug, RecordsPrintEveryFieldAndMaskThePassword) {
  HttpResponseEvent event = sample_response_event();
  // Index 3 is the entry with a password; the sample's own setting entry would leave the mask
  // untested.
  event.event = all_variants()[3];
  const std::string debug = codec::to_debug(event);
  // The entry prints directly as SendUrl, without the name of the union around it. Debug text uses
  // the snake_case member names, and a time shows its milliseconds when they are not zero, as in
  // 08:00:01.120. The mask belongs to this form alone: JSON keeps the password, or the entry could
  // not round trip.
  EXPECT_EQ(debug,
            R"(HttpResponseEvent { model: "http_response_event", id: "re_1", )"
            R"(created_at: 2024-05-01T12:30:05, updated_at: 2024-05-02T08:00:01.120, )"
            R"(workspace_id: "wk_1", response_id: "rs_1", event: SendUrl { method: "POST", )"
            R"(scheme: "https", username: "me", password: ***, host: "example.test", port: 8443, )"
            R"(path: "/a b", query: "q=1", fragment: "top" } })");
  // Catches the password appearing anywhere in the text, even if the full comparison above is one
  // day updated along with a changed format.
  EXPECT_EQ(debug.find("hunter2"), std::string::npos);

  // Optionals print as Some(...) or None, so an unset error can be told from an empty one; plain
  // members print bare.
  EXPECT_EQ(codec::to_debug(sample_response()),
            R"(HttpResponse { model: "http_response", id: "rs_1", created_at: 2024-05-01T12:30:05, )"
            R"(updated_at: 2024-05-02T08:00:01.120, workspace_id: "wk_1", request_id: "rq_1", )"
            R"(body_path: Some("/responses/rs_1"), content_length: Some(12), )"
            R"(content_length_compressed: Some(10), elapsed: 120, elapsed_headers: 80, )"
            R"(elapsed_dns: 5, error: None, )"
            R"(headers: [HttpResponseHeader { name: "Content-Type", value: "text/plain" }], )"
            R"(remote_addr: Some("10.0.0.1:443"), request_content_length: Some(3), )"
            R"(request_headers: [HttpResponseHeader { name: "Accept", value: "*/*" }, )"
            R"(HttpResponseHeader { name: "X-Empty", value: "" }], status: 200, )"
            R"(status_reason: Some("OK"), state: Closed, url: "https://example.test/a", )"
            R"(version: Some("HTTP/1.1") })");
  EXPECT_EQ(codec::to_debug(GraphQlIntrospection{}),
            R"(GraphQlIntrospection { model: "", id: "", created_at: 1970-01-01T00:00:00, )"
            R"(updated_at: 1970-01-01T00:00:00, workspace_id: "", request_id: "", content: None })");
}

TEST(HttpResponseDebug, EntryKindsPrintUnderTheirVariantNames) {
  // One string per entry, in the order of all_variants; neighbouring raw literals without a comma
  // between them join into one. In a raw literal, \n is a backslash and a letter, so the info line
  // proves that the line break is printed escaped.
  const std::string_view expected[] = {
      R"(Setting { name: "timeout", value: "1.5s", source_model: Some("folder"), )"
      R"(source_id: Some("fl_1"), source_name: Some("Folder \"A\"") })",
      R"(Info { message: "line\nbreak" })",
      R"(Redirect { url: "https://b.test/", status: 303, behavior: "drop_body", )"
      R"(dropped_body: true, dropped_headers: ["authorization", "cookie"] })",
      R"(SendUrl { method: "POST", scheme: "https", username: "me", password: ***, )"
      R"(host: "example.test", port: 8443, path: "/a b", query: "q=1", fragment: "top" })",
      R"(ReceiveUrl { version: "HTTP/2.0", status: "200 OK" })",
      R"(HeaderUp { name: "accept", value: "*/*" })",
      R"(HeaderDown { name: "content-type", value: "text/plain" })",
      R"(ChunkSent { bytes: 512 })",
      R"(ChunkReceived { bytes: 18446744073709551615 })",
      R"(DnsResolved { hostname: "example.test", addresses: ["10.0.0.1", "::1"], duration: 12, )"
      R"(overridden: false })",
  };
  // The length comes from all_variants, so a kind added there needs its string added at the same
  // index in expected.
  for (std::size_t i = 0; i < all_variants().size(); ++i) {
    EXPECT_EQ(codec::to_debug(all_variants()[i]), expected[i]);
  }
  // Debug text gives the variant's name with its capital, while JSON and the state column use the
  // lower case `connected`.
  EXPECT_EQ(codec::to_debug(HttpResponseState::Connected), "Connected");
}

TEST(HttpResponseCopy, CopiesShareNothing) {
  // Changes a string inside a list, the length of a list and an optional of the copy, then
  // compares the original with a newly built sample, so a shared buffer would be noticed in any of
  // the three.
  const HttpResponse original = sample_response();
  HttpResponse copy = original;
  copy.headers[0].value = "changed";
  copy.request_headers.pop_back();
  copy.body_path.reset();
  expect_same(original, sample_response());

  const HttpResponseEventData event = all_variants()[2];
  HttpResponseEventData event_copy = event;
  // std::get throws if the entry is of another kind, so this depends on index 2 staying the
  // redirect. That kind is used because it owns a list, which a shallow copy would share.
  std::get<HttpResponseEventRedirect>(event_copy).dropped_headers.push_back("x");
  EXPECT_TRUE(event == all_variants()[2]);
  // Shows that the change did reach the copy; without it the check above would pass even if
  // nothing had been changed.
  EXPECT_FALSE(event_copy == event);
}

TEST(HttpResponseEventCreate, NewEntryHasItsKindAFreshIdAndOneTime) {
  const HttpResponseEvent event =
      HttpResponseEvent::create("rs_1", "wk_1", HttpResponseEventInfo{"hi"});
  EXPECT_EQ(event.model, "http_response_event");
  EXPECT_TRUE(event.id.starts_with("re_")) << event.id;
  // The prefix `re_` takes 3 characters and leaves 10 for the generated part.
  EXPECT_EQ(event.id.size(), 13u);
  // Two calls with the same response and workspace must still differ in id. The empty braces stand
  // for the default entry, an empty info.
  EXPECT_NE(event.id, HttpResponseEvent::create("rs_1", "wk_1", {}).id);
  // Equality holds when one reading of the clock serves both members; two separate readings could
  // differ now and then. The next check rules out that both were simply left at the epoch.
  EXPECT_EQ(event.created_at, event.updated_at);
  EXPECT_NE(event.created_at, DateTime{});
  EXPECT_EQ(event.response_id, "rs_1");
  EXPECT_EQ(event.workspace_id, "wk_1");
  EXPECT_TRUE(event.event == HttpResponseEventData{HttpResponseEventInfo{"hi"}});
}

// ---- resolved settings -----------------------------------------------------------------------

TEST(ResolvedSettingsToEvents, SixEntriesInOrderWithTheirSources) {
  // Initialised by position, each setting as source model, source id, source name and value. Seven
  // go in and six come out, so from the fourth on an event's index is one lower than its
  // setting's: the send-cookies setting is fifth here and is events[3].
  ResolvedRequestSettings settings{
      {"workspace", "wk_1", "API", true},
      {"folder", "fl_1", "F", false},
      {"http_request", "rq_1", "Get", 1500},
      {"folder", "fl_1", "F", 1024},  // the message size is not reported
      {"workspace", std::nullopt, std::nullopt, false},
      {"workspace", "wk_1", "API", true},
      {"http_request", "rq_1", "Get", HttpVersion::Http2},
  };
  using S = HttpResponseEventSetting;
  // Values become text: booleans as true or false, the timeout from milliseconds to seconds, so
  // 1500 gives "1.5s", and the version as a short name. An absent source id or name stays absent
  // and is not turned into an empty string.
  const std::vector<HttpResponseEventData> expected = {
      S{"validate_certificates", "true", "workspace", "wk_1", "API"},
      S{"redirects", "false", "folder", "fl_1", "F"},
      S{"timeout", "1.5s", "http_request", "rq_1", "Get"},
      S{"send_cookies", "false", "workspace", std::nullopt, std::nullopt},
      S{"store_cookies", "true", "workspace", "wk_1", "API"},
      S{"http_version", "http2", "http_request", "rq_1", "Get"},
  };
  const auto events = resolved_settings_to_events(settings);
  // Has to stop the test on a mismatch, since the loop and the index checks below rely on both
  // lists having six entries.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(events[i] == expected[i]) << codec::to_json_text(events[i]);
  }
  EXPECT_EQ(codec::to_json_text(events[3]),
            R"({"type":"setting","name":"send_cookies","value":"false","source_model":"workspace"})");

  // Zero means no limit and is reported as "Infinity", not as zero seconds. The other settings
  // keep their values, so the timeout is still at index 2 and the version at index 5.
  settings.request_timeout.value = 0;
  settings.http_version.value = HttpVersion::Auto;
  const auto unlimited = resolved_settings_to_events(settings);
  EXPECT_EQ(std::get<S>(unlimited[2]).value, "Infinity");
  EXPECT_EQ(std::get<S>(unlimited[5]).value, "auto");
}

// ---- rows ------------------------------------------------------------------------------------

using Names = std::vector<std::string>;

TEST(HttpResponseRows, StoredColumnsAreTheTableColumnsInOrder) {
  // Columns use the snake_case names, not the camelCase keys of the JSON form, and keep the order
  // of the schema. A member added, renamed or moved in the schema must be matched here.
  EXPECT_EQ(column_names(codec::schema_of<HttpResponse>()),
            (Names{"model", "id", "created_at", "updated_at", "workspace_id", "request_id",
                   "body_path", "content_length", "content_length_compressed", "elapsed",
                   "elapsed_headers", "elapsed_dns", "error", "headers", "remote_addr",
                   "request_content_length", "request_headers", "status", "status_reason", "state",
                   "url", "version"}));
  EXPECT_EQ(column_names(codec::schema_of<HttpResponseEvent>()),
            (Names{"model", "id", "created_at", "updated_at", "workspace_id", "response_id",
                   "event"}));
  EXPECT_EQ(column_names(codec::schema_of<GraphQlIntrospection>()),
            (Names{"model", "id", "created_at", "updated_at", "workspace_id", "request_id",
                   "content"}));
}

TEST(HttpResponseRows, FullRecordsReadBackEqual) {
  // The state is stored as a bare word without JSON quotes, while headers are stored as JSON text.
  // The time column has a space where the JSON form has a T.
  expect_stored("http_response", sample_response(),
                {{"state", "closed"},
                 {"content_length", std::int64_t{12}},
                 {"headers", R"([{"name":"Content-Type","value":"text/plain"}])"},
                 {"created_at", "2024-05-01 12:30:05"}});
  // The stored entry is written tag first in declaration order, not with sorted keys, and the
  // absent source_id is left out between its neighbours.
  expect_stored("http_response_event", sample_response_event(),
                {{"event", R"({"type":"setting","name":"send_cookies","value":"true",)"
                           R"("source_model":"workspace","source_name":"API"})"}});
  GraphQlIntrospection empty = sample_introspection();
  // Without content the column must hold a null, not an empty text, because the two read back as
  // different values.
  empty.content.reset();
  expect_stored("graphql_introspection", empty, {{"content", Value{}}});
  expect_stored("graphql_introspection", sample_introspection(),
                {{"content", R"({"data":{"__schema":{}}})"}});
}

// Fits a 64-bit column but not an i32, whose maximum is 2147483647; its negative is likewise below
// the i32 minimum.
constexpr std::int64_t kBeyondI32 = 3'000'000'000;
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

TEST(HttpResponseRows, ResponseColumnsReadByTheirOwnRules) {
  // Each row names a column, the value put there, and either the change expected in the sample or
  // nullptr with an error; some errors give just the start of the message. Similar columns differ
  // in strictness: null fails for elapsed but gives 0 for elapsed_dns, and text fails for
  // content_length but leaves content_length_compressed unset. The text "5" in elapsed_dns also
  // gives 0, as it is not parsed. Null fails for headers yet empties request_headers, so one rule
  // cannot replace the other.
  check_columns("http_response", sample_response(), {
      // The state must read; a bad one fails only its own row.
      {"state", "connected", [](HttpResponse& r) { r.state = HttpResponseState::Connected; }},
      {"state", "bogus", nullptr,
       "column state: unknown variant `bogus`, expected one of `initialized`, `connected`, "
       "`closed`"},
      {"state", "Closed", nullptr, "column state: unknown variant `Closed`"},
      {"state", "closed\"", nullptr, "column state"},
      {"state", "\"closed\"", nullptr, "column state"},
      {"state", Value{}, nullptr, "column state: invalid column type Null"},
      {"state", std::int64_t{2}, nullptr, "column state: invalid column type Integer"},
      // Counts beyond 32 bits read clamped.
      {"content_length", kBeyondI32, [](HttpResponse& r) { r.content_length = kMaxI32; }},
      {"content_length", -kBeyondI32,
       [](HttpResponse& r) { r.content_length = std::numeric_limits<std::int32_t>::min(); }},
      {"content_length", Value{}, [](HttpResponse& r) { r.content_length.reset(); }},
      {"content_length", "12", nullptr, "column content_length: invalid column type Text"},
      {"elapsed", kBeyondI32, [](HttpResponse& r) { r.elapsed = kMaxI32; }},
      {"elapsed", Value{}, nullptr, "column elapsed: invalid column type Null"},
      {"elapsed_headers", 1.5, nullptr, "column elapsed_headers: invalid column type Real"},
      // The status is no count: out of range still fails.
      {"status", kBeyondI32, nullptr, "column status: integral value out of range"},
      // The later columns fall back on anything unreadable.
      {"content_length_compressed", kBeyondI32,
       [](HttpResponse& r) { r.content_length_compressed = kMaxI32; }},
      {"content_length_compressed", "x", [](HttpResponse& r) { r.content_length_compressed.reset(); }},
      {"content_length_compressed", 1.5,
       [](HttpResponse& r) { r.content_length_compressed.reset(); }},
      {"request_content_length", Value{}, [](HttpResponse& r) { r.request_content_length.reset(); }},
      {"elapsed_dns", Value{}, [](HttpResponse& r) { r.elapsed_dns = 0; }},
      {"elapsed_dns", "5", [](HttpResponse& r) { r.elapsed_dns = 0; }},
      {"elapsed_dns", kBeyondI32, [](HttpResponse& r) { r.elapsed_dns = kMaxI32; }},
      {"request_headers", Value{}, [](HttpResponse& r) { r.request_headers.clear(); }},
      {"request_headers", "oops", [](HttpResponse& r) { r.request_headers.clear(); }},
      {"request_headers", R"([{"name":"a"}] )",
       [](HttpResponse& r) { r.request_headers = {{"a", ""}}; }},
      // `headers` falls back on bad text only.
      {"headers", "[] []", [](HttpResponse& r) { r.headers.clear(); }},
      {"headers", R"([{"name":5}])", [](HttpResponse& r) { r.headers.clear(); }},
      {"headers", Value{}, nullptr, "column headers: invalid column type Null"},
      {"status_reason", Value{}, [](HttpResponse& r) { r.status_reason.reset(); }},
      {"url", Value{}, nullptr, "column url: invalid column type Null"},
  });
}

TEST(HttpResponseRows, EventAndIntrospectionColumns) {
  // Text that is not JSON, an unknown kind and an entry without a required field all read as the
  // default empty info, so the record is kept although its entry is lost. Null is no text at all
  // and still fails. The chunk case has its tag last, so stored entries with sorted keys are
  // readable too.
  check_columns("http_response_event", sample_response_event(), {
      {"event", "not json", [](HttpResponseEvent& e) { e.event = HttpResponseEventInfo{}; }},
      {"event", R"({"type":"nope"})", [](HttpResponseEvent& e) { e.event = HttpResponseEventInfo{}; }},
      {"event", R"({"type":"send_url","method":"GET"})",
       [](HttpResponseEvent& e) { e.event = HttpResponseEventInfo{}; }},
      {"event", R"({"bytes":7,"type":"chunk_received"})",
       [](HttpResponseEvent& e) { e.event = HttpResponseEventChunkReceived{7}; }},
      {"event", Value{}, nullptr, "column event: invalid column type Null"},
      {"response_id", std::int64_t{1}, nullptr, "column response_id: invalid column type Integer"},
  });
  // Null and empty text stay apart: the first leaves content unset, the second sets it to an empty
  // string. The ids have no fallback, so null or a number there fails the read.
  check_columns("graphql_introspection", sample_introspection(), {
      {"content", Value{}, [](GraphQlIntrospection& g) { g.content.reset(); }},
      {"content", "", [](GraphQlIntrospection& g) { g.content = ""; }},
      {"request_id", Value{}, nullptr, "column request_id: invalid column type Null"},
      {"workspace_id", std::int64_t{1}, nullptr, "column workspace_id: invalid column type Integer"},
  });
}

// Covers both sides of the limit: 2147483647 is kept as it is, and 2147483648, one more, stays at
// that maximum. A plain cast to 32 bits would turn the latter negative and the largest 64-bit
// count into -1.
TEST(HttpResponseRows, CountsAreClampedForTheRecord) {
  struct Case {
    std::uint64_t count;
    std::int32_t kept;
  } cases[] = {
      {0, 0},
      {5, 5},
      {2147483647, kMaxI32},
      {2147483648, kMaxI32},
      {std::numeric_limits<std::uint64_t>::max(), kMaxI32},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_count(c.count), c.kept) << c.count;
}

}  // namespace
}  // namespace quib::models
