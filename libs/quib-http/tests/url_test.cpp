#include <gtest/gtest.h>

#include "quib/http/url.hpp"
#include "quib/tls/tls.hpp"

namespace quib::http {
namespace {

// A send parses its URL once and chooses the client certificate from that parse: the choice must
// be the one the certificate lookup makes from the URL's text.
TEST(ParsedUrl, TheCertificateChosenFromTheParseIsTheOneChosenFromTheText) {
  const auto cert = [](std::string host, std::optional<std::int32_t> port, std::string crt) {
    models::ClientCertificate c;
    c.host = std::move(host);
    c.port = port;
    c.crt_file = std::move(crt);
    c.enabled = true;
    return c;
  };
  const std::vector<models::ClientCertificate> certs = {
      cert("example.com", std::nullopt, "default-port"), cert("other.com", 8443, "8443"),
      cert("[::1]", 9443, "v6"), cert("ftp.example.com", 21, "ftp")};
  for (const std::string url :
       {"https://example.com/x", "wss://EXAMPLE.com", "http://example.com/", "https://other.com/",
        "https://other.com:8443/", "custom://example.com/", "https://[::1]:9443/", "ftp://ftp.example.com/",
        "file:///tmp/x", "https://user:pw@example.com:443/?q#f", "not a url", ""}) {
    SCOPED_TRACE(url);
    const auto from_text = tls::find_client_certificate(url, certs);
    const auto parsed = parse_url(url);
    const auto from_parse = parsed ? tls::find_client_certificate(parsed->host, parsed->known_port(), certs)
                                   : std::nullopt;
    ASSERT_EQ(from_parse.has_value(), from_text.has_value());
    if (from_parse) {
      EXPECT_EQ(from_parse->crt_file, from_text->crt_file);
    }
  }
}

TEST(ParsedUrl, KnownPortIsTheExplicitOneElseTheSchemesDefault) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"http://h/", 80}, {"wss://h/", 443}, {"ftp://h/", 21}, {"https://h:8443/", 8443},
      {"custom://h/", std::nullopt}, {"custom://h:7/", 7}};
  for (const auto& [url, port] : cases) {
    SCOPED_TRACE(url);
    const auto parsed = parse_url(url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->known_port(), port);
    EXPECT_EQ(parsed->port_or_default(), port.value_or(0));
    EXPECT_TRUE(parsed->handle);
  }
}

TEST(RedactedUrl, PasswordsAndQueryValuesNeverShow) {
  struct Case {
    std::string url, logged;
  };
  const Case cases[] = {
      {"http://user:SECRET@127.0.0.1:1/?token=SECRET2", "http://user:***@127.0.0.1:1/?token=***"},
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"http://h/p?a=1&b=&c&d=x=y#frag", "http://h/p?a=***&b=&c&d=***#frag"},
      {"http://h/#access_token=SECRET&state=1", "http://h/#access_token=***&state=***"},
      {"http://h?q=SECRET#f=SECRET", "http://h?q=***#f=***"},
      // Refused URLs are what errors name: the password goes even when the URL does not parse.
      {"http://user:SE/CRET@host/x", "http://user:***@host/x"},
      {"http://user:SECRET@exa mple.com/", "http://user:***@exa mple.com/"},
      {"user:SECRET@proxy:3128", "user:***@proxy:3128"},
      {"//user:SECRET@h/", "//user:***@h/"},
      {"http://host:8080/@user?x=1", "http://host:8080/@user?x=***"},
      {"http://user:SE?CRET@host/x?token=SECRET2", "http://user:***@host/x?token=***"},
      {"http://user:SE#CRET@host/", "http://user:***@host/"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"http://[::1]:8080/p?mail=a@b", "http://[::1]:8080/p?mail=***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url(c.url), c.logged);
  }
}

// A send's timeline shows the URL as sent, its password aside.
TEST(RedactedUrl, PasswordOnlyKeepsTheQuery) {
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {"http://user:SECRET@h:1/p?token=t#f=x", "http://user:***@h:1/p?token=t#f=x"},
      {"http://user:SE/CRET@host/x?q=1", "http://user:***@host/x?q=1"},
      {"https://user@h/?a=1", "https://user@h/?a=1"},
      {"http://h/p?a=1", "http://h/p?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redacted_url(c.url, UrlRedaction::PasswordOnly), c.shown);
  }
}

// libcurl's parser reads C strings: a NUL would end the URL there, and "host\0.invalid" would
// reach "host". After the path starts it is written "%00"; before, it is refused.
TEST(EncodeNulBytes, PathQueryAndFragmentEncodedAuthorityRefused) {
  using namespace std::string_literals;
  const std::string refusal = ": its scheme, host or port holds a NUL byte";
  struct Case {
    std::string url;
    std::expected<std::string, std::string> out;
  };
  const std::vector<Case> cases = {
      {"http://h:1/n", "http://h:1/n"},
      {"http://h:1/n\0x"s, "http://h:1/n%00x"},
      {"http://h:1/n?q=a\0b&end=1"s, "http://h:1/n?q=a%00b&end=1"},
      {"http://h:1/n#f\0\0"s, "http://h:1/n#f%00%00"},
      {"http://h:1?\0"s, "http://h:1?%00"},
      {"http://h:1\0.invalid/h"s, std::unexpected("invalid URL http://h:1%00.invalid/h" + refusal)},
      {"http://h\0.invalid:1/"s, std::unexpected("invalid URL http://h%00.invalid:1/" + refusal)},
      {"ht\0tp://h/"s, std::unexpected("invalid URL ht%00tp://h/" + refusal)},
      {"http://u:p\0w@h/?t=1"s, std::unexpected("invalid URL http://u:***@h/?t=***" + refusal)},
      {"h\0/p"s, std::unexpected("invalid URL h%00/p" + refusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.url));
    EXPECT_EQ(encode_nul_bytes(c.url), c.out);
    // The parser itself never reads a NUL-holding text, whatever the caller did before.
    EXPECT_EQ(parse_url(c.url).has_value(), c.url == "http://h:1/n");
  }
  EXPECT_FALSE(resolve_url("http://h/", "http://evil\0.h/"s));
  EXPECT_FALSE(resolve_url("http://h/\0"s, "/p"));
  EXPECT_EQ(resolve_url("http://h/a", "/p"), "http://h/p");
}

}  // namespace
}  // namespace quib::http
