/*
 * Runs the API client, the feedback sender and the import download against a test server, and
 * checks both what the server received and what the caller got back. A handler given to each
 * server makes its answers, and the tests read the recorded requests by index afterwards.
 * send_feedback returns nothing, so its outcome is seen through LogCapture, which listens on the
 * logger of the given name. Proxy detection and URL validation need no server, but the proxy test
 * changes the environment of the whole process.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

#include "quib/api/api.hpp"
#include "quib/api/feedback.hpp"
#include "quib/api/import_download.hpp"
#include "quib/http/log.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::api {
namespace {

using http::test_support::Request;
using http::test_support::Server;
using http::test_support::reply;

// Collects a logger's lines while it lives. The sink writes into out by reference, so out is
// declared first and destroyed last. The destructor removes whichever sink was added last, so
// captures on one logger must end in the reverse order of their start.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger& logger;
  explicit LogCapture(std::string_view target) : logger(http::log(target)) {
    // The level comes before the message, so a check can cover both, as in "warning Failed to
    // send".
    sink->set_pattern("%l %v");
    logger.sinks().push_back(sink);
    logger.set_level(spdlog::level::debug);
  }
  ~LogCapture() { logger.sinks().pop_back(); }
  bool has(std::string_view text) const { return out.str().find(text) != std::string::npos; }
};

TEST(ApiClient, SendsItsUserAgentAndAcceptHeaders) {
  Server server([](const Request&) { return reply("{}"); });
  auto client = api_client(false, "1.2.3");
  ASSERT_TRUE(client);
  auto request = http::test_support::get(server.url("/x"));
  // The request's own User-Agent gives way to the client's, while an unrelated header passes
  // through untouched.
  request.headers = {{"X-Own", "1"}, {"User-Agent", "mine"}};
  auto response = client->send(std::move(request));
  ASSERT_TRUE(response) << response.error().message();
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "Quib/1.2.3 (Win; x86_64)");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("X-Own"), "1");
  EXPECT_EQ(user_agent(true, "2.0.0"), "QuibCli/2.0.0 (Win; x86_64)");
}

// All six proxy names are cleared first, since one inherited from outside, such as https_proxy,
// would outrank the http_proxy set below.
TEST(ApiClient, SystemProxyFromTheEnvironment) {
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  {
    LogCapture capture("quib_api");
    EXPECT_FALSE(detect_system_proxy());
    EXPECT_TRUE(capture.has("System proxy detected but not enabled"));
  }
  ::setenv("http_proxy", "proxy.example:3128", 1);
  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  // The setting has no scheme, yet host and port are split correctly; the bypass list is passed on
  // as written.
  EXPECT_EQ(detect_system_proxy(), (SystemProxy{"proxy.example", 3128, "localhost,127.0.0.1"}));
  EXPECT_EQ(get_system_proxy_url(), "http://proxy.example:3128");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

TEST(Feedback, PostsItsKeysInOrderAndOnlyLogsOutcomes) {
  int status = 201;
  // status is captured by reference, so assigning it later changes the next answer. The body
  // starts with a byte-order mark and ends in a byte that is not valid UTF-8, to exercise the
  // repair before logging.
  Server server([&](const Request&) { return reply("\xEF\xBB\xBFnope \xff", status); });
  const FeedbackRequest feedback{"history", "\xc3\xa9\xc3\xa9\xc3\xa9"};
  EXPECT_EQ(feedback_payload(feedback, "1.2.3"),
            "{\"feature\":\"history\",\"text\":\"\xc3\xa9\xc3\xa9\xc3\xa9\",\"appVersion\":\"1.2.3\",\"os\":\"windows\"}");
  {
    LogCapture capture("quib_app_client::feedback");
    send_feedback(feedback, "1.2.3", server.url("/api/v1"));
    // text_len counts bytes, not characters: three letters of two bytes each give 6.
    EXPECT_TRUE(capture.has("feature=history, app_version=1.2.3, os=windows, text_len=6"));
    EXPECT_TRUE(capture.has("Sent feature feedback with status 201 Created"));
    EXPECT_FALSE(capture.has("\xc3\xa9"));  // the text itself is not logged
  }
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/app-feedback");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, feedback_payload(feedback, "1.2.3"));

  status = 404;
  LogCapture capture("quib_app_client::feedback");
  send_feedback({"f", ""}, "1.2.3", server.url("/api/v1"));
  EXPECT_TRUE(capture.has("text_len=0"));
  // The text follows the colon directly, so the byte-order mark is gone, and the bad byte has
  // become U+FFFD.
  EXPECT_TRUE(capture.has("warning Failed to send feature feedback with status 404 Not Found: nope \xef\xbf\xbd"));
  // With no server expected on port 1, this takes the branch for a failed send, which has no
  // status to log.
  send_feedback({"f", "x"}, "1.2.3", "http://127.0.0.1:1/api/v1");
  EXPECT_TRUE(capture.has("warning Failed to send feature feedback: Client error: "));
}

TEST(ImportDownload, ValidatesUrls) {
  EXPECT_EQ(validate_import_url("  example.com/a.json "), "https://example.com/a.json");
  EXPECT_EQ(validate_import_url("http://x/y"), "http://x/y");
  // The ideographic space takes three bytes and the no-break space two, so trimming must step by
  // whole characters.
  EXPECT_EQ(validate_import_url("\u3000 https://x/y\u00a0\n"), "https://x/y");
  // The scheme is compared with case, so capitals are refused and echoed as typed.
  EXPECT_EQ(validate_import_url("HTTP://x").error().text, "Import URL must be http or https, but got HTTP");
  // Whatever stands before the first "://" is reported as the scheme, even when that mark lies in
  // the query.
  EXPECT_EQ(validate_import_url("x/y?next=ftp://z").error().text,
            "Import URL must be http or https, but got x/y?next=ftp");
  EXPECT_EQ(validate_import_url(" "), std::unexpected(ImportError{ImportErrorKind::GenericError, "Import URL must not be empty"}));
  EXPECT_EQ(validate_import_url("file:///etc/passwd").error().text, "Import URL must be http or https, but got file");
}

TEST(ImportDownload, AcceptsExactlyTheCapAndNamesTheFile) {
  Server server([](const Request& r) {
    auto response = reply("");
    // Matched by prefix because the target carries the query "?x=1". This body is exactly 67108864
    // bytes, which passes the cap; the next route adds one byte and must fail.
    if (r.target.starts_with("/export/data.json")) response.generated_size = kImportSizeLimit;
    else if (r.target == "/too-big") response.generated_size = kImportSizeLimit + 1;
    else if (r.target == "/dir/") response.body = "\xff\xfe";
    else if (r.target == "/to-file") return reply("", 302, {{"Location", "file:///etc/passwd"}});
    else if (r.target == "/to-http") return reply("", 302, {{"Location", "/dir/"}});
    else response.status = 404;
    return response;
  });
  auto download = fetch_import_url(server.url("/export/data.json?x=1"));
  ASSERT_TRUE(download) << download.error().text;
  // The query is not part of the name, which comes from the path alone.
  EXPECT_EQ(download->name, "data.json");
  EXPECT_EQ(download->bytes.size(), kImportSizeLimit);
  EXPECT_EQ(server.requests().at(0).header("Accept"), "*/*");
  // A plain client: the application does not name itself to a server the user chose.
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "");

  auto too_big = fetch_import_url(server.url("/too-big"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text, "Import file exceeds the 64 MiB limit");

  download = fetch_import_url(server.url("/dir/"));
  ASSERT_TRUE(download);
  // A path ending in a slash has an empty last segment, so the fallback name is used.
  EXPECT_EQ(download->name, "download");
  EXPECT_EQ(download->bytes, "\xff\xfe");
  // Named from the URL asked for, not where a redirect led.
  download = fetch_import_url(server.url("/to-http"));
  ASSERT_TRUE(download);
  EXPECT_EQ(download->name, "to-http");

  auto to_file = fetch_import_url(server.url("/to-file"));
  ASSERT_FALSE(to_file);
  // Only the start is compared, since the rest is the HTTP client's own wording.
  EXPECT_TRUE(to_file.error().text.starts_with("Failed to fetch " + server.url("/to-file") + ": "));

  // Here the server does answer, so the error gives the status instead of a transport message.
  auto missing = fetch_import_url(server.url("/nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to fetch " + server.url("/nope") + ": responded with 404 Not Found");
}

}  // namespace
}  // namespace quib::api
