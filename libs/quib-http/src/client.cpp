// Building clients. A client is a set of settings: every exchange makes its own libcurl handle
// from them, so no connection is kept for reuse and nothing is shared between sends.
#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "client_impl.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/http/log.hpp"
#include "quib/http/text.hpp"
#include "quib/http/url.hpp"

namespace quib::http {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// A no-proxy list: "*", or hosts and domains (a leading dot optional) separated by commas.
bool bypassed(std::string_view list, std::string_view host) {
  const std::string h = lower(host);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    const std::string e = lower(entry);
    if (e.empty()) continue;
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Whether libcurl's own reading of the proxy environment sends `url` through a proxy.
bool environment_proxies(const ParsedUrl& url) {
  const char* proxy = url.scheme == "https" ? (env("https_proxy") ? env("https_proxy") : env("HTTPS_PROXY"))
                                            : env("http_proxy");
  if (!proxy) proxy = env("all_proxy") ? env("all_proxy") : env("ALL_PROXY");
  if (!proxy) return false;
  const char* no_proxy = env("no_proxy") ? env("no_proxy") : env("NO_PROXY");
  return !(no_proxy && bypassed(no_proxy, url.host));
}

bool accepted_proxy_url(const std::string& text) {
  // libcurl would read the text only up to a NUL and take what comes before it.
  if (codec::holds_nul(text)) return false;
  CURLU* url = curl_url();
  const bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

std::string_view version_name(models::HttpVersion version) {
  switch (version) {
    case models::HttpVersion::Http1: return "http1";
    case models::HttpVersion::Http2: return "http2";
    case models::HttpVersion::Auto: break;
  }
  return "auto";
}

}  // namespace

std::expected<void, Error> ensure_curl_initialized() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK)
    return std::unexpected(
        Error::client(fmt::format("could not initialize libcurl: {}", curl_easy_strerror(result))));
  return {};
}

std::string cache_key(const HttpConnectionOptions& options) {
  return fmt::format("{}::{}::{}", options.id, options.validate_certificates, version_name(options.http_version));
}

std::optional<std::string> HttpClient::proxy_for(const ParsedUrl& url) const {
  if (std::holds_alternative<ProxyDisabled>(proxy)) return "";
  const auto* enabled = std::get_if<ProxyEnabled>(&proxy);
  if (!enabled) return std::nullopt;
  const std::string& chosen = url.scheme == "https" ? enabled->https : url.scheme == "http" ? enabled->http : "";
  return chosen;
}

bool HttpClient::uses_proxy(const ParsedUrl& url) const {
  const auto chosen = proxy_for(url);
  if (!chosen) return environment_proxies(url);
  if (chosen->empty()) return false;
  return !bypassed(std::get<ProxyEnabled>(proxy).bypass, url.host);
}

std::expected<BuiltClient, Error> build_client(const HttpConnectionOptions& options, LookupRunner lookups) {
  if (auto initialized = ensure_curl_initialized(); !initialized)
    return std::unexpected(initialized.error());
  auto& logger = log("quib_http::client");
  auto client = std::make_shared<HttpClient>();
  client->http_version = options.http_version;
  client->validate_certificates = options.validate_certificates;

  auto identity = tls::identity_for_http_client(options.client_certificate);
  if (!identity) return std::unexpected(Error::tls(identity.error()));
  if (*identity) {
    // Opened once here: a wrong password or a damaged file is a build error rather than a
    // failure of every send, and no send opens it again.
    auto opened = tls::open_pkcs12(**identity);
    if (!opened) {
      // Validating clients load the identity as the TLS configuration does, and report its own
      // error; only the lenient road imports it into the system's TLS library.
      if (options.validate_certificates) return std::unexpected(Error::tls(opened.error()));
      return std::unexpected(Error::native_tls(opened.error().text()));
    }
    client->opened_identity = std::move(*opened);
    client->identity = std::move(**identity);
  }

  client->resolver = DnsResolver::create(options.dns_overrides, std::move(lookups));

  if (const auto* enabled = std::get_if<ProxyEnabled>(&options.proxy)) {
    logger.debug("Using proxy http={} https={} bypass={}", redacted_url(enabled->http),
                 redacted_url(enabled->https), enabled->bypass);
    ProxyEnabled accepted{{}, {}, enabled->bypass, enabled->auth};
    auto take = [&](const std::string& text, std::string& into, std::string_view scheme) {
      if (text.empty()) return;
      if (!accepted_proxy_url(text)) {
        logger.warn("Failed to apply {} proxy {:?}", scheme, redacted_url(text));
        return;
      }
      if (enabled->auth) logger.debug("Using {} proxy auth", scheme);
      into = text;
    };
    take(enabled->http, accepted.http, "http");
    take(enabled->https, accepted.https, "https");
    if (!accepted.http.empty() || !accepted.https.empty()) client->proxy = std::move(accepted);
  } else {
    client->proxy = options.proxy;
  }

  logger.debug("Building new HTTP client validate_certificates={} client_cert={}",
              options.validate_certificates, options.client_certificate.has_value());
  auto resolver = client->resolver;
  return BuiltClient{std::move(client), std::move(resolver)};
}

}  // namespace quib::http
