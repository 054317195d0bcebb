// Records of every synced kind with something in each member, for the tests.
#pragma once

#include <ostream>
#include <vector>

#include "quib/sync/sync_file.hpp"

namespace quib::sync {
// GoogleTest looks for a PrintTo overload when it prints a value in a failed assertion, so a
// mismatch shows the record's debug text.
inline void PrintTo(const SyncModel& model, std::ostream* os) { *os << codec::to_debug(model); }
}  // namespace quib::sync

namespace quib::sync::test_support {

// Everything but the second and the nanoseconds is fixed: at(5, 250000000) is 2025-01-02
// 03:04:05.25. The cast keeps the low eight bits, so pass 0 to 59.
inline codec::DateTime at(int second, std::uint32_t nanos = 0) {
  return codec::DateTime{2025, 1, 2, 3, 4, static_cast<std::uint8_t>(second), nanos};
}

// Leaves is_public, parent_id and color at their defaults; every_kind() sets them on its own copy.
inline models::Environment environment_example() {
  models::Environment e;
  e.model = "environment";
  e.id = "ev_AbCdEfGhJk";
  e.workspace_id = "wk_AbCdEfGhJk";
  e.created_at = at(5);
  e.updated_at = at(5, 250000000);
  e.name = "Staging";
  e.parent_model = "environment";
  e.variables = {{true, "port", "8080", std::nullopt}, {false, "note", "first line\nsecond line", std::nullopt}};
  e.sort_priority = 1.0;
  return e;
}

// The workspace id is spelled out both here and in environment_example(), so change the two
// together or the environment no longer belongs to this workspace.
inline std::vector<SyncModel> every_kind() {
  models::Workspace w;
  w.id = "wk_AbCdEfGhJk";
  w.created_at = at(1);
  w.updated_at = at(2, 123456000);
  w.authentication = {{"token", "s3cret"}, {"nested", codec::Json::parse(R"({"b":[1,2],"a":null})")}};
  w.authentication_type = "bearer";
  w.description = "A workspace\nwith two lines\n";
  w.headers = {{true, "Accept", "*/*", "hd_1"}, {false, "X-Empty", "", std::nullopt}};
  // Bare in YAML this would read back as a boolean, and "123" below as a number, so both must
  // survive as text.
  w.name = "true";
  w.encryption_key_challenge = "123";
  w.setting_validate_certificates = false;
  w.setting_request_timeout = 30000;
  w.setting_request_message_size = -5;
  w.setting_dns_overrides = {{"db", {"10.0.0.1"}, {"::1", "fe80::1"}, false}, {"x", {}, {}, true}};
  w.setting_store_cookies = false;
  w.setting_http_version = models::HttpVersion::Http2;

  models::Environment e = environment_example();
  e.is_public = true;
  e.parent_id = "";
  e.color = "#ff0000";

  models::Folder f;
  f.id = "fl_1";
  f.workspace_id = w.id;
  f.folder_id = "fl_0";
  f.name = "Folder: one";
  f.sort_priority = -2.5;
  // The flag and the value differ on purpose: swapping the two would change the record.
  f.setting_send_cookies = {true, false};
  f.setting_request_timeout = {true, 1500};
  f.setting_http_version = {true, models::HttpVersion::Http1};

  models::HttpRequest h;
  h.id = "rq_1";
  h.workspace_id = w.id;
  h.folder_id = "fl_1";
  h.body = {{"text", "{\n\t\"a\": 1\n}"}, {"form", codec::Json::parse(R"([{"name":"n","value":"v"}])")}};
  h.body_type = "application/json";
  h.method = "POST";
  // A plain YAML scalar loses its outer blanks, so this name needs quoting to come back unchanged.
  h.name = "  spaced  ";
  // Beyond the range of a 64-bit integer (about 1.8e19), so the value has to stay a floating-point
  // number.
  h.sort_priority = 1e21;
  h.url = "https://example.com/a?b=c";
  h.url_parameters = {{true, "q", "x y", std::nullopt}};
  h.setting_follow_redirects = {true, false};

  models::GrpcRequest g;
  g.id = "gr_1";
  g.workspace_id = w.id;
  g.authentication_type = "basic";
  g.message = "{\"a\": 1}";
  g.metadata = {{true, "k", "v", std::nullopt}};
  g.method = "Get";
  g.service = "pkg.Service";
  g.sort_priority = 0.1;
  g.url = "localhost:50051";

  models::WebsocketRequest s;
  s.id = "wr_1";
  s.workspace_id = w.id;
  s.message = "hello\n";
  s.name = "null";
  s.url = "ws://localhost";
  s.url_parameters = {{false, "a", "b", "p_1"}};
  s.setting_request_message_size = {true, 1024};

  return {SyncModel{w}, SyncModel{e}, SyncModel{f}, SyncModel{h}, SyncModel{g}, SyncModel{s}};
}

}  // namespace quib::sync::test_support
