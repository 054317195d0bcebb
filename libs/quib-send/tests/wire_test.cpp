/*
 * Checks how a stored HttpRequest becomes the request that goes on the wire: its headers, URL,
 * body, timeout and redirect setting. The RequestBuilder tests call the single builder functions
 * with literal input, while the MultipartTest cases mostly go through wire_request with a file in
 * a temporary directory and read the resulting stream. Reading a stream uses it up, so tests that
 * need the bytes again call reopen, which goes back to the source file. One test sends to a local
 * server to see that a body also survives a redirect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "quib/http/manager.hpp"
#include "quib/send/wire.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::send {
namespace {

using http::BytesBody;
using http::Header;
using http::Headers;
using http::SendableBody;
using http::StreamBody;
using models::Json;

models::HttpRequest request(std::string url, std::string method = "GET") {
  models::HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

// A stream is consumed by this call, so a second call on the same body does not give the bytes
// again. A failed read gives "<error>", which then fails the caller's comparison.
std::string bytes_of(SendableBody& body) {
  if (const auto* b = std::get_if<BytesBody>(&body)) return *b->bytes;
  return http::read_all(*std::get<StreamBody>(body).reader).value_or("<error>");
}
std::string bytes_of(std::optional<SendableBody> body) { return body ? bytes_of(*body) : "<none>"; }

TEST(RequestBuilder, HeadersMergeCookiesOnly) {
  auto r = request("http://x");
  // Cookie rows are matched whatever their case and joined with "; " at the place and under the
  // spelling of the first. The two X-A rows stay separate, and the disabled row and the one with
  // no name are dropped.
  r.headers = {{true, "Cookie", "a=1", {}}, {true, "X-A", "1", {}}, {true, "cookie", "b=2", {}},
               {true, "X-A", "2", {}},      {false, "X-Off", "1", {}}, {true, "", "nameless", {}}};
  EXPECT_EQ(collect_headers(r), (Headers{{"Cookie", "a=1; b=2"}, {"X-A", "1"}, {"X-A", "2"}}));
}

TEST(RequestBuilder, UrlsSchemesAndQueryParameters) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // A URL without a scheme gets https for .dev and .app hosts and http otherwise, after the blanks
  // around it are trimmed. An empty URL stays empty, and a scheme already given is kept even for
  // .dev.
  const Case schemes[] = {
      {"", ""},
      {"  example.dev/x ", "https://example.dev/x"},
      {"api.app", "https://api.app"},
      {"example.com/x", "http://example.com/x"},
      {"http://example.dev", "http://example.dev"},
      {"localhost:8080/a", "http://localhost:8080/a"},
  };
  for (const auto& c : schemes) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(build_url(request(c.url)), c.expected);
  }
  const std::vector<Header> params{{"a b", "x&y"}};
  // No "&" is added when nothing but blanks follows the "?"; with q=1 present one is needed.
  // Parameters go in before a fragment, because text after "#" is not part of the query.
  EXPECT_EQ(append_query_params("http://x/p?", params), "http://x/p?a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p? ", params), "http://x/p? a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p?q=1#frag", params), "http://x/p?q=1&a%20b=x%26y#frag");
  EXPECT_EQ(append_query_params("http://x/p", params), "http://x/p?a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p", {}), "http://x/p");

  auto r = request("http://x/users/:id");
  // A parameter whose name matches a placeholder fills the path, encoded so that "4 2" becomes
  // 4%202. One without a placeholder goes to the query, and a disabled one goes nowhere.
  r.url_parameters = {{true, ":id", "4 2", {}}, {true, "q", "1", {}}, {false, "off", "1", {}}};
  EXPECT_EQ(build_url(r), "http://x/users/4%202?q=1");
}

TEST(RequestBuilder, GraphqlGetMovesTheQueryIntoTheUrl) {
  auto r = request("http://x/gql?query=old&keep=1&variables=v&operationName=o#f");
  r.body_type = "graphql";
  // The variables hold only a comment and blanks, so they count as absent. The URL's old query,
  // variables and operationName are removed all the same, which leaves keep=1 ahead of the new
  // values and the fragment at the end.
  r.body = {{"query", "{ a }"}, {"variables", " // none\n "}, {"operationName", "Op"}};
  EXPECT_EQ(build_url(r), "http://x/gql?keep=1&query=%7B%20a%20%7D&operationName=Op#f");
  // The lower-case method shows that GET is recognised in either case; such a request has no body,
  // since its query travels in the URL.
  EXPECT_FALSE(build_graphql_body("get", r.body));
}

TEST(RequestBuilder, GraphqlBodyKeysAndVariables) {
  // Variables that parse once their comment is stripped are embedded as an object. Text that does
  // not parse is sent as a string, blank text is left out, and a missing query becomes an empty
  // string.
  BodyObject body{{"query", "q"}, {"variables", "{\"a\": 1} // c"}, {"operationName", "Op"}};
  EXPECT_EQ(bytes_of(build_graphql_body("POST", body)),
            R"({"operationName":"Op","query":"q","variables":{"a":1}})");
  body = {{"query", "q"}, {"variables", "not json"}};
  EXPECT_EQ(bytes_of(build_graphql_body("POST", body)), R"({"query":"q","variables":"not json"})");
  body = {{"variables", "  "}};
  EXPECT_EQ(bytes_of(build_graphql_body("POST", body)), R"({"query":""})");
}

TEST(RequestBuilder, FormAndTextBodies) {
  BodyObject body{{"form", Json::array({{{"name", "a"}, {"value", "x y"}},
                                        {{"name", "b c"}, {"value", "é&"}},
                                        {{"name", "off"}, {"value", "1"}, {"enabled", false}},
                                        {{"name", ""}, {"value", "1"}}})}};
  // Blanks are encoded as %20 and not as "+", and é as its two UTF-8 bytes, C3 and A9. The
  // disabled and the nameless rows add nothing.
  EXPECT_EQ(bytes_of(build_form_body(body)), "a=x%20y&b%20c=%C3%A9%26");
  // When no enabled row is left there is no body at all, as opposed to an empty one.
  EXPECT_FALSE(build_form_body({{"form", Json::array({{{"name", "a"}, {"enabled", false}}})}}));

  BodyObject text{{"text", "{\"a\": 1} // c\n"}};
  // The template engine's stripping: the comment, the blanks before it and the final line break go.
  EXPECT_EQ(bytes_of(build_text_body(text, "application/json")), "{\"a\": 1}");
  EXPECT_EQ(bytes_of(build_text_body(text, "text/plain")), "{\"a\": 1} // c\n");
  // Comments are stripped only for a JSON content type and only while this flag is not set.
  text["sendJsonComments"] = true;
  EXPECT_EQ(bytes_of(build_text_body(text, "application/json")), "{\"a\": 1} // c\n");
  // This text is not valid JSON even without its comment, so it goes out exactly as written.
  BodyObject invalid{{"text", "{a // c\n"}};
  EXPECT_EQ(bytes_of(build_text_body(invalid, "application/json")), "{a // c\n");
  EXPECT_FALSE(build_text_body({{"text", ""}}, "text/plain"));
}

class MultipartTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's directory,
  // which TearDown deletes whole.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quib-multipart-" + std::to_string(::getpid()));
  // Must stay below dir, as its initial value is built from it.
  std::filesystem::path file = dir / "notes.txt";
  void SetUp() override {
    std::filesystem::create_directories(dir);
    // Written anew for each test, because some tests overwrite, extend or delete it. The temporary
    // stream closes at the end of the statement, so the bytes are on disk before the test body
    // runs.
    std::ofstream(file, std::ios::binary) << "file bytes";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(MultipartTest, ByteExactBodyAndContentType) {
  auto r = request("http://x", "POST");
  r.body_type = "multipart/form-data";
  r.body = {{"form", Json::array({{{"name", "greeting"}, {"value", "hi"}},
                                  {{"name", "doc"}, {"file", file.string()}},
                                  {{"name", "typed"}, {"value", "{}"}, {"contentType", "application/json"}}})}};
  const models::ResolvedRequestSettings settings;
  auto sendable = wire_request(r, settings);
  ASSERT_TRUE(sendable) << sendable.error().message();
  const std::string b = "------QuibFormBoundary";
  // A plain value has no Content-Type line unless its row names one. A file part takes its name
  // from the path and its type from the .txt extension.
  const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"greeting\"\r\n\r\nhi\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
                               "Content-Type: text/plain\r\n\r\nfile bytes\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"typed\"\r\n"
                               "Content-Type: application/json\r\n\r\n{}\r\n"
                               "--" + b + "--\r\n";
  auto& stream = std::get<StreamBody>(*sendable->body);
  // The length is announced before the body is read, so it has to count every delimiter and line
  // break along with the file's own bytes.
  EXPECT_EQ(stream.content_length, expected.size());
  EXPECT_EQ(http::read_all(*stream.reader).value_or("<error>"), expected);
  EXPECT_EQ(sendable->headers, (Headers{{"Content-Type", "multipart/form-data; boundary=" + b}}));

  // A boundary given in the request's own header is used, but only up to a second "=": "abc=def"
  // is cut to "abc", and the header is rewritten to say so. The header keeps its spelling and is
  // not added twice.
  r.headers = {{true, "content-type", "multipart/form-data; boundary=abc=def", {}}};
  sendable = wire_request(r, settings);
  ASSERT_TRUE(sendable);
  EXPECT_EQ(sendable->headers, (Headers{{"content-type", "multipart/form-data; boundary=abc"}}));
}

TEST_F(MultipartTest, MissingFilesFailAndNamesAreEscaped) {
  BodyObject body{{"form", Json::array({{{"name", "doc"}, {"file", (dir / "gone.bin").string()}}})}};
  auto built = build_multipart_body(body, "b");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Request failed with File not found: " + (dir / "gone.bin").string());
  // The outer result is a success and the optional inside it is empty: a form without rows is no
  // error, it just has no body.
  EXPECT_FALSE(*build_multipart_body({{"form", Json::array()}}, "b"));

  // As the HTML standard's multipart/form-data encoding escapes them: a name cannot end its
  // header or write one of its own.
  struct Case {
    Json row;
    std::string disposition;
  };
  // Quotes and line breaks become %22, %0D and %0A. Backslashes and percent signs pass through, so
  // a name that already contains %22 is left as it is.
  const Case cases[] = {
      {{{"name", "a\"; x=\"y"}, {"value", "1"}}, "name=\"a%22; x=%22y\""},
      {{{"name", "a\r\nX: 1"}, {"value", "1"}}, "name=\"a%0D%0AX: 1\""},
      {{{"name", "a\\b%22"}, {"value", "1"}}, "name=\"a\\b%22\""},
      {{{"name", "f"}, {"file", file.string()}, {"filename", "n\".txt\n"}}, "name=\"f\"; filename=\"n%22.txt%0A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump());
    built = build_multipart_body({{"form", Json::array({c.row})}}, "BOUNDARY");
    ASSERT_TRUE(built && *built);
    const std::string text = bytes_of((*built)->body);
    EXPECT_TRUE(text.starts_with("--BOUNDARY\r\nContent-Disposition: form-data; " + c.disposition + "\r\n")) << text;
  }
}

// The parts of a multipart body, split at the boundary its Content-Type names: (headers, content).
std::vector<std::pair<std::string, std::string>> parts_of(const std::string& content_type, const std::string& body) {
  // Everything after "boundary=" (9 characters) is taken as the boundary, so it must be the last
  // parameter of the header.
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  const std::string delimiter = "--" + content_type.substr(at + 9);
  std::vector<std::pair<std::string, std::string>> parts;
  if (!body.starts_with(delimiter + "\r\n")) return parts;
  std::size_t pos = delimiter.size() + 2;
  while (true) {
    // The line break before a delimiter belongs to the delimiter and not to the part, so it is
    // left out of the content.
    const auto end = body.find("\r\n" + delimiter, pos);
    // A body that breaks off before its closing delimiter gives just the parts completed so far,
    // which the callers notice by their number or content.
    if (end == std::string::npos) return parts;
    const std::string part = body.substr(pos, end - pos);
    const auto blank = part.find("\r\n\r\n");
    parts.emplace_back(part.substr(0, blank), blank == std::string::npos ? "" : part.substr(blank + 4));
    pos = end + 2 + delimiter.size();
    // "--" right after the delimiter marks the end of the body. Otherwise a line break follows,
    // and the next part starts two bytes on.
    if (body.compare(pos, 4, "--\r\n") == 0) return parts;
    pos += 2;
  }
}

// Content holding the fixed boundary (a file across a read-block edge, a value) moves the body
// to a boundary none holds; the body then arrives whole at a server, also through a 307 or 308.
TEST_F(MultipartTest, ContentHoldingTheBoundaryArrivesWhole) {
  const std::string fixed = "------QuibFormBoundary";
  // After 65530 filler bytes and "\r\n--", the boundary text starts at offset 65534 and so runs
  // across offset 65536. A search that looked at each 64 KiB block alone would miss it.
  const std::string file_bytes = std::string(65530, 'x') + "\r\n--" + fixed + "\r\nContent-Disposition: "
                                 "form-data; name=\"forged\"\r\n\r\nevil\r\n--" + fixed + "--\r\n tail";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << file_bytes;
  auto r = request("", "POST");
  r.body_type = "multipart/form-data";
  r.body = {{"form", Json::array({{{"name", "doc"}, {"file", file.string()}}, {{"name", "after"}, {"value", "kept"}}})}};
  models::ResolvedRequestSettings settings;
  settings.follow_redirects.value = true;

  http::test_support::Server server([](const http::test_support::Request& request) {
    // 307 and 308 oblige the client to repeat the method and the body, so the body has to be
    // produced a second time for /landing.
    if (request.target == "/307" || request.target == "/308")
      return http::test_support::reply("", std::stoi(request.target.substr(1)), {{"Location", "/landing"}});
    return http::test_support::reply("ok");
  });
  http::HttpConnectionManager manager;
  http::HttpSendHook hook;
  hook.connection_id = "pctx_test";
  hook.manager = &manager;
  for (const std::string path : {"/direct", "/307", "/308"}) {
    SCOPED_TRACE(path);
    r.url = server.url(path);
    // Built again in each round, because the send below moves the request away and the URL
    // differs.
    auto sendable = wire_request(r, settings);
    ASSERT_TRUE(sendable) << sendable.error().message();
    const std::string content_type = sendable->headers.at(0).second;
    EXPECT_TRUE(content_type.starts_with("multipart/form-data; boundary=" + fixed)) << content_type;
    // The replacement boundary extends the fixed one, so it starts the same and must be longer.
    EXPECT_GT(content_type.size(), std::string("multipart/form-data; boundary=").size() + fixed.size());
    auto outcome = hook.send(http::test_support::bounded(std::move(*sendable)), nullptr, {});
    ASSERT_TRUE(std::holds_alternative<http::SendableHttpResponse>(outcome))
        << (std::holds_alternative<http::Error>(outcome) ? std::get<http::Error>(outcome).message() : "no client");
    EXPECT_EQ(std::get<http::SendableHttpResponse>(outcome).status, 200);

    // After a redirect the last request is the one to /landing. Its Content-Type must still name
    // the boundary used in the body that was sent again.
    const auto arrived = server.requests().back();
    EXPECT_EQ(arrived.target, path == "/direct" ? "/direct" : "/landing");
    EXPECT_EQ(arrived.header("Content-Type"), content_type);
    const auto parts = parts_of(content_type, arrived.body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "Content-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
                              "Content-Type: text/plain");
    // Compared as a plain condition, so a mismatch prints the size and not the whole file.
    EXPECT_TRUE(parts[0].second == file_bytes) << "the file arrived with " << parts[0].second.size() << " bytes";
    EXPECT_EQ(parts[1], (std::pair<std::string, std::string>{"Content-Disposition: form-data; name=\"after\"", "kept"}));
  }

  // A value holding it does the same; a body with no such content keeps the fixed boundary.
  auto built = build_multipart_body({{"form", Json::array({{{"name", "v"}, {"value", "a--" + fixed + "b"}}})}}, fixed);
  ASSERT_TRUE(built && *built);
  // Finding the boundary anywhere in a value is enough to change it, even in mid-line where it
  // could not act as a delimiter.
  EXPECT_NE((*built)->boundary, fixed);
  EXPECT_EQ(parts_of("boundary=" + (*built)->boundary, bytes_of((*built)->body)).at(0).second, "a--" + fixed + "b");
  built = build_multipart_body({{"form", Json::array({{{"name", "v"}, {"value", "plain"}}})}}, fixed);
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((*built)->boundary, fixed);
}

// A file body and a multipart body open again from their sources; a source gone fails with why.
TEST_F(MultipartTest, StreamedBodiesReopenFromTheirSources) {
  auto r = request("http://x", "POST");
  r.body_type = "binary";
  r.body = {{"filePath", file.string()}};
  auto binary = wire_request(r, {});
  ASSERT_TRUE(binary);
  auto& stream = std::get<StreamBody>(*binary->body);
  EXPECT_EQ(http::read_all(*stream.reader).value_or("<error>"), "file bytes");
  std::ofstream(file, std::ios::binary | std::ios::app) << ", grown";
  auto again = stream.reopen();
  ASSERT_TRUE(again) << again.error();
  // The 10 bytes first written plus the 7 of ", grown": reopening measures the file again and does
  // not reuse the earlier length.
  EXPECT_EQ(again->content_length, 17u);
  EXPECT_EQ(http::read_all(*again->reader).value_or("<error>"), "file bytes, grown");
  // A reopened body can itself be reopened, which a chain of several redirects needs.
  ASSERT_TRUE(again->reopen);

  r.body_type = "multipart/form-data";
  r.body = {{"form", Json::array({{{"name", "doc"}, {"file", file.string()}}})}};
  auto multipart = wire_request(r, {});
  ASSERT_TRUE(multipart);
  auto& parts = std::get<StreamBody>(*multipart->body);
  const std::string first = http::read_all(*parts.reader).value_or("<error>");
  auto reopened = parts.reopen();
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->content_length, first.size());
  // Equal bytes also mean that the boundary stayed the same, as the Content-Type header already
  // sent depends on it.
  EXPECT_EQ(http::read_all(*reopened->reader).value_or("<error>"), first);

  // With the source gone, both kinds of body fail when reopened, before any byte is read, and each
  // gives its own message.
  std::filesystem::remove(file);
  auto gone = parts.reopen();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "File not found: " + file.string());
  auto gone_binary = stream.reopen();
  ASSERT_FALSE(gone_binary);
  EXPECT_TRUE(gone_binary.error().starts_with("Failed to get file metadata: ")) << gone_binary.error();
}

TEST_F(MultipartTest, BinaryBodyAndSettings) {
  auto r = request("http://x", "post");
  r.body_type = "binary";
  r.body = {{"filePath", file.string()}};
  models::ResolvedRequestSettings settings;
  settings.request_timeout.value = 1500;
  settings.follow_redirects.value = false;
  auto sendable = wire_request(r, settings);
  ASSERT_TRUE(sendable);
  // The method was given in lower case and is sent in upper case.
  EXPECT_EQ(sendable->method, "POST");
  EXPECT_EQ(sendable->timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(sendable->follow_redirects);
  EXPECT_EQ(std::get<StreamBody>(*sendable->body).content_length, 10u);
  r.body = {{"filePath", (dir / "gone").string()}};
  auto missing = wire_request(r, settings);
  ASSERT_FALSE(missing);
  // Only the start and the end of the message are compared; the system's own reason stands between
  // them.
  EXPECT_TRUE(missing.error().message().starts_with("Request failed with Failed to get file metadata: "));
  EXPECT_TRUE(missing.error().message().ends_with(": " + (dir / "gone").string())) << missing.error().message();
}

// A missing file is named whole: a relative path with the place it was looked for, which is this
// process's directory, not that of whoever stored it.
TEST_F(MultipartTest, AMissingFileIsNamedWhereItWasLookedFor) {
  // Built from the current directory at run time, so the test passes wherever it is started.
  // Absolute paths, as in the tests above, get no such addition.
  const std::string looked_for =
      " (looked for as " + (std::filesystem::current_path() / "only-here.txt").string() +
      ": a relative path is read from the directory the running copy started in; store an absolute one)";
  struct Case {
    std::string body_type;
    models::Json body;
    std::string error;
  };
  const Case cases[] = {
      {"binary", {{"filePath", "only-here.txt"}},
       "Request failed with Failed to get file metadata: No such file or directory: only-here.txt" + looked_for},
      {"multipart/form-data", {{"form", {{{"name", "f"}, {"file", "only-here.txt"}}}}},
       "Request failed with File not found: only-here.txt" + looked_for},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_type);
    auto r = request("http://x", "post");
    r.body_type = c.body_type;
    // The table holds each body as one JSON value, while a request stores its body as a map of
    // top-level keys.
    r.body = c.body.get<std::map<std::string, models::Json>>();
    auto built = wire_request(r, models::ResolvedRequestSettings{});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quib::send
