/*
 * Checks how the workspace records and their nested types turn into JSON, database column text and
 * debug text, and back again. Two sample records feed both the round-trip and the debug tests, so
 * a change to a sample must be carried into the literal texts of each. The remaining cases read
 * small hand-written inputs, several of them once per entry of kAll, and compare either the
 * resulting record or the exact error wording. Member order matters throughout, because the
 * records can also be read from arrays, where position alone names the member.
 */
#include <gtest/gtest.h>

#include "quib/codec/testing/dialects.hpp"
#include "quib/models/workspace.hpp"
#include "record_checks.hpp"

namespace quib::models {
namespace {

using namespace codec::test_support;

// Gives every member except the model tag a value other than its default, so a member that is
// skipped when writing or reading makes the round trip fail instead of passing unnoticed. A member
// added to Workspace needs a non-default value here for the same reason.
Workspace sample_workspace() {
  Workspace w;
  w.id = "wk_abc";
  w.created_at = {2024, 5, 1, 12, 30, 5, 120'000'000};
  w.updated_at = {2024, 5, 2, 0, 0, 0, 0};
  // The keys are given as token, then b, but the expected texts list b first: the map is written
  // in key order, not in insertion order. The array value shows that a value may be nested JSON
  // and not just a string.
  w.authentication = {{"token", "s3cret"}, {"b", Json::array({1, true})}};
  w.authentication_type = "bearer";
  w.description = "line\nbreak";
  w.headers = {{false, "Accept", "text/plain", "h1"}};
  w.name = "My \"API\"";
  w.encryption_key_challenge = "ch";
  w.setting_validate_certificates = false;
  w.setting_follow_redirects = false;
  w.setting_request_timeout = -1;
  w.setting_request_message_size = 1024;
  w.setting_dns_overrides = {{"example.test", {"10.0.0.1"}, {"::1"}, false}};
  w.setting_send_cookies = false;
  w.setting_store_cookies = false;
  w.setting_http_version = HttpVersion::Http2;
  return w;
}

// The model has to be set by hand because a default WorkspaceMeta has an empty one, unlike
// Workspace. created_at stays at its default and so shows up as the 1970 epoch.
WorkspaceMeta sample_meta() {
  WorkspaceMeta m;
  m.model = "workspace_meta";
  m.id = "wm_1";
  m.workspace_id = "wk_1";
  // Five nanoseconds need the full nine digits, ".000000005", where the other sample's 120
  // milliseconds take three.
  m.updated_at = {2024, 5, 1, 0, 0, 0, 5};
  m.encryption_key = EncryptedKey{"k"};
  // One backslash in the value, which must come out doubled in both the JSON and the debug form.
  m.setting_sync_dir = "C:\\sync";
  return m;
}

// The expected texts are also the full list of defaults and the order in which members are
// written. The message size is 64 * 1024 * 1024 = 67108864, and certificate checks, redirects and
// cookies start switched on.
TEST(WorkspaceRecords, EmptyObjectAndArrayGiveTheDefaults) {
  expect_defaults<Workspace>(
      R"({"model":"workspace","id":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","authentication":{},"authenticationType":null,)"
      R"("description":"","headers":[],"name":"","encryptionKeyChallenge":null,)"
      R"("settingValidateCertificates":true,"settingFollowRedirects":true,)"
      R"("settingRequestTimeout":0,"settingRequestMessageSize":67108864,)"
      R"("settingDnsOverrides":[],"settingSendCookies":true,"settingStoreCookies":true,)"
      R"("settingHttpVersion":"auto"})");
  expect_defaults<WorkspaceMeta>(
      R"({"model":"","id":"","workspaceId":"","createdAt":"1970-01-01T00:00:00",)"
      R"("updatedAt":"1970-01-01T00:00:00","encryptionKey":null,"settingSyncDir":null})");
  expect_defaults<EncryptedKey>(R"({"encryptedKey":""})");
  // An override that says nothing about enabled is active, so leaving the member out does not
  // switch it off.
  expect_defaults<DnsOverride>(R"({"hostname":"","ipv4":[],"ipv6":[],"enabled":true})");
}

// Each record is given with its text in declaration order and with the start of the text whose
// keys are sorted. The sorted start is just long enough to show the order changing, as where
// authentication comes ahead of createdAt.
TEST(WorkspaceRecords, ObjectArrayAndSortedFormsRoundTrip) {
  const Workspace workspace = sample_workspace();
  expect_round_trip(
      workspace,
      R"({"model":"workspace","id":"wk_abc","createdAt":"2024-05-01T12:30:05.120",)"
      R"("updatedAt":"2024-05-02T00:00:00","authentication":{"b":[1,true],"token":"s3cret"},)"
      R"("authenticationType":"bearer","description":"line\nbreak","headers":[{"enabled":false,)"
      R"("name":"Accept","value":"text/plain","id":"h1"}],"name":"My \"API\"",)"
      R"("encryptionKeyChallenge":"ch","settingValidateCertificates":false,)"
      R"("settingFollowRedirects":false,"settingRequestTimeout":-1,)"
      R"("settingRequestMessageSize":1024,"settingDnsOverrides":[{"hostname":"example.test",)"
      R"("ipv4":["10.0.0.1"],"ipv6":["::1"],"enabled":false}],"settingSendCookies":false,)"
      R"("settingStoreCookies":false,"settingHttpVersion":"http2"})",
      R"({"authentication":{"b":[1,true],"token":"s3cret"},"authenticationType":"bearer",)"
      R"("createdAt":)");
  // Workspace has 18 members, so an array of 19 is one too many and must be refused, not cut
  // short. There are two wordings because the ways of reading report the surplus differently.
  // Adding a member shifts the numbers in both.
  expect_surplus_fails(workspace, "invalid length 19, expected fewer elements in array",
                       "invalid length 19, expected 18 elements in sequence");
  const WorkspaceMeta meta = sample_meta();
  expect_round_trip(
      meta,
      R"({"model":"workspace_meta","id":"wm_1","workspaceId":"wk_1",)"
      R"("createdAt":"1970-01-01T00:00:00","updatedAt":"2024-05-01T00:00:00.000000005",)"
      R"("encryptionKey":{"encryptedKey":"k"},"settingSyncDir":"C:\\sync"})",
      R"({"createdAt":"1970-01-01T00:00:00","encryptionKey":{"encryptedKey":"k"},"id":)");
  expect_surplus_fails(meta, "invalid length 8, expected fewer elements in array",
                       "invalid length 8, expected 7 elements in sequence");
  const EncryptedKey key{"k"};
  expect_round_trip(key, R"({"encryptedKey":"k"})", R"({"encryptedKey":"k"})");
  // With a single member the second wording uses the singular "1 element", so the plural is not
  // fixed text.
  expect_surplus_fails(key, "invalid length 2, expected fewer elements in array",
                       "invalid length 2, expected 1 element in sequence");
  // The address "x" goes through unchanged: reading and writing the record treats addresses as
  // plain strings and does not check their form.
  const DnsOverride dns{"h", {"1.2.3.4", "x"}, {}, false};
  expect_round_trip(dns, R"({"hostname":"h","ipv4":["1.2.3.4","x"],"ipv6":[],"enabled":false})",
                    R"({"enabled":false,"hostname":"h",)");
  expect_surplus_fails(dns, "invalid length 5, expected fewer elements in array",
                       "invalid length 5, expected 4 elements in sequence");
}

TEST(WorkspaceRecords, AbsentMembersComeFromTheWorkspaceDefault) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    // Only the timeout given: the message size stays 64 MiB, not the plain 0. The tag is not
    // checked, and members of neighbouring records are passed over.
    auto w = read<Workspace>(d, R"({"model":"folder","settingRequestTimeout":5000,
        "workspaceId":"wk_x","folderId":"fl_x","settingSyncDir":"/tmp","Name":"n"})");
    ASSERT_TRUE(w) << w.error().text;
    Workspace expected;
    // The foreign tag is kept as read, so the expected record must carry "folder" too. The name
    // stays empty although the input has "Name", because keys are matched with their case.
    expected.model = "folder";
    expected.setting_request_timeout = 5000;
    EXPECT_EQ(*w, expected);

    // A short array fills its tail from the default as well.
    auto short_array = read<Workspace>(
        d, R"(["workspace","wk_1","2024-01-01T00:00:00","2024-01-02T00:00:00",{"a":1},null,
              "d",[[false,"n","v"]],"n","ch",false])");
    ASSERT_TRUE(short_array) << short_array.error().text;
    // The header array has three elements for four members, so its id is left without a value. The
    // same rule that fills the workspace's tail applies to the nested record.
    EXPECT_EQ(short_array->headers, (std::vector<HttpRequestHeader>{{false, "n", "v", {}}}));
    EXPECT_EQ(short_array->encryption_key_challenge, "ch");
    // The input holds eleven elements, and the eleventh is the certificate setting. The seven
    // members after it, from redirects to HTTP version, keep their defaults, which the next two
    // checks sample.
    EXPECT_FALSE(short_array->setting_validate_certificates);
    EXPECT_TRUE(short_array->setting_follow_redirects);
    EXPECT_EQ(short_array->setting_request_message_size, 67108864);
  }
}

TEST(WorkspaceRecords, MembersTakeOnlyTheirOwnKinds) {
  // Null is accepted where a member is optional and refused where it is a plain string, boolean,
  // map or list; the readers call it either "null" or "unit value". Numbers are not converted:
  // 30.0 is refused for an integer though it is whole, and 4294967296 is 2^32, beyond the i32
  // maximum of 2147483647. The "Z" after a timestamp's seconds counts as trailing input. Error
  // texts are compared exactly, so a change of wording in the codec shows up here.
  const ReadCase cases[] = {
      {&outcome<Workspace>, R"({"authenticationType":null,"encryptionKeyChallenge":null})", "ok", ""},
      {&outcome<Workspace>, R"({"name":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<Workspace>, R"({"settingFollowRedirects":null})",
       "invalid type: null, expected a boolean", "invalid type: unit value, expected a boolean"},
      // A workspace's settings are plain values, never inherited-setting records.
      {&outcome<Workspace>, R"({"settingSendCookies":{"enabled":true,"value":true}})",
       "invalid type: map, expected a boolean", ""},
      {&outcome<Workspace>, R"({"settingRequestTimeout":30.0})",
       "invalid type: floating point `30.0`, expected i32", ""},
      {&outcome<Workspace>, R"({"settingRequestMessageSize":4294967296})",
       "invalid value: integer `4294967296`, expected i32", ""},
      {&outcome<Workspace>, R"({"settingHttpVersion":"HTTP2"})",
       "unknown variant `HTTP2`, expected one of `auto`, `http1`, `http2`", ""},
      {&outcome<Workspace>, R"({"authentication":null})", "invalid type: null, expected a map",
       "invalid type: unit value, expected a map"},
      {&outcome<Workspace>, R"({"settingDnsOverrides":null})",
       "invalid type: null, expected a sequence", "invalid type: unit value, expected a sequence"},
      {&outcome<Workspace>, R"({"settingDnsOverrides":["h"]})",
       "invalid type: string \"h\", expected struct DnsOverride", ""},
      {&outcome<Workspace>, R"({"settingDnsOverrides":[{"hostname":"h","ipv4":[1]}]})",
       "invalid type: integer `1`, expected a string", ""},
      {&outcome<Workspace>, "[\"workspace\",\"\",\"2024-01-01T00:00:00Z\"]", "trailing input", ""},
      {&outcome<Workspace>, "7", "invalid type: integer `7`, expected struct Workspace", ""},
      {&outcome<DnsOverride>, R"(["h","10.0.0.1"])",
       "invalid type: string \"10.0.0.1\", expected a sequence", ""},
      {&outcome<DnsOverride>, R"({"enabled":1})", "invalid type: integer `1`, expected a boolean", ""},
      {&outcome<WorkspaceMeta>, R"({"encryptionKey":null,"settingSyncDir":null})", "ok", ""},
      {&outcome<WorkspaceMeta>, R"({"encryptionKey":"k"})",
       "invalid type: string \"k\", expected struct EncryptedKey", ""},
      {&outcome<WorkspaceMeta>, R"({"workspaceId":null})", "invalid type: null, expected a string",
       "invalid type: unit value, expected a string"},
      {&outcome<EncryptedKey>, R"({"encryptedKey":5})", "invalid type: integer `5`, expected a string", ""},
  };
  expect_read_cases(cases);
}

TEST(WorkspaceRecords, EncryptionKeyIsANestedRecordInEitherForm) {
  struct Case {
    std::string_view text;
    // The optional keeps two states apart: null gives no key at all, while {} gives a key record
    // whose text is empty. Code that tests only for presence will see the second as a key.
    std::optional<EncryptedKey> key;
  } cases[] = {
      {R"({"encryptionKey":null})", std::nullopt},
      {R"({"encryptionKey":{}})", EncryptedKey{""}},
      {R"({"encryptionKey":["k"]})", EncryptedKey{"k"}},
      {R"({"encryptionKey":{"encryptedKey":"k","other":[1,{}]}})", EncryptedKey{"k"}},
      // Keys match exactly: the snake_case form and the meta's own key name nothing here.
      {R"({"encryptionKey":{"encrypted_key":"x","encryptionKey":"y"}})", EncryptedKey{""}},
  };
  for (const auto& c : cases) {
    for (Dialect d : kAll) {
      // Names the input and the dialect in a failure, since one check line serves every pairing of
      // the two.
      SCOPED_TRACE(testing::Message() << c.text << " dialect " << static_cast<int>(d));
      auto meta = read<WorkspaceMeta>(d, c.text);
      ASSERT_TRUE(meta) << meta.error().text;
      EXPECT_EQ(meta->encryption_key, c.key);
    }
  }
}


TEST(WorkspaceColumns, HttpVersionColumnHoldsTheBareName) {
  // Reading the column does not fail: text that is not exactly one of the names becomes Auto.
  // Upper case, a leading space, and the quotes of a JSON string each count as not matching, so
  // "http2" stored with its quotes reads as Auto and not as Http2.
  struct Case {
    std::string_view text;
    HttpVersion version;
  } cases[] = {
      {"http1", HttpVersion::Http1}, {"http2", HttpVersion::Http2}, {"auto", HttpVersion::Auto},
      {"HTTP2", HttpVersion::Auto},  {"\"http2\"", HttpVersion::Auto}, {" http1", HttpVersion::Auto},
      {"", HttpVersion::Auto},
  };
  for (const auto& c : cases) {
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma between the template arguments.
    EXPECT_EQ((read_column<HttpVersionColumn, HttpVersion>(c.text)), c.version) << c.text;
  }
  for (HttpVersion v : {HttpVersion::Auto, HttpVersion::Http1, HttpVersion::Http2}) {
    EXPECT_EQ((read_column<HttpVersionColumn, HttpVersion>(write_column<HttpVersionColumn>(v))), v);
  }
  // Fixes the stored spelling itself, which existing rows depend on.
  EXPECT_EQ(write_column<HttpVersionColumn>(HttpVersion::Http2), "http2");
}

// Authentication keeps its keys but shows *** for each value, whatever its type: the array under b
// is masked like the string under token. Line breaks and quotes are escaped, which keeps the form
// on one line, and the HTTP version appears as the enumerator Http2, not as the JSON name http2.
TEST(WorkspaceRecords, DebugFormsAreOneLineAndMaskAuthenticationValues) {
  const std::string debug = codec::to_debug(sample_workspace());
  EXPECT_EQ(debug,
            R"(Workspace { model: "workspace", id: "wk_abc", created_at: 2024-05-01T12:30:05.120, )"
            R"(updated_at: 2024-05-02T00:00:00, authentication: {"b": ***, "token": ***}, )"
            R"(authentication_type: Some("bearer"), description: "line\nbreak", )"
            R"(headers: [HttpRequestHeader { enabled: false, name: "Accept", value: "text/plain", )"
            R"(id: Some("h1") }], name: "My \"API\"", encryption_key_challenge: Some("ch"), )"
            R"(setting_validate_certificates: false, setting_follow_redirects: false, )"
            R"(setting_request_timeout: -1, setting_request_message_size: 1024, )"
            R"(setting_dns_overrides: [DnsOverride { hostname: "example.test", )"
            R"(ipv4: ["10.0.0.1"], ipv6: ["::1"], enabled: false }], setting_send_cookies: false, )"
            R"(setting_store_cookies: false, setting_http_version: Http2 })");
  // Looks for the secret on its own, so the check still holds if the expected text above is ever
  // rewritten.
  EXPECT_EQ(debug.find("s3cret"), std::string::npos);
  EXPECT_EQ(codec::to_debug(sample_meta()),
            R"(WorkspaceMeta { model: "workspace_meta", id: "wm_1", workspace_id: "wk_1", )"
            R"(created_at: 1970-01-01T00:00:00, updated_at: 2024-05-01T00:00:00.000000005, )"
            R"(encryption_key: Some(EncryptedKey { encrypted_key: "k" }), )"
            R"(setting_sync_dir: Some("C:\\sync") })");
  // An empty map prints as plain braces with no mask, which shows that no values were present.
  EXPECT_NE(codec::to_debug(Workspace{}).find(" authentication: {}, "), std::string::npos);
}

}  // namespace
}  // namespace quib::models
