// URL parsing and reference resolution through libcurl's URL parser, which follows RFC 3986
// (lower-cased scheme, dot segments removed, scheme-relative references).
#include "quib/http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "quib/codec/c_string.hpp"
#include "quib/url/percent.hpp"

namespace quib::http {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The handle is null when libcurl cannot allocate it, so each caller tests it before use.
UrlHandle new_handle() { return UrlHandle(curl_url(), curl_url_cleanup); }

// Makes libcurl parse schemes it has no support for. Which schemes are acceptable is therefore
// decided apart from parsing, in `scheme_problem`.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

// Every byte but NUL: what a URL keeps when only its NUL bytes are written as escapes.
constexpr auto kAllButNul = url::KeptSet::range(0x01, 0xFF);

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Where the authority of `url` starts: after "scheme://" or a leading "//"; none without either.
std::optional<std::size_t> authority_start(std::string_view url) {
  if (url.starts_with("//")) return 2;
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) return std::nullopt;
  return separator + 3;
}

// Where the path (or query, or fragment) of `url` starts: the scheme and authority end there.
std::size_t path_start(std::string_view url) {
  return std::min(url.find_first_of("/?#", authority_start(url).value_or(0)), url.size());
}

// "a=1&b" with every non-empty value masked: "a=***&b".
void append_masked_pairs(std::string& out, std::string_view pairs) {
  // Each turn takes the text up to the next "&", or all that is left, and the loop ends after the
  // last pair. Only the first "=" splits a pair, so all of "b=c" in "a=b=c" is masked. A pair with
  // no "=" or with nothing after it is copied as it is.
  while (true) {
    const auto amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) {
      out += pair;
    } else {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    }
    if (amp == std::string_view::npos) return;
    out += '&';
    pairs.remove_prefix(amp + 1);
  }
}

// Flags of 0 ask for the part as written: escapes are not decoded and no default port is made up,
// so an absent port comes back as none. The text belongs to libcurl and is copied before
// `curl_free`.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

// A port written in the URL wins over the scheme's default. None means that neither the URL nor
// its scheme gives one, which `port_or_default` turns into 0.
std::optional<std::uint16_t> ParsedUrl::known_port() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::uint16_t ParsedUrl::port_or_default() const { return known_port().value_or(0); }

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // libcurl would read the text only up to a NUL (see encode_nul_bytes).
  if (codec::holds_nul(text)) return std::nullopt;
  // Shared because the handle goes on living in the result's `handle` after this call.
  const std::shared_ptr<CURLU> url(curl_url(), curl_url_cleanup);
  // A string_view need not end in a NUL, and libcurl reads up to one, so it is given an owned
  // copy.
  const std::string owned(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), kFlags) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl out;
  out.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  out.username = part(url.get(), CURLUPART_USER).value_or("");
  out.password = part(url.get(), CURLUPART_PASSWORD).value_or("");
  out.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    // libcurl has already accepted the port as a number, so the outcome of `from_chars` is not
    // looked at.
    std::uint16_t value = 0;
    std::from_chars(port->data(), port->data() + port->size(), value);
    out.port = value;
  }
  out.path = part(url.get(), CURLUPART_PATH).value_or("");
  out.query = part(url.get(), CURLUPART_QUERY).value_or("");
  out.fragment = part(url.get(), CURLUPART_FRAGMENT).value_or("");
  out.text = part(url.get(), CURLUPART_URL).value_or(owned);
  out.handle = url;
  return out;
}

// The result is a view into `text` and lives no longer than it. Nothing is parsed beyond the
// scheme, so the rest of the URL may still be invalid.
std::optional<std::string_view> written_scheme(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || !is_scheme(text.substr(0, separator))) return std::nullopt;
  return text.substr(0, separator);
}

namespace {

// "http:// or https://".
std::string schemes_text(std::span<const std::string_view> schemes) {
  std::string text;
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (i > 0) text += i + 1 == schemes.size() ? " or " : ", ";
    text += std::string(schemes[i]) + "://";
  }
  return text;
}

}  // namespace

// An empty result means no complaint. Text with no scheme also gives one, so a caller that needs a
// scheme must check for it first, as `url_problem` does.
std::string scheme_problem(std::string_view text, std::span<const std::string_view> schemes) {
  const auto scheme = written_scheme(text);
  if (!scheme || std::ranges::find(schemes, *scheme) != schemes.end()) return {};
  return "its scheme \"" + std::string(*scheme) + "\" is not " + schemes_text(schemes);
}

std::string port_problem(std::string_view port) {
  return "its port" + (port.empty() ? std::string() : " " + std::string(port)) + " is not a number from 1 to 65535";
}

// An empty result means the URL is valid. The order of the checks matters: NUL is tested before
// the control characters, which would otherwise claim it, and the scheme before anything that is
// cut out after it.
std::string url_problem(std::string_view text) {
  if (text.empty()) return "it is empty";
  if (codec::holds_nul(text)) return "it holds a NUL byte";
  // libcurl's codes name the part, not what is wrong with it: the commonest slips are named here.
  const auto control = std::ranges::find_if(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
  if (control != text.end()) {
    return *control == ' ' ? "it holds a space: write it %20" : "it holds a control character (a tab or a line break)";
  }
  const auto scheme = written_scheme(text);
  if (!scheme) return "it has no scheme: begin it with " + schemes_text(kHttpSchemes);
  if (auto wrong = scheme_problem(text, kHttpSchemes); !wrong.empty()) return wrong;
  const std::string_view rest = text.substr(scheme->size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view host_and_port = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host_and_port.starts_with('[') && host_and_port.find(']') == std::string_view::npos) {
    return "the [ of its IPv6 host is not closed";
  }
  const std::string owned(text);
  const UrlHandle url = new_handle();
  // A handle that could not be made is reported through the same path, as out of memory.
  const CURLUcode code = url ? curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), kFlags) : CURLUE_OUT_OF_MEMORY;
  if (code == CURLUE_OK) return {};
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER: {
      // The port is all after the host: "8080:80" of "127.0.0.1:8080:80", not its last number.
      const std::size_t host_end = host_and_port.starts_with('[') ? host_and_port.find(']') : 0;
      // The search starts at the "]" of an IPv6 host, whose own colons would otherwise match
      // first. In "[::1]:99999" the bracket is at 4 and the colon at 5, so the port shown is
      // "99999".
      const std::size_t colon = host_and_port.find(':', host_end);
      return port_problem(colon == std::string_view::npos ? std::string_view() : host_and_port.substr(colon + 1));
    }
    case CURLUE_BAD_IPV6: return "its IPv6 host " + std::string(host_and_port) + " is not an IPv6 address";
    case CURLUE_NO_HOST: return "it names no host";
    case CURLUE_BAD_HOSTNAME: return "its host holds a character no host name has";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD: return "its user or password is not one a URL can hold (write a \"@\", \":\" or \"/\" in it %-encoded)";
    default: break;
  }
  // Codes without a wording of their own fall back to libcurl's text, its first letter lowered to
  // read like the other answers.
  std::string said = curl_url_strerror(code);
  if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
  return said;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  if (codec::holds_nul(base) || codec::holds_nul(reference)) return std::nullopt;
  auto url = new_handle();
  const std::string base_text(base);
  const std::string ref_text(reference);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), kFlags) != CURLUE_OK)
    return std::nullopt;
  // Setting a URL on a handle that holds one resolves it as a reference against it.
  if (curl_url_set(url.get(), CURLUPART_URL, ref_text.c_str(), kFlags) != CURLUE_OK)
    return std::nullopt;
  return part(url.get(), CURLUPART_URL);
}

std::string redacted_url(std::string_view url, UrlRedaction what) {
  std::string out;
  out.reserve(url.size() + 8);
  const std::size_t start = authority_start(url).value_or(0);
  const std::string_view tail = url.substr(start);
  const std::string_view authority = tail.substr(0, tail.find_first_of("/?#"));
  auto at = authority.rfind('@');
  const auto colon = authority.find(':');
  // An authority that is no host and port ("user:SE" of "user:SE/CRET@host", a password with a
  // "/", "?" or "#" that made the URL invalid) runs to the last "@", so the password is still
  // masked whole. An IPv6 host has colons of its own.
  if (at == std::string_view::npos && colon != std::string_view::npos && !authority.starts_with('[') &&
      authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos)
    at = tail.rfind('@');
  out += url.substr(0, start);
  std::size_t kept_from = 0;
  // The colon must come before the "@" to start a password. In "u@h:80" it belongs to the port,
  // and with no colon at all npos is never below `at`, so nothing is masked.
  if (at != std::string_view::npos && colon < at) {
    out += tail.substr(0, colon + 1);
    out += kRedacted;
    kept_from = at;
  }
  // Starting at the "@" skips a "?" or "#" inside the masked password, which would otherwise be
  // taken for the start of the query and copied out.
  const std::size_t head_end = std::min(tail.find_first_of("?#", kept_from), tail.size());
  out += tail.substr(kept_from, head_end - kept_from);
  std::string_view rest = tail.substr(head_end);
  if (what == UrlRedaction::PasswordOnly) {
    out += rest;
    return out;
  }
  if (rest.starts_with('?')) {
    const auto hash = rest.find('#');
    out += '?';
    append_masked_pairs(out, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (rest.starts_with('#')) {
    out += '#';
    // A fragment can carry key=value pairs as a query does, so it gets the same masking; a plain
    // "#top" stays readable.
    append_masked_pairs(out, rest.substr(1));
  }
  return out;
}

std::expected<std::string, std::string> encode_nul_bytes(std::string_view url) {
  if (!codec::holds_nul(url)) return std::string(url);
  // Measured on the original text, because each escape makes `shown` two bytes longer.
  const std::size_t from = path_start(url);
  const std::string shown = url::percent_encode(url, kAllButNul);
  // Only a NUL from the path on can be sent as an escape: "%00" there is ordinary URL text. The
  // message is built from `shown`, so it holds no raw NUL, and its secrets are masked.
  if (codec::holds_nul(url.substr(0, from)))
    return std::unexpected("invalid URL " + redacted_url(shown) + ": its scheme, host or port holds a NUL byte");
  return shown;
}

std::string encode_location(std::string_view location) {
  // Everything before the path is left as written; without an authority the whole text is encoded.
  // "%" is among the kept bytes, so escapes already there are not encoded twice: "/a b%20" becomes
  // "/a%20b%20".
  std::size_t from = 0;
  if (const auto start = authority_start(location)) from = std::min(location.find_first_of("/?#", *start), location.size());
  static constexpr auto kVisibleAscii = url::KeptSet::range(0x21, 0x7E);
  return std::string(location.substr(0, from)) + url::percent_encode(location.substr(from), kVisibleAscii);
}

std::string form_urlencode(std::string_view text) { return url::form_encode(text); }

}  // namespace quib::http
