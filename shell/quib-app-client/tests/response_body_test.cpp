// cmd_http_response_body through `rpc` over the real IPC server, with responses and body files
// written through the models API into a real db.sqlite and responses directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quib/app_client/services.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/codec/json.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/workspace.hpp"
#include "quib/shell/ipc.hpp"
#include "app_fixture.hpp"
#include "../src/commands/command_body.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Runs the application with one workspace and one request, to which the responses made here
// belong. Tests store a response through the models API with response() or response_with_body(),
// then read it back with body(), which goes through an IPC client, so the checks are on the
// command's own reply. outside_ is a separate directory for files the command must refuse to read.
class ResponseBodyApp : public AppFixture {
 public:
  ResponseBodyApp() {
    // Comes first: the responses directory and the query manager are both taken from the
    // application's state.
    start();
    responses_ = app().state<ResponsesDir>().path;
    fs::create_directories(responses_);
    outside_ = temp_dir();
    // The workspace is stored before the request, which needs its generated id. An error from
    // either upsert leaves the lambda as the transaction's result.
    auto request = query_manager_state(app()).with_tx(
        [&](models::ClientDb& db) -> std::expected<models::HttpRequest, models::ModelError> {
          models::Workspace workspace;
          workspace.name = "W";
          auto stored = db.upsert(workspace, source_);
          if (!stored) return std::unexpected(stored.error());
          models::HttpRequest created;
          created.workspace_id = stored->id;
          return db.upsert(created, source_);
        });
    // EXPECT, since gtest's fatal assertions cannot be used in a constructor. The test goes on
    // after a failure, hence the guard before the dereference.
    EXPECT_TRUE(request) << request.error().message();
    if (request) request_ = *request;
  }
  ~ResponseBodyApp() {
    // The error_code overload, so that a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(outside_, ignored);
  }

  // A closed response with these headers and body path; its id.
  std::string response(std::optional<std::string> body_path,
                       std::vector<models::HttpResponseHeader> headers = {}) {
    models::HttpResponse response;
    response.workspace_id = request_.workspace_id;
    response.request_id = request_.id;
    response.state = models::HttpResponseState::Closed;
    response.body_path = std::move(body_path);
    response.headers = std::move(headers);
    auto stored = query_manager_state(app()).with_tx(
        [&](models::ClientDb& db) { return db.upsert(response, source_); });
    EXPECT_TRUE(stored) << stored.error().message();
    // A failed upsert has failed the test by now; the empty id just lets the caller continue.
    return stored ? stored->id : std::string();
  }
  // A response whose body file in the responses directory holds `bytes`.
  std::string response_with_body(std::string_view bytes, std::string content_type) {
    // The body file is named by the response's id, which exists only once the record is stored. So
    // the record is stored without a body, the file written, and the record stored again with its
    // path.
    auto id = response(std::nullopt);
    const auto path = responses_ / id;
    // The stream is a temporary: it is closed at the end of this statement, so the bytes are in
    // the file before any command reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    auto reader = query_manager_db(app()).value();
    auto stored = get_http_response(reader, id);
    stored->body_path = path.string();
    // An empty content_type leaves the response with no headers at all, which is not the same as
    // an empty header.
    if (!content_type.empty()) stored->headers = {{"Content-Type", std::move(content_type)}};
    EXPECT_TRUE(query_manager_state(app()).with_tx(
        [&](models::ClientDb& db) { return db.upsert(*stored, source_); }));
    return id;
  }

  // Without a filter the key is left out of the payload; an empty filter is sent as an empty
  // string, so tests can tell the two apart.
  std::expected<std::string, std::string> body(shell::IpcClient& client, std::string_view id,
                                               std::optional<std::string> filter = std::nullopt) {
    Json payload{{"responseId", id}};
    if (filter) payload["filter"] = *filter;
    return client.rpc("cmd_http_response_body", payload.dump());
  }

  fs::path responses_;
  fs::path outside_;
  models::HttpRequest request_;
  models::UpdateSource source_ = models::UpdateSourceBackground{};
};

// The reply for a body that could be read. It is compared as text, which holds the reply to
// exactly these two keys.
std::string filtered(std::string_view content) {
  return Json{{"content", content}, {"error", nullptr}}.dump();
}

TEST(ResponseBody, DecodesTheBodyFileByItsCharset) {
  ResponseBodyApp app;
  auto client = app.client("main_0");
  struct Case {
    std::string_view name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // 0x80 is the euro sign in windows-1252 but a control character in true iso-8859-1, so the first
  // row tells them apart. Without a charset the body is read as UTF-8, where a lone 0xE9 becomes
  // U+FFFD. A UTF-8 mark beats the label and is dropped: C3 A9 gives one letter, not
  // windows-1252's two. An unknown label falls back to UTF-8 but keeps the mark as U+FEFF. The
  // literal there is split because "a" would otherwise be taken into the hex escape.
  const Case cases[] = {
      {"iso-8859-1 as windows-1252", "text/plain; charset=iso-8859-1", "H\xE9\x80", "H\u00E9\u20AC"},
      {"no charset", "application/json", "H\xE9", "H\uFFFD"},
      {"utf-8 mark over the label", "text/html; charset=windows-1252", "\xEF\xBB\xBF\xC3\xA9",
       "\u00E9"},
      {"unknown label", "text/plain; charset=klingon", "\xEF\xBB\xBF" "a", "\uFEFF" "a"},
      {"no content type", "", "{\"a\":1}", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = app.body(client, app.response_with_body(c.bytes, c.content_type));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, filtered(c.text));
  }

  // The first header named content-type, in any case, gives the charset.
  const auto path = app.responses_ / "two-headers";
  // 0xE9 is a letter in latin1 and malformed in UTF-8, so the text shows which header was used.
  std::ofstream(path, std::ios::binary) << "\xE9";
  auto two = app.response(path.string(), {{"Content-Type", "text/plain; charset=latin1"},
                                          {"content-type", "text/plain; charset=utf-8"}});
  EXPECT_EQ(app.body(client, two), filtered("\u00E9"));
}

// The filters themselves run in the bundled plugins (plugin_host_test); this application has the
// test plugins alone.
TEST(ResponseBody, AnEmptyFilterOrNoBodyAsksNoPlugin) {
  ResponseBodyApp app;
  auto client = app.client("main_0");
  const auto id = app.response_with_body("{\"a\":[1]}", "application/json");
  // An empty filter gives the whole body, as no filter does.
  EXPECT_EQ(app.body(client, id, ""), filtered("{\"a\":[1]}"));
  // With no body path the content is empty even though a filter is given.
  EXPECT_EQ(app.body(client, app.response(std::nullopt), "$.a"), filtered(""));
  // The counterpart: a real filter over a real body does look for its plugin, so the two replies
  // above came without that lookup.
  EXPECT_EQ(app.body(client, id, "$.a[0]"), std::unexpected(std::string("Plugin not found: @quib/filter-jsonpath")));
}

TEST(ResponseBody, UnreadableAndOutsideBodiesAreNotFound) {
  ResponseBodyApp app;
  auto client = app.client("main_0");
  const auto deleted = app.response_with_body("gone", "text/plain");
  fs::remove(app.responses_ / deleted);

  const auto secret = app.outside_ / "secret";
  std::ofstream(secret) << "secret";
  // The link's own path lies inside the directory and only its target is outside, so comparing the
  // path's text would let it through.
  fs::create_symlink(secret, app.responses_ / "link-out");
  fs::create_directories(app.responses_ / "sub");

  // The path with ".." starts inside the directory and resolves to db.sqlite beside it. The last
  // rows are directories, not files, and an empty path, which is refused although a response with
  // no path at all reads as empty content.
  const std::string paths[] = {
      (app.responses_ / deleted).string(),
      "/etc/passwd",
      secret.string(),
      (app.responses_ / "link-out").string(),
      (app.responses_ / ".." / app.responses_.filename() / ".." / "db.sqlite").string(),
      (app.responses_ / "sub").string(),
      app.responses_.string(),
      "",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto reply = app.body(client, app.response(path));
    ASSERT_FALSE(reply) << *reply;
    // The same words for a missing file and a refused one, so the reply does not tell which it
    // was.
    EXPECT_EQ(reply.error(), "Failed to find response body");
  }
  // A body inside the directory still reads.
  const auto inside = app.response_with_body("ok", "text/plain");
  EXPECT_EQ(app.body(client, inside), filtered("ok"));
}

// A body whose text no reply could carry is refused with the way out, in the same words
// whichever way it is found: by its size alone, before it is read (a sparse file here) or once its
// first bytes tell UTF-8, or as its text is made, once the text with its escapes (each NUL is six
// bytes in the reply) passes the bound. One just within the bound is still read.
TEST(ResponseBody, ABodyPastWhatAReplyCarriesIsRefusedWithTheWayOut) {
  ResponseBodyApp app;
  auto client = app.client("main_0");
  struct Case {
    std::string_view name;
    std::uintmax_t size;
    std::string content_type;
  };
  // A UTF-16 body can halve as UTF-8 text, two bytes for each ASCII character, so a size just past
  // the bound does not settle the matter before the charset is known.
  const std::uintmax_t most = std::uintmax_t{2} * shell::kMaxMessageBytes;
  // The last row is far below the bound in bytes: at 256 MiB, 268435456 / 6 + 1 is 44739243 NULs,
  // whose escapes take 268435458 bytes, two too many.
  const Case cases[] = {
      {"past twice the bound", most + 2, "text/plain"},
      {"utf-8 past the bound", shell::kMaxMessageBytes + 4, "text/plain"},
      {"escapes past the bound", shell::kMaxMessageBytes / 6 + 1, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = app.response_with_body("", c.content_type);
    // Growing the empty file leaves a hole that reads as NUL bytes, so the sizes need no such
    // amount of data written.
    fs::resize_file(app.responses_ / id, c.size);
    auto refused = app.body(client, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The response body is " + std::to_string(c.size) +
                                   " bytes, more than its text could be in the 256 MiB one reply may hold: "
                                   "cmd_save_response copies it anywhere, at any size");
    fs::remove(app.responses_ / id);
  }
  const auto small = app.response_with_body("ok", "text/plain");
  EXPECT_EQ(app.body(client, small), filtered("ok"));
}

TEST(ResponseBody, LookupAndDecodeFailuresAnswerTheirText) {
  ResponseBodyApp app;
  auto client = app.client("main_0");
  auto missing = app.body(client, "rs_missing");
  ASSERT_FALSE(missing);
  // The expected text comes from the lookup itself: the command must pass the model error on
  // unchanged.
  auto db = query_manager_db(app.app()).value();
  EXPECT_EQ(missing.error(), get_http_response(db, "rs_missing").error().message());

  // The payload is valid JSON without the required field, so decoding fails before any lookup; the
  // error has to name the field.
  auto undecodable = client.rpc("cmd_http_response_body", R"({"filter":"x"})");
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().find("responseId"), std::string::npos) << undecodable.error();
}

TEST(ResponseBody, FilterPluginFollowsTheContentType) {
  struct Case {
    std::string_view content_type;
    std::string_view plugin;
  };
  // The rows cover "html" and "xml" in any case and anywhere in the value, even in a parameter, as
  // in profile=XML. Other types, and none at all, go to the JSONPath filter.
  const Case cases[] = {
      {"application/xhtml+xml", "@quib/filter-xpath"},
      {"Text/HTML; charset=utf-8", "@quib/filter-xpath"},
      {"application/soap+xml", "@quib/filter-xpath"},
      {"text/plain; profile=XML", "@quib/filter-xpath"},
      {"application/json", "@quib/filter-jsonpath"},
      {"text/plain", "@quib/filter-jsonpath"},
      {"", "@quib/filter-jsonpath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(plugins::filter_plugin_name(c.content_type), c.plugin);
  }
}

}  // namespace
}  // namespace quib::app_client
