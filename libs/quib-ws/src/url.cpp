// Boost.URL does the parsing (RFC 3986); what a browser adds on top is done here: lenient
// encoding after the host, the special schemes' need of a host, lower-case scheme and host, the
// default port left out and "/" as the least path. Its library code is compiled into this file
// alone (header-only use), since Debian ships no built Boost.URL.
#include "quib/ws/url.hpp"

#include "quib/http/text.hpp"
#include "quib/http/url.hpp"
#include "quib/url/percent.hpp"

#include <boost/url/src.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quib::ws {
namespace {

namespace urls = boost::urls;

using http::text::lower;

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return 0;
}

bool is_special(std::string_view scheme) { return default_port(scheme) != 0; }

// Bytes after the authority that RFC 3986 refuses but browsers send percent-encoded: controls,
// space, DEL, non-ASCII, the delimiters "<>\"`{}|\\^", and a "%" that starts no escape.
std::string encode_after_authority(std::string_view text) {
  std::size_t start = 0;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    start = text.find_first_of("/?#", scheme_end + 3);
    if (start == std::string_view::npos) return std::string(text);
  }
  static constexpr auto kSafe = url::KeptSet::range(0x21, 0x7E).without("<>\"`{}|\\^%");
  return std::string(text.substr(0, start)) + url::percent_encode(text.substr(start), kSafe, {.keep_escapes = true});
}

// The code points a browser refuses in a host name (NUL among them: the name lookup reads a C
// string, and "127.0.0.1\0.invalid" would reach 127.0.0.1).
bool has_forbidden_host_char(std::string_view host) {
  using namespace std::string_view_literals;
  return host.find_first_of("\0 #%/:<>?@[\\]^|"sv) != std::string_view::npos;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  const auto colon = text.find(':');
  const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                          std::isalpha(static_cast<unsigned char>(text[0])) &&
                          text.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
  if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));
  const std::string scheme = lower(text.substr(0, colon));
  if (is_special(scheme)) {
    // The authority is what follows "//", up to the path, query or fragment.
    const std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::unexpected(std::string("empty host"));
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.starts_with('[')) {
      // A host holds no colon: the port is all after the first ("8080:80" of "h:8080:80").
      if (const auto port_colon = host.find(':'); port_colon != std::string_view::npos) {
        port = host.substr(port_colon + 1);
        host = host.substr(0, port_colon);
      }
    } else if (const auto close = host.find(']'); close != std::string_view::npos) {
      if (host.size() > close + 1 && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(0, close + 1);
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    if (!host.starts_with('[') && has_forbidden_host_char(host)) {
      return std::unexpected(std::string("invalid domain character"));
    }
    unsigned value = 0;
    if (!port.empty()) {
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        // In the words of an HTTP send's refusal, the URL shown as its refusal shows it.
        static constexpr auto kShown = url::KeptSet::range(0x21, 0x7E);
        return std::unexpected(http::redacted_url(url::percent_encode(text, kShown, {.keep_escapes = true})) + ": " +
                               http::port_problem(url::percent_encode(port, kShown, {.keep_escapes = true})));
      }
    }
  }

  // The view refers to this text, which must outlive it.
  const std::string encoded = encode_after_authority(text);
  auto parsed = urls::parse_uri(encoded);
  if (!parsed) {
    return std::unexpected(std::string("invalid URL syntax"));
  }
  urls::url url(*parsed);
  url.set_scheme(scheme);
  if (url.host_type() == urls::host_type::name) url.set_encoded_host(lower(url.encoded_host()));
  if (is_special(scheme)) {
    if (url.has_port() && (url.port().empty() || url.port_number() == default_port(scheme))) {
      url.remove_port();
    }
    if (url.encoded_path().empty()) url.set_path_absolute(true);
  }
  Url out;
  out.text_ = std::string(url.buffer());
  out.reparse();
  return out;
}

void Url::reparse() {
  // Only called on text this class wrote, which parses.
  const urls::url_view view = urls::parse_uri(text_).value();
  scheme_ = std::string(view.scheme());
  host_ = std::string(view.encoded_host());
  explicit_port_ = view.has_port() && !view.port().empty();
  port_ = explicit_port_ ? view.port_number() : default_port(scheme_);
  path_ = std::string(view.encoded_path());
  has_query_ = view.has_query();
  query_ = std::string(view.encoded_query());
  fragment_ = view.has_fragment() ? "#" + std::string(view.encoded_fragment()) : std::string();
}

std::string Url::target() const {
  std::string out = path_.empty() ? std::string("/") : path_;
  if (has_query_) out += "?" + query_;
  return out;
}

std::string Url::for_log() const {
  const auto end = text_.find_first_of("?#");
  return http::redacted_url(std::string_view(text_).substr(0, end));
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  urls::url url(urls::parse_uri(text_).value());
  std::string query = has_query_ ? query_ : std::string();
  if (!query.empty()) query += '&';
  query += form_urlencode(name);
  query += '=';
  query += form_urlencode(value);
  url.set_encoded_query(query);
  text_ = std::string(url.buffer());
  reparse();
}

Url Url::with_scheme(std::string_view scheme) const {
  urls::url url(urls::parse_uri(text_).value());
  url.set_scheme(scheme);
  if (url.has_port() && url.port_number() == default_port(scheme)) url.remove_port();
  Url out;
  out.text_ = std::string(url.buffer());
  out.reparse();
  return out;
}

Url websocket_url_to_http(const Url& url) {
  if (url.scheme() == "ws") return url.with_scheme("http");
  if (url.scheme() == "wss") return url.with_scheme("https");
  return url;
}

std::string form_urlencode(std::string_view text) { return http::form_urlencode(text); }

}  // namespace quib::ws
