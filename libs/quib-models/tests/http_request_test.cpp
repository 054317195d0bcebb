/*
 * Fixes how one HTTP request record is written and read as JSON, printed for debugging and stored
 * in a database row. A filled sample and its exact text anchor the tests; a default record is the
 * other reference point, because absent members, missing array elements and damaged JSON columns
 * take their values from it. JSON inputs run through the Text, Value and Content dialects, which
 * must give equal records while some error texts differ. The row tests replace a cell and expect a
 * changed record or an error that names the column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/http_request.hpp"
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

// The fields get values that differ from the defaults, except the tag, so a lost field shows up.
// `enabled` and `value` vary independently: certificate validation is {false, false}, which proves
// that a value is kept even while its setting is disabled. The body goes in as text, n and is
// expected back as n, text.
HttpRequest sample_http_request() {
  HttpRequest r;
  r.id = "rq_1";
  // The last number is the fraction of a second in nanoseconds: 120'000'000 is written as `.120`,
  // and the zero in the next line leaves the fraction out.
  r.created_at = {2024, 5, 1, 12, 30, 5, 120'000'000};
  r.updated_at = {2024, 5, 2, 8, 0, 1, 0};
  r.workspace_id = "wk_1";
  r.folder_id = "fl_1";
  r.authentication = {{"token", "s3cret"}};
  r.authentication_type = "bearer";
  r.body = {{"text", "hi"}, {"n", 1}};
  r.body_type = "application/json";
  r.description = "line\nbreak";
  r.headers = {{true, "Accept", "*/*", std::nullopt}, {false, "X-B", "2", "h2"}};
  r.method = "POST";
  r.name = "Create";
  r.sort_priority = 2.5;
  r.url = "https://example.test/:id";
  r.url_parameters = {{true, ":id", "7", std::nullopt}};
  r.setting_send_cookies = {true, false};
  r.setting_store_cookies = {true, true};
  r.setting_validate_certificates = {false, false};
  r.setting_follow_redirects = {true, false};
  r.setting_request_timeout = {true, 30000};
  r.setting_http_version = {true, HttpVersion::Http2};
  return r;
}

// Must stay in declaration order and match the sample field by field, because it serves both as
// the expected output and as an input. Inside the raw string `\n` is the two-character JSON escape
// for the newline in the description.
constexpr std::string_view kSampleText =
    R"({"model":"http_request","id":"rq_1","createdAt":"2024-05-01T12:30:05.120",)"
    R"("updatedAt":"2024-05-02T08:00:01","workspaceId":"wk_1","folderId":"fl_1",)"
    R"("authentication":{"token":"s3cret"},"authenticationType":"bearer",)"
    R"("body":{"n":1,"text":"hi"},"bodyType":"application/json","description":"line\nbreak",)"
    R"("headers":[{"enabled":true,"name":"Accept","value":"*/*","id":null},)"
    R"({"enabled":false,"name":"X-B","value":"2","id":"h2"}],"method":"POST","name":"Create",)"
    R"("sortPriority":2.5,"url":"https://example.test/:id",)"
    R"("urlParameters":[{"enabled":true,"name":":id","value":"7","id":null}],)"
    R"("settingSendCookies":{"enabled":true,"value":false},)"
    R"("settingStoreCookies":{"enabled":true,"value":true},)"
    R"("settingValidateCertificates":{"enabled":false,"value":false},)"
    R"("settingFollowRedirects":{"enabled":true,"value":false},)"
    R"("settingRequestTimeout":{"enabled":true,"value":30000},)"
    R"("settingHttpVersion":{"enabled":true,"value":"http2"}})";

// Builds an expected record by applying an edit to a default request. The parameter is a plain
// function pointer, so the lambdas passed in can't capture anything.
HttpRequest request_with(void (*edit)(HttpRequest&)) {
  HttpRequest r;
  edit(r);
  return r;
}

TEST(HttpRequestJson, EmptyObjectAndArrayGiveTheRecordDefault) {
  // The default method is `GET`, not empty, and the four boolean settings default to a true value
  // with `enabled` false. The tests for absent members and damaged columns rely on the same
  // defaults.
  EXPECT_EQ(codec::to_json_text(HttpRequest{}),
            R"({"model":"http_request","id":"","createdAt":"1970-01-01T00:00:00",)"
            R"("updatedAt":"1970-01-01T00:00:00","workspaceId":"","folderId":null,)"
            R"("authentication":{},"authenticationType":null,"body":{},"bodyType":null,)"
            R"("description":"","headers":[],"method":"GET","name":"","sortPriority":0.0,)"
            R"("url":"","urlParameters":[],)"
            R"("settingSendCookies":{"enabled":false,"value":true},)"
            R"("settingStoreCookies":{"enabled":false,"value":true},)"
            R"("settingValidateCertificates":{"enabled":false,"value":true},)"
            R"("settingFollowRedirects":{"enabled":false,"value":true},)"
            R"("settingRequestTimeout":{"enabled":false,"value":0},)"
            R"("settingHttpVersion":{"enabled":false,"value":"auto"}})");
  for (Dialect d : kAll) {
    // The third text holds keys in the wrong spelling: `Method` and `URL` differ in case, and
    // `folder_id` is the column name, not the JSON key. They are skipped without an error, so the
    // result is still the default, with `GET` as its method.
    for (std::string_view text : {"{}", "[]", R"({"Method":"POST","URL":"x","folder_id":"f"})"}) {
      SCOPED_TRACE(testing::Message() << text << " dialect " << static_cast<int>(d));
      auto request = read<HttpRequest>(d, text);
      ASSERT_TRUE(request) << request.error().text;
      EXPECT_EQ(*request, HttpRequest{});
    }
  }
}

TEST(HttpRequestJson, TextWriterKeepsDeclarationOrderAndValueWriterSortsKeys) {
  const HttpRequest request = sample_http_request();
  EXPECT_EQ(codec::to_json_text(request), kSampleText);
  const Json value = codec::to_json_value(request);
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "authentication", "authenticationType", "body", "bodyType", "createdAt",
                      "description", "folderId", "headers", "id", "method", "model", "name",
                      "settingFollowRedirects", "settingHttpVersion", "settingRequestTimeout",
                      "settingSendCookies", "settingStoreCookies", "settingValidateCertificates",
                      "sortPriority", "updatedAt", "url", "urlParameters", "workspaceId"}));
  // Both strings live outside the loops because the views below point into them; a view of a
  // temporary string would dangle.
  const std::string sorted = codec::to_json_text(value);
  const std::string positional = as_array(request).dump();
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    // Declaration order, sorted order and bare positions must yield the same record: object
    // members are found by key, array elements by place.
    for (std::string_view text : {kSampleText, std::string_view(sorted), std::string_view(positional)}) {
      auto back = read<HttpRequest>(d, text);
      ASSERT_TRUE(back) << text << ": " << back.error().text;
      EXPECT_EQ(*back, request) << text;
    }
  }
}

TEST(HttpRequestJson, ArrayFormFillsByPositionAndRefusesASurplusElement) {
  Json array = as_array(sample_http_request());
  // Even a null counts as an element: 23 fields and this one make 24. The text reader reports the
  // surplus without a count, while the other two dialects give the length.
  array.push_back(nullptr);
  EXPECT_EQ(outcome<HttpRequest>(Dialect::Text, array.dump()), "trailing characters");
  EXPECT_EQ(outcome<HttpRequest>(Dialect::Value, array.dump()),
            "invalid length 24, expected fewer elements in array");
  EXPECT_EQ(outcome<HttpRequest>(Dialect::Content, array.dump()),
            "invalid length 24, expected 23 elements in sequence");

  // Thirteen elements end at `method`; the rest keeps the request default.
  Json thirteen = as_array(sample_http_request());
  // Keeps positions 0 to 12; the method is at 12. The expected record below starts as the full
  // sample and has its last ten fields put back to their defaults, 13 and 10 making up the 23.
  thirteen.erase(thirteen.begin() + 13, thirteen.end());
  HttpRequest head = sample_http_request();
  const HttpRequest plain;
  head.name = plain.name;
  head.sort_priority = plain.sort_priority;
  head.url = plain.url;
  head.url_parameters = plain.url_parameters;
  head.setting_send_cookies = plain.setting_send_cookies;
  head.setting_store_cookies = plain.setting_store_cookies;
  head.setting_validate_certificates = plain.setting_validate_certificates;
  head.setting_follow_redirects = plain.setting_follow_redirects;
  head.setting_request_timeout = plain.setting_request_timeout;
  head.setting_http_version = plain.setting_http_version;
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto read_head = read<HttpRequest>(d, thirteen.dump());
    ASSERT_TRUE(read_head) << read_head.error().text;
    EXPECT_EQ(*read_head, head);
    // Only a missing element takes the default: null at `method` is refused, at `folderId` none.
    EXPECT_EQ(outcome<HttpRequest>(d, R"(["m","i","2024-01-01T00:00:00","2024-01-01T00:00:00",
        "w",null,{},null,{},null,"d",[],null])"),
              d == Dialect::Content ? "invalid type: unit value, expected a string"
                                    : "invalid type: null, expected a string");
  }
}

TEST(HttpRequestJson, AbsentMembersComeFromTheRequestDefault) {
  // The expected record starts from a default request, so each case also checks that members it
  // doesn't mention keep their defaults. An empty `folderId` must stay a present empty string,
  // while null leaves an optional field unset.
  struct Case {
    std::string_view text;
    HttpRequest expected;
  } cases[] = {
      {R"({"method":"POST"})", request_with([](HttpRequest& r) { r.method = "POST"; })},
      // The tag is plain text, never checked against the kind.
      {R"({"model":"folder","url":"https://a"})", request_with([](HttpRequest& r) {
         r.model = "folder";
         r.url = "https://a";
       })},
      {R"({"folderId":"","authenticationType":null,"bodyType":null})",
       request_with([](HttpRequest& r) { r.folder_id = ""; })},
      {R"({"sortPriority":3})", request_with([](HttpRequest& r) { r.sort_priority = 3.0; })},
      {R"({"sortPriority":-1.5e2})", request_with([](HttpRequest& r) { r.sort_priority = -150.0; })},
      // A present setting takes its own type's defaults for what it lacks.
      {R"({"settingRequestTimeout":{"enabled":true},"settingSendCookies":{"value":false},)"
       R"("settingHttpVersion":[true]})",
       request_with([](HttpRequest& r) {
         // Given `{"enabled":true}`, the missing value comes from the setting type and is 0. Given
         // just a value, `enabled` falls back to false. The array `[true]` fills the first
         // position and leaves the version at `auto`.
         r.setting_request_timeout = {true, 0};
         r.setting_send_cookies = {false, false};
         r.setting_http_version = {true, HttpVersion::Auto};
       })},
      {R"({"authentication":{"n":1,"o":{"x":[null]},"z":null},"body":{"b":2,"a":1}})",
       request_with([](HttpRequest& r) {
         // The null under `z` stays as an entry with a null value; it doesn't remove the key.
         // Nested objects and arrays are kept as they are.
         r.authentication = {{"n", 1}, {"o", Json{{"x", Json::array({nullptr})}}}, {"z", nullptr}};
         r.body = {{"a", 1}, {"b", 2}};
       })},
      // Rows may mix the object and the array form; an absent `enabled` is true.
      {R"({"headers":[{"name":"A","value":"1"},[false,"B"]],"urlParameters":[[]]})",
       request_with([](HttpRequest& r) {
         r.headers = {{true, "A", "1", std::nullopt}, {false, "B", "", std::nullopt}};
         // `[[]]` is one row written as an empty array, so the list gets one element made of
         // defaults and is not empty.
         r.url_parameters = {{true, "", "", std::nullopt}};
       })},
  };
  for (const auto& c : cases) {
    for (Dialect d : kAll) {
      SCOPED_TRACE(testing::Message() << c.text << " dialect " << static_cast<int>(d));
      auto request = read<HttpRequest>(d, c.text);
      ASSERT_TRUE(request) << request.error().text;
      EXPECT_EQ(*request, c.expected);
    }
  }
}

// An absent member takes its default, but an explicit null is refused for `name`, `headers` and
// the settings object alike, because they are not optional.
TEST(HttpRequestJson, MembersTakeOnlyTheirOwnKinds) {
  // Errors from inside a list or setting come through without a path: `enabled` given as `yes` in
  // a header row reports the boolean problem alone. 2147483648 is one above the largest 32-bit
  // integer, and `1.0` is refused for its type, though whole. `2024-01-01` is a string, so it
  // passes the type check and fails later, as a time that ends too soon. The last string in a row
  // is the differing wording, filled for null inputs, which buffered content calls a unit value.
  const ReadCase cases[] = {
      {&outcome<HttpRequest>, R"({"name":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<HttpRequest>, R"({"method":5})",
       "invalid type: integer `5`, expected a string", ""},
      {&outcome<HttpRequest>, R"({"folderId":5})",
       "invalid type: integer `5`, expected a string", ""},
      {&outcome<HttpRequest>, R"({"sortPriority":"3"})",
       "invalid type: string \"3\", expected f64", ""},
      {&outcome<HttpRequest>, R"({"sortPriority":true})",
       "invalid type: boolean `true`, expected f64", ""},
      {&outcome<HttpRequest>, R"({"authentication":null})", "invalid type: null, expected a map",
       "invalid type: unit value, expected a map"},
      {&outcome<HttpRequest>, R"({"body":[]})", "invalid type: sequence, expected a map", ""},
      {&outcome<HttpRequest>, R"({"headers":null})", "invalid type: null, expected a sequence",
       "invalid type: unit value, expected a sequence"},
      {&outcome<HttpRequest>, R"({"headers":"x"})",
       "invalid type: string \"x\", expected a sequence", ""},
      {&outcome<HttpRequest>, R"({"urlParameters":[5]})",
       "invalid type: integer `5`, expected struct HttpUrlParameter", ""},
      {&outcome<HttpRequest>, R"({"headers":[{"enabled":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean", ""},
      {&outcome<HttpRequest>, R"({"settingSendCookies":null})",
       "invalid type: null, expected struct InheritedBoolSetting",
       "invalid type: unit value, expected struct InheritedBoolSetting"},
      {&outcome<HttpRequest>, R"({"settingRequestTimeout":{"value":2147483648}})",
       "invalid value: integer `2147483648`, expected i32", ""},
      {&outcome<HttpRequest>, R"({"settingRequestTimeout":{"value":1.0}})",
       "invalid type: floating point `1.0`, expected i32", ""},
      {&outcome<HttpRequest>, R"({"settingHttpVersion":{"value":"HTTP2"}})",
       "unknown variant `HTTP2`, expected one of `auto`, `http1`, `http2`", ""},
      {&outcome<HttpRequest>, R"({"createdAt":0})",
       "invalid type: integer `0`, expected a formatted date and time string", ""},
      {&outcome<HttpRequest>, R"({"createdAt":"2024-01-01"})", "premature end of input", ""},
      {&outcome<HttpRequest>, "\"GET\"",
       "invalid type: string \"GET\", expected struct HttpRequest", ""},
      {&outcome<HttpRequest>, "null", "invalid type: null, expected struct HttpRequest",
       "invalid type: unit value, expected struct HttpRequest"},
  };
  expect_read_cases(cases);
  // A JSON value keeps one member per key, so only text and buffered content see the repeat.
  const std::string_view twice = R"({"name":"a","settingHttpVersion":{},"name":"a"})";
  // The repeated value is the same both times and another member stands between, yet it is still
  // an error: what counts is that the field was seen before, not that it was the previous one.
  EXPECT_EQ(outcome<HttpRequest>(Dialect::Text, twice), "duplicate field `name`");
  EXPECT_EQ(outcome<HttpRequest>(Dialect::Content, twice), "duplicate field `name`");
  EXPECT_EQ(outcome<HttpRequest>(Dialect::Value, twice), "ok");
}

TEST(HttpRequestJson, DebugFormIsOneLineAndMasksAuthenticationValues) {
  const std::string debug = codec::to_debug(sample_http_request());
  EXPECT_EQ(debug,
            R"(HttpRequest { model: "http_request", id: "rq_1", created_at: 2024-05-01T12:30:05.120, )"
            R"(updated_at: 2024-05-02T08:00:01, workspace_id: "wk_1", folder_id: Some("fl_1"), )"
            R"(authentication: {"token": ***}, authentication_type: Some("bearer"), )"
            R"(body: {"n": 1, "text": "hi"}, body_type: Some("application/json"), )"
            R"(description: "line\nbreak", headers: [HttpRequestHeader { enabled: true, )"
            R"(name: "Accept", value: "*/*", id: None }, HttpRequestHeader { enabled: false, )"
            R"(name: "X-B", value: "2", id: Some("h2") }], method: "POST", name: "Create", )"
            R"(sort_priority: 2.5, url: "https://example.test/:id", )"
            R"(url_parameters: [HttpUrlParameter { enabled: true, name: ":id", value: "7", )"
            R"(id: None }], setting_send_cookies: InheritedBoolSetting { enabled: true, )"
            R"(value: false }, setting_store_cookies: InheritedBoolSetting { enabled: true, )"
            R"(value: true }, setting_validate_certificates: InheritedBoolSetting { )"
            R"(enabled: false, value: false }, setting_follow_redirects: InheritedBoolSetting { )"
            R"(enabled: true, value: false }, setting_request_timeout: InheritedIntSetting { )"
            R"(enabled: true, value: 30000 }, setting_http_version: InheritedHttpVersionSetting { )"
            R"(enabled: true, value: Http2 } })");
  EXPECT_EQ(debug.find("s3cret"), std::string::npos);
  // The description holds a real newline, so this passes because the debug form escapes it.
  EXPECT_EQ(debug.find('\n'), std::string::npos);
  // The leading space and the trailing comma pin the match to this field; an empty map prints as
  // `{}` with no mask.
  EXPECT_NE(codec::to_debug(HttpRequest{}).find(" authentication: {}, "), std::string::npos);
}

TEST(HttpRequestJson, CopyIsIndependentOfItsSource) {
  const HttpRequest source = sample_http_request();
  HttpRequest copy = source;
  EXPECT_EQ(copy, source);
  copy.headers[0].name = "Changed";
  copy.body["n"] = Json::array({1});
  copy.authentication["token"] = "other";
  copy.folder_id.reset();
  // Compares with a newly built sample, so it covers the whole record at once, and the next line
  // makes sure that the edits reached the copy.
  EXPECT_EQ(source, sample_http_request());
  EXPECT_NE(copy, source);
}

// ---- the `http_requests` row -----------------------------------------------------------------

constexpr std::string_view kTag = "http_request";

TEST(HttpRequestRow, ColumnsAreTheTableColumnsInOrder) {
  // In this record `authentication` comes before `authentication_type`, the reverse of the gRPC
  // request, so a column list can't be carried over from one to the other.
  EXPECT_EQ(column_names(codec::schema_of<HttpRequest>()),
            (std::vector<std::string>{
                "model", "id", "created_at", "updated_at", "workspace_id", "folder_id",
                "authentication", "authentication_type", "body", "body_type", "description",
                "headers", "method", "name", "sort_priority", "url", "url_parameters",
                "setting_send_cookies", "setting_store_cookies", "setting_validate_certificates",
                "setting_follow_redirects", "setting_request_timeout", "setting_http_version"}));
}

TEST(HttpRequestRow, FullRecordReadsBackEqual) {
  expect_stored(kTag, sample_http_request(),
                {{"created_at", "2024-05-01 12:30:05.120"},
                 {"folder_id", "fl_1"},
                 {"authentication", R"({"token":"s3cret"})"},
                 {"body", R"({"n":1,"text":"hi"})"},
                 {"sort_priority", 2.5},
                 {"url_parameters", R"([{"enabled":true,"name":":id","value":"7","id":null}])"},
                 {"setting_request_timeout", R"({"enabled":true,"value":30000})"},
                 {"setting_http_version", R"({"enabled":true,"value":"http2"})"}});
  // A default record covers the unset side: missing optionals are stored as NULL, not as empty
  // text.
  expect_stored(kTag, HttpRequest{}, {{"folder_id", Value{}}, {"body_type", Value{}}});
}

TEST(HttpRequestRow, DamagedJsonColumnsTakeTheRequestDefault) {
  struct Case {
    std::string_view column;
    void (*reset)(HttpRequest&);
  } columns[] = {
      {"authentication", [](HttpRequest& r) { r.authentication.clear(); }},
      {"body", [](HttpRequest& r) { r.body.clear(); }},
      {"headers", [](HttpRequest& r) { r.headers.clear(); }},
      {"url_parameters", [](HttpRequest& r) { r.url_parameters.clear(); }},
      {"setting_send_cookies", [](HttpRequest& r) { r.setting_send_cookies = {false, true}; }},
      {"setting_store_cookies", [](HttpRequest& r) { r.setting_store_cookies = {false, true}; }},
      {"setting_validate_certificates",
       [](HttpRequest& r) { r.setting_validate_certificates = {false, true}; }},
      {"setting_follow_redirects", [](HttpRequest& r) { r.setting_follow_redirects = {false, true}; }},
      {"setting_request_timeout", [](HttpRequest& r) { r.setting_request_timeout = {false, 0}; }},
      {"setting_http_version",
       [](HttpRequest& r) { r.setting_http_version = {false, HttpVersion::Auto}; }},
  };
  // Not one JSON value, or one of another kind than the column holds.
  const std::string_view damaged[] = {"", "oops", "null", "5", "[] []", "[{}] x", "{\"a\":1} {}"};
  // Crosses the 10 columns with the 7 damaged texts, 70 cases in all. `[] []` and `[{}] x` begin
  // with something readable, but a column must hold exactly one JSON value. `{}` and `[]` on their
  // own can't be in the list, since some columns read them without damage.
  std::vector<ColumnCase<HttpRequest>> cases;
  for (const auto& c : columns) {
    for (std::string_view text : damaged) cases.push_back({c.column, std::string(text), c.reset});
  }
  // The sample differs from the default in each of these columns, so a field that kept its old
  // value would not pass for a fallback.
  check_columns(kTag, sample_http_request(), cases);
}

TEST(HttpRequestRow, ColumnValuesReadAsTheMappingSays) {
  // `{}` is readable and gives the setting's own defaults, {false, 0}. Space around the JSON is
  // accepted, and `[true]` sets `enabled` by position, turning the sample's {true, false} into
  // {true, true}. NULL is fine for the optional folder, authentication type and body type, but
  // fails the row for `name` and `headers`. The sort priority takes an integer but not the text
  // `2.5`. A time may have a `T` instead of the stored space, yet one that can't be read fails the
  // row instead of falling back.
  check_columns(kTag, sample_http_request(), {
      // A readable setting keeps what it says; its own defaults fill the rest.
      {"setting_request_timeout", "{}", [](HttpRequest& r) { r.setting_request_timeout = {false, 0}; }},
      {"setting_send_cookies", " [true] ", [](HttpRequest& r) { r.setting_send_cookies = {true, true}; }},
      {"headers", R"([{"name":"a"}])", [](HttpRequest& r) { r.headers = {{true, "a", "", {}}}; }},
      {"sort_priority", std::int64_t{3}, [](HttpRequest& r) { r.sort_priority = 3.0; }},
      {"folder_id", Value{}, [](HttpRequest& r) { r.folder_id.reset(); }},
      {"authentication_type", Value{}, [](HttpRequest& r) { r.authentication_type.reset(); }},
      {"body_type", Value{}, [](HttpRequest& r) { r.body_type.reset(); }},
      {"created_at", "2024-05-01T12:30:05",
       [](HttpRequest& r) { r.created_at = {2024, 5, 1, 12, 30, 5, 0}; }},
      // Strict columns: NULL or another storage class fails the row.
      {"name", Value{}, nullptr, "column name: invalid column type Null"},
      {"method", std::int64_t{1}, nullptr, "column method: invalid column type Integer"},
      {"url", 1.5, nullptr, "column url: invalid column type Real"},
      {"sort_priority", "2.5", nullptr, "column sort_priority: invalid column type Text"},
      {"headers", Value{}, nullptr, "column headers: invalid column type Null"},
      {"setting_http_version", std::int64_t{0}, nullptr,
       "column setting_http_version: invalid column type Integer"},
      {"updated_at", "yesterday", nullptr, "column updated_at"},
  });
  // The column list stops after four names, so `workspace_id`, the fifth in declaration order, is
  // the first one missing and the one the error is expected to name.
  expect_missing_column(kTag, sample_http_request(), "model, id, created_at, updated_at",
                        "workspace_id");
}

}  // namespace
}  // namespace quib::models
