// Text that libcurl, OpenSSL or the file system would read otherwise than it stands: header values
// of blanks or control bytes, and NUL bytes in URLs, proxy settings, certificate paths and
// passphrases. A raw server records the bytes that arrive, so each case compares what went with
// what the response record says went.
#include <gtest/gtest.h>

#include "quib/http/client.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/text.hpp"
#include "support/http_testing.hpp"
#include "support/test_pki.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

using namespace std::string_literals;
using namespace test_support;
using tls::test_support::test_pki;

// The head's "x-" fields as a server reads them: lower-case name, value without the blanks
// around it.
Headers x_fields(std::string_view head) {
  Headers out;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = text::lower(line.substr(0, colon));
    if (name.starts_with("x-")) out.emplace_back(name, std::string(text::trim(line.substr(colon + 1), " \t")));
  }
  return out;
}

Headers x_only(const Headers& headers) {
  Headers out;
  for (const auto& header : headers)
    if (header.first.starts_with("x-")) out.push_back(header);
  return out;
}

TEST(HostileText, HeaderValuesGoAsTheRecordSaysOrNotAtAll) {
  RecordingServer server;
  ClientSender sender(client());
  struct Case {
    std::string name;
    std::string value;
    std::string read;      // what the server reads (without the blanks around it)
    std::string recorded;  // what the record and the timeline list
  };
  const std::vector<Case> sent = {
      {"one space", " ", "", ""},
      {"one tab", "\t", "", ""},
      {"blanks of both kinds", " \t  ", "", ""},
      {"empty", "", "", ""},
      {"a tab inside", "a\tb", "a\tb", "a\tb"},
      {"blanks around a word", "  a ", "a", "  a "},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.heads().size();
    auto request = get(server.url());
    request.headers = {{"X-N", c.value}, {"X-After", "1"}};
    auto events = std::make_shared<EventChannel>();
    auto response = sender.send(std::move(request), events, CancelSignal{});
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(server.heads().size(), before + 1);
    EXPECT_EQ(x_fields(server.heads().back()), (Headers{{"x-n", c.read}, {"x-after", "1"}}));
    // A blank value is listed as it went, empty, not as " ".
    const Headers recorded = x_only(response->request_headers);
    EXPECT_EQ(recorded, (Headers{{"x-n", c.recorded}, {"x-after", "1"}}));
    Headers shown;
    for (const auto& event : events->drain())
      if (const auto* up = std::get_if<models::HttpResponseEventHeaderUp>(&event)) shown.emplace_back(up->name, up->value);
    EXPECT_EQ(x_only(shown), recorded);
  }

  // Control bytes but tab are refused before anything is sent, in the handshake's words.
  const std::vector<std::string> refused = {"\x01", "a\x08", "\n", "a\rb", "\x1f", "\x7f", "a\0b"s, "\x0b"};
  for (const auto& value : refused) {
    SCOPED_TRACE(testing::PrintToString(value));
    auto request = get(server.url());
    request.headers = {{"X-N", value}};
    auto result = sender.send(std::move(request), nullptr, CancelSignal{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Client error: Invalid value for header \"X-N\"");
  }
  // A name is a token: a NUL or a blank makes none.
  for (const std::string& name : {"X-A\0B"s, "X A"s}) {
    auto request = get(server.url());
    request.headers = {{name, "1"}};
    EXPECT_FALSE(sender.send(std::move(request), nullptr, CancelSignal{}));
  }
  EXPECT_EQ(server.heads().size(), sent.size());
}

// A NUL would end the text libcurl reads: none reaches it, and the send that held one fails
// without connecting anywhere.
TEST(HostileText, NulBytesNeverReachLibcurl) {
  RecordingServer server;
  const std::string port = server.url().substr(std::string("http://127.0.0.1:").size());
  const std::string host_url = "http://127.0.0.1:" + port.substr(0, port.size() - 1);  // without its "/"
  struct Case {
    std::string name;
    HttpConnectionOptions options;
    std::string url;
    std::string error;
  };
  const auto through_proxy = [&](ProxyEnabled proxy) {
    HttpConnectionOptions options;
    options.proxy = std::move(proxy);
    return options;
  };
  const std::vector<Case> cases = {
      {"URL host", {}, host_url + "\0.invalid/h"s,
       "Client error: builder error: invalid URL " + host_url + "%00.invalid/h: its scheme, host or port holds a NUL byte"},
      {"URL path", {}, host_url + "/n?q=a\0b"s,
       "Client error: builder error: invalid URL " + host_url + "/n?q=***: it holds a NUL byte"},
      {"proxy user", through_proxy({host_url, {}, {}, ProxyAuth{"u\0ser"s, "p"}}), "http://example.invalid/",
       "Client error: could not set up the transfer: the proxy user name holds a NUL byte"},
      {"proxy password", through_proxy({host_url, {}, {}, ProxyAuth{"u", "p\0w"s}}), "http://example.invalid/",
       "Client error: could not set up the transfer: the proxy password holds a NUL byte"},
      {"proxy bypass", through_proxy({host_url, {}, "a\0b"s, {}}), "http://example.invalid/",
       "Client error: could not set up the transfer: the proxy bypass list holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSender sender(client(c.options));
    auto result = sender.send(get(c.url), nullptr, CancelSignal{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(server.heads().empty());
}

// Opening a certificate by a path that holds a NUL would open the file named by its first part;
// a passphrase would be tried by its first part.
TEST(HostileText, CertificatePathsAndPassphrasesWithNulAreRefused) {
  const auto& pki = test_pki();
  const std::string p12 = pki.client_p12.string();
  const std::string crt = pki.client_cert.string();
  const std::string key = pki.client_key.string();
  const std::vector<std::pair<std::string, tls::ClientCertificateConfig>> cases = {
      {"container path", {{}, {}, p12 + "\0.other"s, {}}},
      {"passphrase", {{}, {}, pki.client_p12_secret.string(), "secret\0more"s}},
      {"certificate path", {crt + "\0.other"s, key, {}, {}}},
      {"key path", {crt, key + "\0.other"s, {}, {}}},
  };
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    for (const bool validate : {true, false}) {
      HttpConnectionOptions options;
      options.client_certificate = config;
      options.validate_certificates = validate;
      auto built = build_client(options);
      ASSERT_FALSE(built);
      EXPECT_NE(built.error().message().find("NUL byte"), std::string::npos) << built.error().message();
    }
  }
}

}  // namespace
}  // namespace quib::http
