// URL parsing and reference resolution through libcurl's URL parser, which follows RFC 3986
// (lower-cased scheme, dot segments removed, scheme-relative references).
#include "quib/http/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace quib::http {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle new_handle() { return UrlHandle(curl_url(), curl_url_cleanup); }

constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::uint16_t ParsedUrl::port_or_default() const {
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = new_handle();
  const std::string owned(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), kFlags) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl out;
  out.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  out.username = part(url.get(), CURLUPART_USER).value_or("");
  out.password = part(url.get(), CURLUPART_PASSWORD).value_or("");
  out.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    std::uint16_t value = 0;
    std::from_chars(port->data(), port->data() + port->size(), value);
    out.port = value;
  }
  out.path = part(url.get(), CURLUPART_PATH).value_or("");
  out.query = part(url.get(), CURLUPART_QUERY).value_or("");
  out.fragment = part(url.get(), CURLUPART_FRAGMENT).value_or("");
  out.text = part(url.get(), CURLUPART_URL).value_or(owned);
  return out;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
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

}  // namespace quib::http
