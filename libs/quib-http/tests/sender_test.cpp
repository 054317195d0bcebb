#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <filesystem>
#include <tuple>
#include <thread>

#include "quib/http/client.hpp"
#include "quib/http/sender.hpp"
#include "quib/tls/openssl.hpp"
#include "support/http_testing.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

using namespace test_support;
using tls::test_support::test_pki;

TEST(Sender, Http11ExchangeReportsEventsInOrder) {
  Server server([](const Request&) {
    return reply("hello", 200, {{"X-Reply", "yes"}, {"X-Utf8", "caf\xc3\xa9"}, {"X-Latin1", "caf\xe9!"}});
  });
  auto events = std::make_shared<EventChannel>();
  ClientSender sender(client());
  auto request = get(server.url("/path?q=1"));
  request.headers = {{"X-One", "1"}, {"X-Two", "2"}, {"x-one", "3"}, {"X-Odd", "\xc3\xa9"}};
  auto response = sender.send(std::move(request), events, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_reason, "OK");
  EXPECT_EQ(response->version, "HTTP/1.1");
  EXPECT_EQ(response->content_length, 5u);
  EXPECT_EQ(response->remote_addr, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(body_text(*response), "hello");
  EXPECT_TRUE(std::ranges::count(response->headers, Header{"x-reply", "yes"}));
  // Same names grouped at the first one's place; odd values reported empty.
  EXPECT_EQ(response->request_headers,
            (Headers{{"x-one", "1"}, {"x-one", "3"}, {"x-two", "2"}, {"x-odd", ""}}));

  const auto all = events->drain();
  const auto k = kinds(all);
  ASSERT_GE(k.size(), 8u);
  EXPECT_EQ(k[0], "send_url");
  EXPECT_EQ(std::vector<std::string>(k.begin() + 1, k.begin() + 5),
            std::vector<std::string>(4, "header_up"));
  EXPECT_EQ(k[5], "info");
  EXPECT_EQ(k[6], "receive_url");
  EXPECT_EQ(k[7], "header_down");
  EXPECT_EQ(k.back(), "chunk_received");
  const auto& url = std::get<models::HttpResponseEventSendUrl>(all[0]);
  EXPECT_EQ(url.host, "127.0.0.1");
  EXPECT_EQ(url.path, "/path");
  EXPECT_EQ(url.query, "q=1");
  EXPECT_EQ(url.port, server.port());
  const auto& receive = std::get<ReceiveUrlEvent>(all[6]);
  EXPECT_EQ(receive.status, "200 OK");
  EXPECT_EQ(std::get<models::HttpResponseEventReceiveUrl>(into_response_event_data(all[6])).version,
            "HTTP/1.1");
  EXPECT_EQ(server.requests().at(0).target, "/path?q=1");
}

TEST(Sender, Http2OverTlsWithAlpn) {
  const auto& pki = test_pki();
  Http2Server server(pki.server_cert.string(), pki.server_key.string());
  ASSERT_NE(server.port(), 0);
  HttpConnectionOptions options;
  options.validate_certificates = false;
  options.http_version = models::HttpVersion::Http2;
  auto only_h2 = ClientSender(client(options)).send(get(server.url("/h2")), nullptr, CancelSignal{});
  ASSERT_TRUE(only_h2) << only_h2.error().message();
  EXPECT_EQ(only_h2->version, "HTTP/2");
  options.http_version = models::HttpVersion::Auto;
  auto events = std::make_shared<EventChannel>();
  ClientSender sender(client(options));
  auto response = sender.send(get(server.url("/h2")), events, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->version, "HTTP/2");
  EXPECT_EQ(body_text(*response), "hello over h2");
  // A body larger than the layer holds unread: the stream pauses and resumes.
  auto big = sender.send(bounded(get(server.url("/big/5000000"))), nullptr, CancelSignal{});
  ASSERT_TRUE(big) << big.error().message();
  const std::string big_body = body_text(*big);
  EXPECT_EQ(big_body.size(), 5000000u) << big_body.substr(0, 80);
  EXPECT_TRUE(std::ranges::count(response->headers, Header{"x-proto", "h2"}));
  const auto all = events->drain();
  const auto receive = std::ranges::find_if(all, [](const HttpEvent& e) { return e.index() == 4; });
  ASSERT_NE(receive, all.end());
  EXPECT_EQ(std::get<models::HttpResponseEventReceiveUrl>(into_response_event_data(*receive)).version,
            "HTTP/2.0");
}

// The response headers the timeline reported, in order.
Headers headers_down(EventChannel& events) {
  Headers reported;
  for (const auto& event : events.drain())
    if (const auto* down = std::get_if<models::HttpResponseEventHeaderDown>(&event))
      reported.emplace_back(down->name, down->value);
  return reported;
}

// A value of any byte beyond visible ASCII (tab aside) leaves its header out of the response and
// the timeline alike, over either protocol.
TEST(Sender, ResponseHeaderValuesBeyondVisibleAsciiAreLeftOut) {
  const auto& pki = test_pki();
  Server http1([](const Request&) {
    return reply("ok", 200, {{"X-Utf8", "caf\xc3\xa9"}, {"X-Latin", "\xff\xfe"}, {"X-Del", "a\x7f"},
                             {"X-Tab", "a\tb c"}});
  });
  Http2Server http2(pki.server_cert.string(), pki.server_key.string(), true);
  ASSERT_NE(http2.port(), 0);
  HttpConnectionOptions h2;
  h2.http_version = models::HttpVersion::Http2;
  for (const auto& [url, options] : {std::pair{http1.url("/odd"), HttpConnectionOptions{}}, std::pair{http2.url("/odd"), h2}}) {
    SCOPED_TRACE(url);
    auto events = std::make_shared<EventChannel>();
    auto response = ClientSender(client(options)).send(get(url), events, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_TRUE(std::ranges::count(response->headers, Header{"x-tab", "a\tb c"}));
    EXPECT_EQ(headers_down(*events), response->headers);
    for (const auto& [name, value] : response->headers) {
      EXPECT_TRUE(is_visible_ascii(value)) << name;
      EXPECT_TRUE(name != "x-utf8" && name != "x-latin" && name != "x-del") << name;
    }
  }
}

// Each fixed version offers its protocol alone: a server that speaks both and prefers HTTP/1.1
// gives `http2` HTTP/2, and `http1` and `auto` HTTP/1.1.
TEST(Sender, FixedVersionsOfferTheirProtocolAlone) {
  const auto& pki = test_pki();
  Http2Server server(pki.server_cert.string(), pki.server_key.string(), Http2Serving::PrefersHttp1);
  ASSERT_NE(server.port(), 0);
  HttpConnectionOptions options;
  options.validate_certificates = false;
  const std::tuple<models::HttpVersion, std::string, std::string> cases[] = {
      {models::HttpVersion::Http2, "HTTP/2", "hello over h2"},
      {models::HttpVersion::Http1, "HTTP/1.1", "hello over http/1.1"},
      {models::HttpVersion::Auto, "HTTP/1.1", "hello over http/1.1"},
  };
  for (const auto& [version, seen, body] : cases) {
    SCOPED_TRACE(seen + " " + body);
    options.http_version = version;
    auto response = ClientSender(client(options)).send(get(server.url()), nullptr, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->version, seen);
    EXPECT_EQ(body_text(*response), body);
  }
}

// A name's bytes come as libcurl passes them: those that are not UTF-8 are kept as U+FFFD, since
// the response and its timeline are stored as text.
TEST(Sender, ResponseHeaderNamesThatAreNotUtf8AreKeptAsReplacements) {
  Server http1([](const Request&) { return reply("ok", 200, {{"X-N\xff", "v"}, {"X-\xc3\xa9", "w"}}); });
  auto events = std::make_shared<EventChannel>();
  auto response = ClientSender(client()).send(get(http1.url("/")), events, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_TRUE(std::ranges::count(response->headers, Header{"x-n\xef\xbf\xbd", "v"}));
  EXPECT_TRUE(std::ranges::count(response->headers, Header{"x-\xc3\xa9", "w"}));
  EXPECT_EQ(headers_down(*events), response->headers);
}

// With HTTP/2 alone, a TLS server of HTTP/1.1 alone agrees to no protocol and gets no request.
TEST(Sender, Http2OnlyRefusesAConnectionTheServerMadeHttp11) {
  const auto& pki = test_pki();
  Server server([](const Request&) { return reply("over http/1.1"); },
                TlsSetup{pki.server_cert.string(), pki.server_key.string(), ""});
  HttpConnectionOptions options;
  options.validate_certificates = false;
  options.http_version = models::HttpVersion::Http2;
  auto refused = ClientSender(client(options)).send(get(server.url()), nullptr, CancelSignal{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Client error: The server chose HTTP/1.1 (it agreed to no ALPN protocol) and the client is set to "
            "HTTP/2 only: the request was not sent");
  EXPECT_TRUE(server.requests().empty());
  // The same server with either of the other settings answers over HTTP/1.1.
  for (const auto version : {models::HttpVersion::Auto, models::HttpVersion::Http1}) {
    options.http_version = version;
    auto answered = ClientSender(client(options)).send(get(server.url()), nullptr, CancelSignal{});
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->version, "HTTP/1.1");
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Sender, Http2WithPriorKnowledgeOnPlainHttp) {
  const auto& pki = test_pki();
  Http2Server server(pki.server_cert.string(), pki.server_key.string(), true);
  ASSERT_NE(server.port(), 0);
  HttpConnectionOptions options;
  options.http_version = models::HttpVersion::Http2;
  auto response = ClientSender(client(options)).send(get(server.url()), nullptr, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->version, "HTTP/2");
  EXPECT_EQ(body_text(*response), "hello over h2");
  // Without it the client speaks HTTP/1.1 on plain connections, which this server refuses.
  options.http_version = models::HttpVersion::Auto;
  EXPECT_FALSE(ClientSender(client(options)).send(get(server.url()), nullptr, CancelSignal{}));
}

TEST(Sender, CertificateValidation) {
  const auto& pki = test_pki();
  Server server([](const Request&) { return reply("secret"); },
                TlsSetup{pki.self_signed_cert.string(), pki.self_signed_key.string(), ""});
  ClientSender validating(client());
  auto refused = validating.send(get(server.url()), nullptr, CancelSignal{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Client);

  HttpConnectionOptions off;
  off.validate_certificates = false;
  ClientSender lenient(client(off));
  auto accepted = lenient.send(get(server.url()), nullptr, CancelSignal{});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(body_text(*accepted), "secret");
}

TEST(Sender, ValidatedConnectionsTrustTheRootsOpenSslNamesAndPresentTheIdentity) {
  const auto& pki = test_pki();
  Server server([](const Request&) { return reply("validated"); },
                TlsSetup{pki.server_cert.string(), pki.server_key.string(), ""});
  Server asks_for_certificate([](const Request& r) { return reply(r.client_cert_cn); },
                              TlsSetup{pki.server_cert.string(), pki.server_key.string(), pki.ca_cert.string()});
  // The same roots as the Asio clients: OpenSSL's default paths, its environment first.
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto response = ClientSender(client()).send(get("https://" + host + ":" + std::to_string(server.port()) + "/"),
                                                nullptr, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(body_text(*response), "validated");
  }
  for (const auto& identity : {tls::ClientCertificateConfig{pki.client_cert.string(), pki.client_key.string(), {}, {}},
                               tls::ClientCertificateConfig{{}, {}, pki.client_p12_secret.string(), "secret"}}) {
    HttpConnectionOptions options;
    options.client_certificate = identity;
    auto response = ClientSender(client(options)).send(get(asks_for_certificate.url()), nullptr, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(body_text(*response), pki.client_cn);
  }
  // A server certificate trusted by itself, without its CA, is an anchor as libcurl's own
  // verification takes it (partial chains), though it is not self-signed.
  ::setenv("SSL_CERT_FILE", pki.server_cert.c_str(), 1);
  auto leaf_trusted = ClientSender(client()).send(get(server.url()), nullptr, CancelSignal{});
  ASSERT_TRUE(leaf_trusted) << leaf_trusted.error().message();
  EXPECT_EQ(body_text(*leaf_trusted), "validated");
  // The shared context behind it, which the Asio clients take as it is, was not changed by the
  // connection: it still wants the whole chain.
  auto shared = tls::client_context({true, {}, std::nullopt});
  ASSERT_TRUE(shared);
  EXPECT_FALSE(tls::test_support::trusts(SSL_CTX_get_cert_store(shared->get()), pki.server_cert));
  ::unsetenv("SSL_CERT_FILE");
  // Without them the system's roots do not know the test CA.
  EXPECT_FALSE(ClientSender(client()).send(get(server.url()), nullptr, CancelSignal{}));
}

TEST(Sender, OldServersConnectOnlyWithoutValidation) {
  const auto& pki = test_pki();
  const auto cert = pki.dir / "old.pem", key = pki.dir / "old.key";
  tls::test_support::run_or_fail("openssl req -x509 -newkey rsa:512 -nodes -days 2 -subj /CN=old -keyout " +
                            key.string() + " -out " + cert.string());
  Server server([](const Request&) { return reply("old"); }, TlsSetup{cert.string(), key.string(), "", true});
  HttpConnectionOptions off;
  off.validate_certificates = false;
  ClientSender lenient(client(off));
  auto response = lenient.send(get(server.url()), nullptr, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(body_text(*response), "old");
  ClientSender validating(client());
  EXPECT_FALSE(validating.send(get(server.url()), nullptr, CancelSignal{}));
}

TEST(Sender, PresentsClientCertificates) {
  const auto& pki = test_pki();
  Server server([](const Request& r) { return reply(r.client_cert_cn); },
                TlsSetup{pki.server_cert.string(), pki.server_key.string(), pki.ca_cert.string()});
  const tls::ClientCertificateConfig configs[] = {
      {pki.client_cert.string(), pki.client_key.string(), {}, {}},
      {pki.client_cert.string(), pki.client_rsa_key.string(), {}, {}},
      {{}, {}, pki.client_p12.string(), {}},
      {{}, {}, pki.client_p12_secret.string(), "secret"},
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(config.pfx_file.value_or(config.key_file.value_or("")));
    HttpConnectionOptions options;
    options.validate_certificates = false;
    options.client_certificate = config;
    ClientSender sender(client(options));
    auto response = sender.send(get(server.url()), nullptr, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(body_text(*response), pki.client_cn);
  }
  HttpConnectionOptions none;
  none.validate_certificates = false;
  ClientSender sender(client(none));
  EXPECT_FALSE(sender.send(get(server.url()), nullptr, CancelSignal{}));

  // A wrong passphrase fails the client build, not each send: as the TLS configuration's own
  // error when validating, as the system TLS library's import otherwise.
  for (const bool validate : {true, false}) {
    SCOPED_TRACE(validate);
    HttpConnectionOptions wrong;
    wrong.validate_certificates = validate;
    wrong.client_certificate = tls::ClientCertificateConfig{{}, {}, pki.client_p12_secret.string(), "nope"};
    auto built = build_client(wrong);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), validate ? ErrorKind::TlsError : ErrorKind::NativeTlsError);
    // The cause alone, not what an earlier connection left in the thread's OpenSSL errors.
    EXPECT_EQ(built.error().message(), std::string(validate ? "TLS error: " : "Native TLS error: ") +
                                           "Failed to extract keys: error:11800071:PKCS12 routines::mac verify failure");
  }
}

TEST(Sender, DecodesResponseBodies) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string encoding;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gzip", gzip(plain, 31), plain},
      {"GZIP ", gzip(plain, 31), plain},
      {"x-gzip", gzip(plain, 31), plain},
      {"deflate", gzip(plain, 15), plain},   // zlib-wrapped, as servers send it
      {"deflate", gzip(plain, -15), plain},  // raw
      {"br", brotli(plain), plain},
      {"zstd", zstd(plain), plain},
      {"compress", "\x1f\x9d" "as is", "\x1f\x9d" "as is"},
      {"gzip", "", ""},                      // an empty body has nothing to decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    Server server([&](const Request&) { return reply(c.body, 200, {{"Content-Encoding", c.encoding}}); });
    ClientSender sender(client());
    auto response = sender.send(get(server.url()), nullptr, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    const std::string got = body_text(*response);
    EXPECT_TRUE(got == c.expected) << got.substr(0, 80);
  }
  Server broken([&](const Request&) { return reply("not gzip", 200, {{"Content-Encoding", "gzip"}}); });
  ClientSender sender(client());
  auto response = sender.send(get(broken.url()), nullptr, CancelSignal{});
  ASSERT_TRUE(response);
  auto reader = response->body_reader();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(read_all(**reader));
}

TEST(Sender, RefusesBadMethodsAndHeadersBeforeSending) {
  Server server([](const Request&) { return reply(""); });
  ClientSender sender(client());
  auto request = get(server.url());
  request.method = "GE T";
  auto result = sender.send(std::move(request), nullptr, CancelSignal{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Request failed with Invalid HTTP method: "));
  for (const Header& bad : {Header{"X-A", "1\r\nX-Injected: 1"}, Header{"X-A\n", "1"}, Header{"X A", "1"}}) {
    request = get(server.url());
    request.headers = {bad};
    result = sender.send(std::move(request), nullptr, CancelSignal{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Client);
  }
  // A refused URL is named without its secrets: the error text reaches the log.
  result = sender.send(get("http://user:SECRET@exa mple.com/?token=SECRET2"), nullptr, CancelSignal{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Client error: builder error: invalid URL http://user:***@exa mple.com/?token=***: it holds a space: write it %20");
  EXPECT_TRUE(server.requests().empty());
}

// A head of many fields is grouped in one pass; past the bounds (count or bytes) the exchange
// ends with its own error, quickly.
TEST(Sender, ResponseHeadBounds) {
  Server server([](const Request& r) {
    Response response = reply("ok");
    const int count = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    if (r.target.starts_with("/field/"))
      return reply("ok", 200, {{"X-Big", std::string(std::stoul(r.target.substr(7)), 'v')}});
    if (r.target.starts_with("/reason/")) {
      response.reason.assign(std::stoul(r.target.substr(8)), 'O');
      return response;
    }
    const std::size_t size = r.target.starts_with("/wide/") ? 1024 : 1;
    for (int i = 0; i < count; ++i)
      response.headers.emplace_back("X-" + std::string(1, static_cast<char>('A' + i % 3)),
                                    std::to_string(i) + std::string(size, 'v'));
    return response;
  });
  ClientSender sender(client());
  // 990 of ours plus the server's Content-Length and Connection: within the bound.
  auto many = sender.send(get(server.url("/count/990")), nullptr, CancelSignal{});
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->headers.size(), 992u);
  EXPECT_EQ(many->headers[0], (Header{"x-a", "0v"}));
  EXPECT_EQ(many->headers[1], (Header{"x-a", "3v"}));
  EXPECT_EQ(many->headers[330], (Header{"x-b", "1v"}));
  EXPECT_EQ(many->headers[660], (Header{"x-c", "2v"}));
  EXPECT_EQ(body_text(*many), "ok");

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/count/10000", "Client error: Response headers exceed the limit of 1000 fields"},
      {"/wide/300", "Client error: Response headers exceed the limit of 256 KiB"},
      {"/field/102400", "Client error: Response headers exceed the limit of 100 KiB for one field: the first field"},
      {"/reason/200000", "Client error: The response's status line exceeds the limit of 100 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto refused = sender.send(get(server.url(c.path)), nullptr, CancelSignal{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// HTTP/2 heads are bounded by libcurl at 128 KiB (as it writes the fields out), one field at
// 100 KiB, and a request's head by nghttp2 at 64 KiB as it counts the fields; a failure names
// the bound and the field.
TEST(Sender, Http2HeadBounds) {
  const auto& pki = test_pki();
  Http2Server server(pki.server_cert.string(), pki.server_key.string(), true);
  ASSERT_NE(server.port(), 0);
  HttpConnectionOptions options;
  options.http_version = models::HttpVersion::Http2;
  ClientSender sender(client(options));
  auto within = sender.send(get(server.url("/head/128000")), nullptr, CancelSignal{});
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_GT(within->headers.size(), 128u);
  for (const char* size : {"140000", "1000000"}) {
    SCOPED_TRACE(size);
    auto refused = sender.send(get(server.url(std::string("/head/") + size)), nullptr, CancelSignal{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Client error: Response headers exceed the limit of 128 KiB of HTTP/2");
  }

  // One field is bounded at 100 KiB ("name: value" and its line end), as over HTTP/1.1; libcurl
  // fails it before any callback sees it, so the text names the field before it. "x-big: " and
  // the line end are 9 of the 102,400 bytes.
  auto field = sender.send(get(server.url("/field/102390")), nullptr, CancelSignal{});
  ASSERT_TRUE(field) << field.error().message();
  const auto big = std::ranges::find(field->headers, std::string("x-big"), &Header::first);
  ASSERT_NE(big, field->headers.end());
  EXPECT_EQ(big->second.size(), 102390u);
  auto past = sender.send(get(server.url("/field/102391")), nullptr, CancelSignal{});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "Client error: Response headers exceed the limit of 100 KiB for one field: the field after \"x-method\"");

  // Beside "x-big": the four pseudo-fields and libcurl's "accept: */*", each counted with 12
  // bytes, and 17 for the head.
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const std::size_t others = 17 + (7 + 3 + 12) + (5 + 1 + 12) + (7 + 4 + 12) + (10 + authority.size() + 12) +
                             (6 + 3 + 12) + (5 + 12);
  const std::size_t fits = 64 * 1024 - others;
  for (const std::size_t value : {fits, fits + 1}) {
    SCOPED_TRACE(value);
    auto request = get(server.url("/"));
    request.headers = {{"x-big", std::string(value, 'a')}};
    auto sent = sender.send(std::move(request), nullptr, CancelSignal{});
    if (value == fits) {
      EXPECT_TRUE(sent) << sent.error().message();
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(),
              "Client error: Request headers exceed the limit of 64 KiB of HTTP/2: they count 65537 bytes, the "
              "largest field, \"x-big\", " + std::to_string(value + 5) + " bytes");
  }
}

TEST(Sender, StatusTextsTimeoutAndSingleBodyUse) {
  Server server([](const Request& r) {
    if (r.target == "/slow") return delayed(std::chrono::seconds(20));
    auto odd = reply("x", 299);
    odd.reason = "Whatever";
    return odd;
  });
  auto events = std::make_shared<EventChannel>();
  ClientSender sender(client());
  auto response = sender.send(get(server.url("/odd")), events, CancelSignal{});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 299);
  const auto all = events->drain();
  const auto receive = std::ranges::find_if(all, [](const HttpEvent& e) { return e.index() == 4; });
  EXPECT_EQ(std::get<ReceiveUrlEvent>(*receive).status, "299 <unknown status code>");
  ASSERT_TRUE(response->drain());
  auto again = response->body_reader();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Request failed with Response body has already been consumed");

  auto slow = get(server.url("/slow"));
  slow.timeout = std::chrono::milliseconds(1500);
  auto timed_out = sender.send(std::move(slow), nullptr, CancelSignal{});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "Timeout of 1.5s reached");
}

TEST(Sender, StreamsLargeBodiesBothWays) {
  Server server([](const Request& r) {
    auto big = reply(std::to_string(r.body.size()));
    big.generated_size = 3 * 1024 * 1024 + 7;
    return big;
  });
  ClientSender sender(client());
  auto request = bounded(get(server.url()));
  request.method = "PUT";
  request.body = bytes_body(std::string(200000, 'b'));
  auto response = sender.send(std::move(request), nullptr, CancelSignal{});
  ASSERT_TRUE(response);
  const std::string body = body_text(*response);
  EXPECT_EQ(body.size(), 3u * 1024 * 1024 + 7) << body.substr(0, 80);
  EXPECT_EQ(server.requests().at(0).body.size(), 200000u);
  EXPECT_EQ(server.requests().at(0).method, "PUT");

  // A streamed body past what is read ahead: the transfer pauses for more and resumes.
  const std::string streamed(300000, 's');
  auto upload = bounded(get(server.url()));
  upload.method = "POST";
  upload.body = StreamBody{std::make_unique<StringReader>(streamed), streamed.size(), {}};
  auto uploaded = sender.send(std::move(upload), nullptr, CancelSignal{});
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ(body_text(*uploaded).size(), 3u * 1024 * 1024 + 7);
  EXPECT_TRUE(server.requests().at(1).body == streamed) << server.requests().at(1).body.size() << " bytes came";
}

// A body of one-byte chunks, all on the wire with its head: the transfer stops after 1,024 unread
// deliveries, far below the byte bound, so it cannot end before the body is read (unpaused, the
// loop's one turn takes every chunk and the end), and then the body comes whole.
TEST(Sender, UnreadDeliveriesPauseTheTransfer) {
  const auto [reply, body] = one_byte_chunks(5000);
  RawServer server([&reply](RawServer::Connection& connection) {
    if (connection.read_until("\r\n\r\n")) connection.write(reply);
  });
  auto response = ClientSender(client()).send(bounded(get(server.url())), nullptr, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_FALSE(response->complete);
  EXPECT_EQ(body_text(*response), body);
}

TEST(ErrorText, MessagesAndDurations) {
  EXPECT_EQ(Error::timeout(std::chrono::seconds(30)).message(), "Timeout of 30s reached");
  EXPECT_EQ(Error::timeout(std::chrono::milliseconds(1500)).message(), "Timeout of 1.5s reached");
  EXPECT_EQ(Error::timeout(std::chrono::milliseconds(250)).message(), "Timeout of 250ms reached");
  EXPECT_EQ(Error::timeout(std::chrono::nanoseconds(0)).message(), "Timeout of 0s reached");
  EXPECT_EQ(Error::canceled().message(), "Request canceled");
  EXPECT_EQ(Error::canceled().debug(), "RequestCanceledError");
  EXPECT_EQ(Error::request("x").message(), "Request failed with x");
  EXPECT_EQ(Error::tls(tls::Error::generic("y")).message(), "TLS error: y");
  EXPECT_EQ(Error::body_read("z").message(), "Failed to read response body: z");
}


std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// Sends whose server never answers are driven by one loop: they hold no thread, a healthy send
// beside them answers at once, each ends at its own timeout, and a cancel ends one at once.
TEST(Sender, HeldSendsHoldNoThreadOtherSendsGoOnAndEachEndsAtItsTimeout) {
  constexpr int kHeld = 200;
  const auto timeout = std::chrono::milliseconds(3000);
  SilentListener silent(kHeld + 8);
  Server healthy([](const Request&) { return reply("fine"); });
  ClientSender sender(client());
  const std::size_t threads_before = thread_count();
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<PendingResponse>> held;
  for (int i = 0; i < kHeld; ++i) {
    auto request = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    request.timeout = timeout;
    held.push_back(sender.start(std::move(request), nullptr, CancelSignal{}));
  }
  CancelSignal cancel;
  auto request = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  request.timeout = timeout;
  auto cancelled = sender.start(std::move(request), nullptr, cancel);
  ASSERT_TRUE(silent.wait_for_connection());

  const auto healthy_start = std::chrono::steady_clock::now();
  auto answered = sender.send(get(healthy.url()), nullptr, CancelSignal{});
  const auto healthy_took = std::chrono::steady_clock::now() - healthy_start;
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(body_text(*answered), "fine");
  EXPECT_LT(healthy_took, timeout / 3);
  EXPECT_LE(thread_count(), threads_before + 2);  // the transfer loop, started once per process

  const auto cancel_start = std::chrono::steady_clock::now();
  cancel.cancel();
  auto ended = wait_for(*cancelled);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::RequestCanceledError);
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_start, timeout / 3);

  for (auto& pending : held) {
    auto outcome = wait_for(*pending);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::RequestTimeout) << outcome.error().message();
  }
  const auto all_took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(all_took, timeout);
  EXPECT_LT(all_took, timeout * 2);
}

}  // namespace
}  // namespace quib::http
