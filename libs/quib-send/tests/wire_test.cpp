#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "quib/send/wire.hpp"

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

std::string bytes_of(const std::optional<SendableBody>& body) {
  if (!body) return "<none>";
  if (const auto* b = std::get_if<BytesBody>(&*body)) return *b->bytes;
  auto& stream = const_cast<StreamBody&>(std::get<StreamBody>(*body));
  return http::read_all(*stream.reader).value_or("<error>");
}

TEST(RequestBuilder, HeadersMergeCookiesOnly) {
  auto r = request("http://x");
  r.headers = {{true, "Cookie", "a=1", {}}, {true, "X-A", "1", {}}, {true, "cookie", "b=2", {}},
               {true, "X-A", "2", {}},      {false, "X-Off", "1", {}}, {true, "", "nameless", {}}};
  EXPECT_EQ(collect_headers(r), (Headers{{"Cookie", "a=1; b=2"}, {"X-A", "1"}, {"X-A", "2"}}));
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
    EXPECT_EQ(build_url(request(c.url)), c.expected);
  }
  const std::vector<Header> params{{"a b", "x&y"}};
  EXPECT_EQ(append_query_params("http://x/p?", params), "http://x/p?a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p? ", params), "http://x/p? a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p?q=1#frag", params), "http://x/p?q=1&a%20b=x%26y#frag");
  EXPECT_EQ(append_query_params("http://x/p", params), "http://x/p?a%20b=x%26y");
  EXPECT_EQ(append_query_params("http://x/p", {}), "http://x/p");

  auto r = request("http://x/users/:id");
  r.url_parameters = {{true, ":id", "4 2", {}}, {true, "q", "1", {}}, {false, "off", "1", {}}};
  EXPECT_EQ(build_url(r), "http://x/users/4%202?q=1");
}

TEST(RequestBuilder, GraphqlGetMovesTheQueryIntoTheUrl) {
  auto r = request("http://x/gql?query=old&keep=1&variables=v&operationName=o#f");
  r.body_type = "graphql";
  r.body = {{"query", "{ a }"}, {"variables", " // none\n "}, {"operationName", "Op"}};
  EXPECT_EQ(build_url(r), "http://x/gql?keep=1&query=%7B%20a%20%7D&operationName=Op#f");
  EXPECT_FALSE(build_graphql_body("get", r.body));
}

TEST(RequestBuilder, GraphqlBodyKeysAndVariables) {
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
  EXPECT_EQ(bytes_of(build_form_body(body)), "a=x%20y&b%20c=%C3%A9%26");
  EXPECT_FALSE(build_form_body({{"form", Json::array({{{"name", "a"}, {"enabled", false}}})}}));

  BodyObject text{{"text", "{\"a\": 1} // c\n"}};
  // The template engine's stripping: the comment, the blanks before it and the final line break go.
  EXPECT_EQ(bytes_of(build_text_body(text, "application/json")), "{\"a\": 1}");
  EXPECT_EQ(bytes_of(build_text_body(text, "text/plain")), "{\"a\": 1} // c\n");
  text["sendJsonComments"] = true;
  EXPECT_EQ(bytes_of(build_text_body(text, "application/json")), "{\"a\": 1} // c\n");
  BodyObject invalid{{"text", "{a // c\n"}};
  EXPECT_EQ(bytes_of(build_text_body(invalid, "application/json")), "{a // c\n");
  EXPECT_FALSE(build_text_body({{"text", ""}}, "text/plain"));
}

class MultipartTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quib-multipart-" + std::to_string(::getpid()));
  std::filesystem::path file = dir / "notes.txt";
  void SetUp() override {
    std::filesystem::create_directories(dir);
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
  const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"greeting\"\r\n\r\nhi\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"notes.txt\"\r\n"
                               "Content-Type: text/plain\r\n\r\nfile bytes\r\n"
                               "--" + b + "\r\nContent-Disposition: form-data; name=\"typed\"\r\n"
                               "Content-Type: application/json\r\n\r\n{}\r\n"
                               "--" + b + "--\r\n";
  auto& stream = std::get<StreamBody>(*sendable->body);
  EXPECT_EQ(stream.content_length, expected.size());
  EXPECT_EQ(http::read_all(*stream.reader).value_or("<error>"), expected);
  EXPECT_EQ(sendable->headers, (Headers{{"Content-Type", "multipart/form-data; boundary=" + b}}));

  r.headers = {{true, "content-type", "multipart/form-data; boundary=abc=def", {}}};
  sendable = wire_request(r, settings);
  ASSERT_TRUE(sendable);
  EXPECT_EQ(sendable->headers, (Headers{{"content-type", "multipart/form-data; boundary=abc"}}));
}

TEST_F(MultipartTest, MissingFilesAndUnsafeNamesFail) {
  BodyObject body{{"form", Json::array({{{"name", "doc"}, {"file", (dir / "gone.bin").string()}}})}};
  auto built = build_multipart_body(body, "b");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Request failed with File not found: " + (dir / "gone.bin").string());
  for (const auto& row : {Json{{"name", "a\"; x=\"y"}, {"value", "1"}}, Json{{"name", "a\r\nX: 1"}, {"value", "1"}},
                          Json{{"name", "a"}, {"file", file.string()}, {"filename", "n\".txt"}}}) {
    SCOPED_TRACE(row.dump());
    built = build_multipart_body({{"form", Json::array({row})}}, "b");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), http::ErrorKind::RequestError);
  }
  EXPECT_FALSE(*build_multipart_body({{"form", Json::array()}}, "b"));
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
  EXPECT_EQ(sendable->method, "POST");
  EXPECT_EQ(sendable->timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(sendable->follow_redirects);
  EXPECT_EQ(std::get<StreamBody>(*sendable->body).content_length, 10u);
  r.body = {{"filePath", (dir / "gone").string()}};
  auto missing = wire_request(r, settings);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Request failed with Failed to get file metadata: "));
}

}  // namespace
}  // namespace quib::send
