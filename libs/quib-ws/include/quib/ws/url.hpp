// The URL of a WebSocket connection: parsed, checked as a browser would check it (a ws, wss,
// http or https URL needs a host, a port fits 16 bits), and extended with query pairs in the
// application/x-www-form-urlencoded form. Bytes a browser would percent-encode after the host
// (space, quotes, braces, non-ASCII) are encoded before parsing rather than refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quib::ws {

class Url {
 public:
  // The parser's message on failure ("empty host", "ws://h:99999/: its port 99999 is not a
  // number from 1 to 65535" in an HTTP send's words, ...), which the connect writes after
  // "Failed to parse URL ".
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  // The host as it is written in the URL: an IPv6 address keeps its brackets.
  const std::string& host() const { return host_; }
  // The explicit port, else the scheme's (80 for ws and http, 443 for wss and https).
  std::uint16_t port() const { return port_; }
  bool explicit_port() const { return explicit_port_; }
  // The origin-form request target: the path ("/" at least) and the query.
  std::string target() const;
  // The URL as log lines show it: without its query and fragment, which can carry what the
  // authentication added, and with its password masked.
  std::string for_log() const;

  // `name=value`, both form-encoded (space as "+"), appended to the query before the fragment.
  void append_query_pair(std::string_view name, std::string_view value);
  // A copy whose scheme is `scheme` (a scheme of the same kind: special for special).
  Url with_scheme(std::string_view scheme) const;

 private:
  void reparse();

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool explicit_port_ = false;
  std::string path_;
  std::string query_;  // without "?"; empty when absent
  bool has_query_ = false;
  std::string fragment_;  // with "#"; empty when absent
};

// The application/x-www-form-urlencoded form of `text`: ASCII letters, digits and "*-._" as
// they are, space as "+", every other byte as "%XX" (the HTTP layer's encoder).
std::string form_urlencode(std::string_view text);

// A copy of `url` whose scheme ws is http and wss is https, any other scheme unchanged: the
// cookie rules of http and https then apply to WebSocket URLs.
Url websocket_url_to_http(const Url& url);

}  // namespace quib::ws
