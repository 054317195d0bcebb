// Replies that bend HTTP, written byte for byte by a raw server: what the response keeps of
// them (its headers, its decoded body or the read error) and what the cookie jar stores.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "quib/http/manager.hpp"
#include "support/generated_runs.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

struct Received {
  Headers headers;
  std::string body;  // the decoded body, or "<the read error>"
  std::vector<models::Cookie> cookies;
};

// One GET through the transaction, with a jar that stores, to a server that answers `reply` and
// then ends the connection.
Received receive(const std::string& reply) {
  test_support::RawServer server([&reply](test_support::RawServer::Connection& connection) {
    if (connection.read_until("\r\n\r\n")) connection.write(reply);
    ::shutdown(connection.fd(), SHUT_RDWR);
  });
  HttpConnectionManager manager;
  HttpSendHook hook;
  hook.connection_id = "pctx_odd";
  hook.manager = &manager;
  CookieStore jar;
  auto outcome = hook.send(test_support::bounded(test_support::get(server.url("/"))), nullptr, {jar, true, true});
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
  // A chunk a byte: the transfer pauses every so many deliveries, and no byte is lost or moved.
  const auto chunked = test_support::one_byte_chunks(100000);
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
      {"a hundred thousand one-byte chunks", chunked.reply, chunked.body},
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

// A random reply: status lines good and bad, fields of every kind (lengths that disagree with
// the body, codings stacked and unknown, chunked bodies with sizes past their data or not
// numbers, cookies of odd attributes, event streams), bodies compressed, cut or random.
class ReplyMaker : test_support::RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  std::string reply() {
    std::string out = text_of({"HTTP/1.1 200 OK", "HTTP/1.1 204 No Content", "HTTP/1.1 304 Not Modified",
                               "HTTP/1.1 302 Found", "HTTP/1.0 200 OK", "HTTP/1.1 999 Odd", "HTTP/1.1 abc",
                               "HTTP/2 200", "ICY 200 OK", ""});
    out += "\r\n";
    std::string body = this->body();
    bool chunked = false;
    const int fields = pick(0, 6);
    for (int i = 0; i < fields; ++i) {
      switch (pick(0, 7)) {
        case 0:
          out += "Content-Length: " +
                 text_of({std::to_string(body.size()), std::to_string(body.size() + 10), "0", "-1",
                          "18446744073709551616", "abc", std::to_string(body.size()) + ", 5"}) + "\r\n";
          break;
        case 1:
          out += "Transfer-Encoding: " + text_of({"chunked", "gzip, chunked", "identity", "bogus"}) + "\r\n";
          chunked = chunked || chance(2);
          break;
        case 2:
          out += "Content-Encoding: " + text_of({"gzip", "deflate", "br", "zstd", "gzip, br", "bogus", ""}) + "\r\n";
          break;
        case 3:
          out += "Set-Cookie: " + text_of({"a=1", "b=2; Domain=127.0.0.1; Path=/", "c=; Expires=Thu, 01 Jan 1970",
                                           "d=4; Max-Age=abc", "=nameless", "e=5; Domain=.com", bytes(30)}) + "\r\n";
          break;
        case 4:
          out += "Content-Type: " + text_of({"text/event-stream", "application/json", "text/plain; charset=bogus"}) +
                 "\r\n";
          break;
        case 5: out += "Location: " + text_of({"/next", "http://127.0.0.1:1/", "", bytes(20)}) + "\r\n"; break;
        case 6: out += bytes(40) + "\r\n"; break;  // no field at all
        default: out += " folded\r\n"; break;
      }
    }
    out += "\r\n";
    if (chunked) {
      out += text_of({"5\r\nhello\r\n0\r\n\r\n", "ffffffffffffffff\r\nx\r\n", "zz\r\n", "3\r\nab", "0\r\n"});
    } else {
      out += body;
    }
    if (chance(6)) out.resize(out.size() / 2);  // cut short
    return out;
  }

 private:
  std::string body() {
    const std::string text = text_of({"", "hello", "data: one\n\nevent: x\ndata: two\n\n", "{\"a\":1}"});
    switch (pick(0, 5)) {
      case 0: return test_support::gzip(text);
      case 1: return test_support::gzip(text, -15);
      case 2: return test_support::brotli(text);
      case 3: return test_support::zstd(text);
      case 4: return bytes(300);
      default: return text;
    }
  }
};

// Each generated reply ends its send, with a response or an error, and the process lives.
// QUIB_HTTP_REPLY_RUNS and QUIB_HTTP_REPLY_SEED make a longer or another run.
TEST(OddReplies, GeneratedRepliesEndTheirSendAndNeverTheProcess) {
  const auto [runs, first_seed] = test_support::generated_runs("QUIB_HTTP_REPLY", 200);
  for (int run = 0; run < runs; ++run) {
    const std::uint32_t run_seed = first_seed + static_cast<std::uint32_t>(run);
    SCOPED_TRACE("seed " + std::to_string(run_seed));
    (void)receive(ReplyMaker(run_seed).reply());
  }
}

}  // namespace
}  // namespace quib::http
