// Replies that bend HTTP, written byte for byte by a raw server: what the response keeps of
// them (its headers, its decoded body or the read error) and what the cookie jar stores.
#include <gtest/gtest.h>

#include "quib/http/manager.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

struct Received {
  Headers headers;
  std::string body;  // the decoded body, or "<the read error>"
  std::vector<models::Cookie> cookies;
};

// One GET through the transaction, with a jar that stores, to a server that answers `reply`.
Received receive(const std::string& reply) {
  test_support::RawServer server([&reply](test_support::RawServer::Connection& connection) {
    if (connection.read_until("\r\n\r\n")) connection.write(reply);
  });
  HttpConnectionManager manager;
  HttpSendHook hook;
  hook.connection_id = "pctx_odd";
  hook.manager = &manager;
  CookieStore jar;
  auto outcome = hook.send(test_support::get(server.url("/")), nullptr, {jar, true, true});
  if (auto* error = std::get_if<Error>(&outcome)) return {{}, "<send: " + error->message() + ">", {}};
  auto& response = std::get<SendableHttpResponse>(outcome);
  std::string body = test_support::body_text(response);
  return {response.headers, std::move(body), jar.get_all_cookies()};
}

std::string with_length(std::string head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string encoded(std::string_view coding, const std::string& body) {
  return with_length("HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) + "\r\n", body);
}

TEST(OddReplies, BodiesOfSeveralStreamsAndBrokenOnes) {
  using test_support::brotli;
  using test_support::gzip;
  using test_support::zstd;
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string reply;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"two gzip members", encoded("gzip", gzip("Hello, ") + gzip("World!\n")), "Hello, World!\n"},
      // Members that each fill the 8 KiB input buffer several times over.
      {"long gzip members", encoded("gzip", gzip(long_text) + gzip(long_text)), long_text + long_text},
      {"gzip member then garbage", encoded("gzip", gzip("Hello, ") + "garbage"),
       "<gzip data is invalid: incorrect header check>"},
      {"gzip member then one stray byte", encoded("gzip", gzip("Hello, ") + "\x1f"),
       "<gzip data is invalid: unexpected end of compressed data>"},
      {"gzip cut short", encoded("gzip", gzip("Hello, World!\n").substr(0, 12)),
       "<gzip data is invalid: unexpected end of compressed data>"},
      {"broken gzip", encoded("gzip", "not gzip"), "<gzip data is invalid: incorrect header check>"},
      {"deflate then garbage", encoded("deflate", gzip("Hello, ", 15) + "x"),
       "<deflate data is invalid: unexpected data after the end of the compressed data>"},
      {"two zstd frames", encoded("zstd", zstd("Hello, ") + zstd("World!\n")), "Hello, World!\n"},
      {"long zstd frames", encoded("zstd", zstd(long_text) + zstd(long_text)), long_text + long_text},
      {"zstd frame then garbage", encoded("zstd", zstd("Hello, ") + "garbage"),
       "<zstd data is invalid: Unknown frame descriptor>"},
      {"broken zstd", encoded("zstd", "not zstd at all"), "<zstd data is invalid: Unknown frame descriptor>"},
      {"Brotli then garbage", encoded("br", brotli("Hello, ") + "garbage"),
       "<Brotli data is invalid: unexpected data after the end of the compressed data>"},
      {"broken Brotli", encoded("br", "\x25\x5d\x05\x17\x58\xe9\x5e\xd4"),
       "<Brotli data is invalid: CL_SPACE>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = receive(c.reply);
    EXPECT_TRUE(got.body == c.body) << got.body.substr(0, 120);
  }
}

// An obs-fold (a line that begins with a space or a tab) continues the field above it, joined
// with one space.
TEST(OddReplies, FoldedHeaderLinesJoinTheirField) {
  const auto got = receive(with_length(
      "HTTP/1.1 200 OK\r\n"
      "Server: test-server/\r\n"
      " fake\r\n"
      "Connection:\r\n"
      "   close\r\n"
      "X-Many: a\r\n"
      "\tb  \r\n"
      "  \t c\r\n"
      "X-Blank-Fold: v\r\n"
      "   \r\n",
      "ok"));
  EXPECT_EQ(got.body, "ok");
  EXPECT_EQ(got.headers, (Headers{{"server", "test-server/ fake"},
                                  {"connection", "close"},
                                  {"x-many", "a b c"},
                                  {"x-blank-fold", "v"},
                                  {"content-length", "2"}}));
}

// Trailer fields stay out of the response's headers and out of the jar, whatever they name.
TEST(OddReplies, ChunkedTrailersAreNotHeaders) {
  const auto got = receive(
      "HTTP/1.1 200 OK\r\n"
      "Server: head\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Trailer: Server, Set-Cookie\r\n"
      "\r\n"
      "7\r\nHello, \r\n7\r\nWorld!\n\r\n0\r\n"
      "Server: sent-as-trailer\r\n"
      "Set-Cookie: trailer=1\r\n"
      "\r\n");
  EXPECT_EQ(got.body, "Hello, World!\n");
  EXPECT_EQ(got.headers, (Headers{{"server", "head"},
                                  {"transfer-encoding", "chunked"},
                                  {"trailer", "Server, Set-Cookie"}}));
  EXPECT_TRUE(got.cookies.empty());
}

}  // namespace
}  // namespace quib::http
