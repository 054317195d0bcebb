/*
 * Checks how a stored request model becomes what is sent: its headers, its URL, and its GraphQL,
 * form, text, multipart or binary body. Most cases call one builder and compare exact text, so a
 * change in key order, escaping or line ends shows up; a few go through
 * `SendableHttpRequest::from_http_request` to see the parts work together. Bodies come either as
 * bytes in memory or as a stream, and `bytes_of` flattens both for comparison. Tests that need a
 * file share a fixture that makes a temporary directory for each test and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quib/http/types.hpp"
#include "support/http_testing.hpp"

namespace quib::http {
namespace {

using models::Json;

// Stand-ins for the template engine's strippers: "//" line comments only.
std::string strip_line_comments(std::string_view text) {
  // Copies up to each "//", then goes on from the line break itself, so the break is kept: "1 //
  // c\n" becomes "1 \n". It does not know about quotes, so a "//" inside a JSON string is cut as
  // well; test inputs must avoid one.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = text.find("//", pos);
    if (c == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, c - pos);
    pos = text.find('\n', c);
    if (pos == std::string_view::npos) break;
  }
  return out;
}
// The first stripper always strips. The second gives back the original text when the stripped one
// is not valid JSON, which the invalid text body below relies on.
const JsonCommentStrippers kStrippers{
    strip_line_comments, [](std::string_view t) {
      const std::string s = strip_line_comments(t);
      return Json::accept(s) ? s : std::string(t);
    }};

models::HttpRequest request(std::string url, std::string method = "GET") {
  models::HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

// The markers keep a missing body and a failed read apart from an empty body, which gives "".
std::string bytes_of(const std::optional<SendableBody>& body) {
  if (!body) return "<none>";
  if (const auto* b = std::get_if<BytesBody>(&*body)) return *b->bytes;
  auto& stream = const_cast<StreamBody&>(std::get<StreamBody>(*body));
  return read_all(*stream.reader).value_or("<error>");
}

TEST(RequestBuilder, HeadersMergeCookiesOnly) {
  auto r = request("http://x");
  // Cookies are joined under the first one's spelling, while the two "X-A" headers both stay. The
  // disabled row and the one with no name are left out.
  r.headers = {{true, "Cookie", "a=1", {}}, {true, "X-A", "1", {}}, {true, "cookie", "b=2", {}},
               {true, "X-A", "2", {}},      {false, "X-Off", "1", {}}, {true, "", "nameless", {}}};
  EXPECT_EQ(collect_headers(r), (Headers{{"Cookie", "a=1; b=2"}, {"X-A", "1"}, {"X-A", "2"}}));

  SendableHttpRequest sendable;
  // Here a repeated name replaces the value instead of adding a header, unlike in
  // `collect_headers`. The spelling already in the list stays.
  sendable.headers = {{"content-type", "a"}, {"Cookie", "x=1"}};
  sendable.insert_header("Content-Type", "b");
  sendable.insert_header("COOKIE", "y=2");
  sendable.insert_header("Authorization", "Bearer t");
  EXPECT_EQ(sendable.headers, (Headers{{"content-type", "b"}, {"Cookie", "x=1; y=2"}, {"Authorization", "Bearer t"}}));
}

TEST(RequestBuilder, UrlsSchemesAndQueryParameters) {
  struct Case {
    std::string url;
    std::string expected;
  };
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
    EXPECT_EQ(build_url(request(c.url), kStrippers), c.expected);
  }
  const std::vector<Header> params{{"a b", "x&y"}};
  // A "&" is put in only after a query that holds something, and the parameters go before the
  // fragment. The blank query in the second case counts as empty, yet its space is kept.
  EXPECT_EQ(append_query_params("http://x/p?", params), "http://x/p?a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p? ", params), "http://x/p? a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p?q=1#frag", params), "http://x/p?q=1&a%20b=x%26y#frag");
  EXPECT_EQ(append_query_params("http://x/p", params), "http://x/p?a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p", {}), "http://x/p");

  auto r = request("http://x/users/:id");
  // ":id" fills its placeholder in the path, with the space escaped, and is not repeated in the
  // query. "q" has no placeholder, so it becomes a query parameter; the disabled row does neither.
  r.url_parameters = {{true, ":id", "4 2", {}}, {true, "q", "1", {}}, {false, "off", "1", {}}};
  EXPECT_EQ(build_url(r, kStrippers), "http://x/users/4%202?q=1");
}

TEST(RequestBuilder, GraphqlGetMovesTheQueryIntoTheUrl) {
  // The three GraphQL parameters already in the URL are removed, not doubled, and "keep" stays in
  // front of the new ones. The variables hold nothing but a comment, so once stripped they add no
  // parameter.
  auto r = request("http://x/gql?query=old&keep=1&variables=v&operationName=o#f");
  r.body_type = "graphql";
  r.body = {{"query", "{ a }"}, {"variables", " // none\n "}, {"operationName", "Op"}};
  EXPECT_EQ(build_url(r, kStrippers), "http://x/gql?keep=1&query=%7B%20a%20%7D&operationName=Op#f");
  // With GET everything is in the URL, so there is no body; the method is matched in lower case
  // too.
  EXPECT_FALSE(build_graphql_body("get", r.body, kStrippers));
}

TEST(RequestBuilder, GraphqlBodyKeysAndVariables) {
  // Variables that parse after stripping are embedded as an object, not as a quoted string.
  BodyObject body{{"query", "q"}, {"variables", "{\"a\": 1} // c"}, {"operationName", "Op"}};
  EXPECT_EQ(bytes_of(build_graphql_body("POST", body, kStrippers)),
            R"({"operationName":"Op","query":"q","variables":{"a":1}})");
  // Text that is not JSON is still sent, as a string, so the server can answer for it.
  body = {{"query", "q"}, {"variables", "not json"}};
  EXPECT_EQ(bytes_of(build_graphql_body("POST", body, kStrippers)), R"({"query":"q","variables":"not json"})");
  // Blank variables are left out, but a missing query is written as an empty one.
  body = {{"variables", "  "}};
  EXPECT_EQ(bytes_of(build_graphql_body("POST", body, kStrippers)), R"({"query":""})");
}

TEST(RequestBuilder, FormAndTextBodies) {
  // The last two rows, one disabled and one without a name, must not appear. "é" is two bytes in
  // UTF-8, hence "%C3%A9", and a space is written "%20", not "+".
  BodyObject body{{"form", Json::array({{{"name", "a"}, {"value", "x y"}},
                                        {{"name", "b c"}, {"value", "é&"}},
                                        {{"name", "off"}, {"value", "1"}, {"enabled", false}},
                                        {{"name", ""}, {"value", "1"}}})}};
  EXPECT_EQ(bytes_of(build_form_body(body)), "a=x%20y&b%20c=%C3%A9%26");
  // When no row is left there is no body at all, rather than an empty one.
  EXPECT_FALSE(build_form_body({{"form", Json::array({{{"name", "a"}, {"enabled", false}}})}}));

  // Comments are stripped only for a JSON content type, and `sendJsonComments` turns that off.
  BodyObject text{{"text", "{\"a\": 1} // c\n"}};
  EXPECT_EQ(bytes_of(build_text_body(text, "application/json", kStrippers)), "{\"a\": 1} \n");
  EXPECT_EQ(bytes_of(build_text_body(text, "text/plain", kStrippers)), "{\"a\": 1} // c\n");
  text["sendJsonComments"] = true;
  EXPECT_EQ(bytes_of(build_text_body(text, "application/json", kStrippers)), "{\"a\": 1} // c\n");
  // "{a " is not JSON even without its comment, so the text goes out exactly as typed.
  BodyObject invalid{{"text", "{a // c\n"}};
  EXPECT_EQ(bytes_of(build_text_body(invalid, "application/json", kStrippers)), "{a // c\n");
  EXPECT_FALSE(build_text_body({{"text", ""}}, "text/plain", kStrippers));
}

class MultipartTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side out of each other's directory, which
  // `TearDown` deletes whole.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quib-multipart-" + std::to_string(::getpid()));
  std::filesystem::path file = dir / "notes.txt";
  void SetUp() override {
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // test reads them. The multipart and binary tests depend on this exact text.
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
  auto sendable = SendableHttpRequest::from_http_request(r, settings, kStrippers);
  ASSERT_TRUE(sendable) << sendable.error().message();
  // The boundary as the header names it. Each delimiter line in the body puts two more dashes
  // before it, and the last one two after it as well.
  const std::string b = "------QuibFormBoundary";
  const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"greeting\"\r\n\r\nhi\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
                               "Content-Type: text/plain\r\n\r\nfile bytes\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"typed\"\r\n"
                               "Content-Type: application/json\r\n\r\n{}\r\n"
                               "--" + b + "--\r\n";
  auto& stream = std::get<StreamBody>(*sendable->body);
  // The length is announced before the stream is read, so it must match the bytes that then come
  // out.
  EXPECT_EQ(stream.content_length, expected.size());
  EXPECT_EQ(read_all(*stream.reader).value_or("<error>"), expected);
  EXPECT_EQ(sendable->headers, (Headers{{"Content-Type", "multipart/form-data; boundary=" + b}}));

  // A content type the request already has keeps its name's spelling, and its boundary ends at the
  // second "=": "abc=def" is sent as "abc".
  r.headers = {{true, "content-type", "multipart/form-data; boundary=abc=def", {}}};
  sendable = SendableHttpRequest::from_http_request(r, settings, kStrippers);
  ASSERT_TRUE(sendable);
  EXPECT_EQ(sendable->headers, (Headers{{"content-type", "multipart/form-data; boundary=abc"}}));
}

TEST_F(MultipartTest, MissingFilesAndUnsafeNamesFail) {
  BodyObject body{{"form", Json::array({{{"name", "doc"}, {"file", (dir / "gone.bin").string()}}})}};
  auto built = build_multipart_body(body, "b");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Request failed with File not found: " + (dir / "gone.bin").string());
  // A quote would end the quoted name early, and a line break would start a header inside the
  // part. Such names and file names are refused with an error, not escaped.
  for (const auto& row : {Json{{"name", "a\"; x=\"y"}, {"value", "1"}}, Json{{"name", "a\r\nX: 1"}, {"value", "1"}},
                          Json{{"name", "a"}, {"file", file.string()}, {"filename", "n\".txt"}}}) {
    SCOPED_TRACE(row.dump());
    built = build_multipart_body({{"form", Json::array({row})}}, "b");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ErrorKind::RequestError);
  }
  // The star opens the outer result, which holds no error; the optional inside it is empty, as a
  // form without rows has no body.
  EXPECT_FALSE(*build_multipart_body({{"form", Json::array()}}, "b"));
}

TEST_F(MultipartTest, BinaryBodyAndSettings) {
  // The method is given in lower case to show that it is sent in upper case.
  auto r = request("http://x", "post");
  r.body_type = "binary";
  r.body = {{"filePath", file.string()}};
  models::ResolvedRequestSettings settings;
  settings.request_timeout.value = 1500;
  settings.follow_redirects.value = false;
  auto sendable = SendableHttpRequest::from_http_request(r, settings, kStrippers);
  ASSERT_TRUE(sendable);
  EXPECT_EQ(sendable->method, "POST");
  EXPECT_EQ(sendable->timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(sendable->follow_redirects);
  // "file bytes" is 10 bytes long.
  EXPECT_EQ(std::get<StreamBody>(*sendable->body).content_length, 10u);
  // The binary body fails with a message of its own, different from the "File not found" of a
  // multipart row.
  r.body = {{"filePath", (dir / "gone").string()}};
  auto missing = SendableHttpRequest::from_http_request(r, settings, kStrippers);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Request failed with Failed to get file metadata: "));
}

}  // namespace
}  // namespace quib::http
