// URLs as this layer reads them (parsed by libcurl's URL parser), and RFC 3986 reference
// resolution for redirects.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's parsed URL (CURLU)

namespace quib::http {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::string password;
  std::string host;  // IPv6 hosts in brackets
  std::optional<std::uint16_t> port;  // explicit only
  std::string path;                   // "/" at least for hierarchical URLs
  std::string query;                  // without "?"
  std::string fragment;               // without "#"
  std::string text;                   // the whole URL as the parser writes it
  // libcurl's handle of this parse, so a transfer takes the URL as parsed here instead of
  // parsing the text again. Shared by copies and never changed after parsing; empty in a
  // ParsedUrl made by hand.
  std::shared_ptr<Curl_URL> handle;

  // The explicit port, else 80 (http, ws), 443 (https, wss), 21 (ftp), else 0.
  std::uint16_t port_or_default() const;
  // The explicit port, else the scheme's default; none for a scheme without one.
  std::optional<std::uint16_t> known_port() const;
};

// Any scheme is accepted; fails on text that is not an absolute URL, or that holds a NUL byte.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The scheme written before "://" at the start of `text` ("htp" of "htp://host/"), as it is
// written; none when the text does not start with one.
std::optional<std::string_view> written_scheme(std::string_view text);

// The schemes a send over HTTP speaks (gRPC's too), as they must be written: a scheme is
// compared byte for byte before a default one is put in front of a URL that writes none.
inline constexpr std::string_view kHttpSchemes[] = {"http", "https"};

// What is wrong with the scheme written at the start of `text` (written_scheme) for a kind of
// request that speaks `schemes`: "its scheme \"htp\" is not http:// or https://"; empty when it
// writes none or one of them. The words of every kind's refusal of a scheme it does not speak.
std::string scheme_problem(std::string_view text, std::span<const std::string_view> schemes);

// The words of every kind's refusal of a port, `port` being all the URL writes after its host's
// colon: "its port 8080:80 is not a number from 1 to 65535" ("its port is not ..." when empty).
std::string port_problem(std::string_view port);

// What is wrong with `text` as the URL of a send over HTTP, in words a user reads ("it is
// empty", "its port 99999 is not a number from 1 to 65535", "the [ of its IPv6 host is not closed",
// "it holds a space: write it %20"); empty when it parses with scheme http or https.
std::string url_problem(std::string_view text);

// A rendered URL made fit for the parser, which reads C strings and so would end the text at a
// NUL byte (a variable or an imported file can hold one): in the path, query or fragment a NUL
// is written "%00", as the URL rules write the other bytes a URL cannot hold; before the path
// (scheme, user, host or port) it is refused, since the cut text would name another host than
// the one written. The refusal reads "invalid URL <the URL, NUL as %00>: its scheme, host or
// port holds a NUL byte".
std::expected<std::string, std::string> encode_nul_bytes(std::string_view url);

// `reference` resolved against `base` (RFC 3986 section 5: scheme-relative, absolute-path and
// relative references, dot segments removed). None when either does not parse or holds a NUL.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// What stands for a secret in a URL that is shown.
inline constexpr std::string_view kRedacted = "***";

enum class UrlRedaction {
  // Log lines and error texts: the query and fragment can carry tokens.
  PasswordAndValues,
  // A timeline shown to the request's own user: the query stays as it was sent (curl -v prints
  // the request line too), the password does not (curl -v never prints it).
  PasswordOnly,
};

// A URL as log lines show it: the userinfo password and every query and fragment value replaced
// by "***" ("http://user:***@host/p?token=***"), or the password alone. Works on any text, a URL
// that does not parse included, since a refused URL is what an error names.
std::string redacted_url(std::string_view url, UrlRedaction what = UrlRedaction::PasswordAndValues);

// A redirect's Location made fit for the URL parser as curl makes it: bytes outside the URL
// character set (controls, space, DEL and every non-ASCII byte) after the authority are
// percent-encoded; the authority is left alone for the name lookup.
std::string encode_location(std::string_view location);

// The application/x-www-form-urlencoded form of `text` (the WHATWG form serializer): ASCII
// letters, digits and "*-._" as they are, space as "+", every other byte as "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace quib::http
