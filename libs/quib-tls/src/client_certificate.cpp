// Choosing the client certificate for a URL: exact host (ASCII case-insensitive) and port.
#include <curl/curl.h>

#include <memory>

#include "quib/codec/ascii.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/tls/log.hpp"
#include "quib/tls/tls.hpp"

namespace quib::tls {
namespace {

struct UrlHostPort {
  std::string host;
  std::optional<std::int64_t> port;  // explicit, else the scheme's default, else none
};

// libcurl allocates the text it hands out, so it is copied and then given back with curl_free. A
// part the URL lacks comes back as an error code and becomes nullopt here.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<std::int64_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<UrlHostPort> host_and_port(std::string_view text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (codec::holds_nul(owned)) return std::nullopt;  // libcurl would read only up to it
  // The flag makes libcurl parse schemes it has no handler for, so a URL is not turned away merely
  // for its scheme.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // libcurl returns an IPv6 host with its brackets, so a record matches one only when its host is
  // written as [::1].
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  UrlHostPort out{std::move(*host), std::nullopt};
  // With no flags, libcurl reports a port only when the URL spells one out: an https URL with
  // :8443 gives 8443, one without falls through to 443. Ports above 65535 were already refused by
  // the parse, so stoll cannot overflow.
  if (auto port = url_part(url.get(), CURLUPART_PORT)) {
    out.port = std::stoll(*port);
  } else if (auto scheme = url_part(url.get(), CURLUPART_SCHEME)) {
    out.port = default_port(*scheme);
  }
  return out;
}


}  // namespace

std::optional<ClientCertificateConfig> find_client_certificate(
    std::string_view url, const std::vector<models::ClientCertificate>& certificates) {
  const auto target = host_and_port(url);
  if (!target) return std::nullopt;
  return find_client_certificate(target->host, target->port, certificates);
}

std::optional<ClientCertificateConfig> find_client_certificate(
    std::string_view host, std::optional<std::int64_t> port,
    const std::vector<models::ClientCertificate>& certificates) {
  if (host.empty()) return std::nullopt;
  for (const auto& cert : certificates) {
    if (!cert.enabled) {
      log().debug("Client certificate is disabled, skipping");
      continue;
    }
    if (!codec::ascii::iequals(cert.host, host)) continue;
    const std::int64_t cert_port = cert.port.value_or(443);
    // A target without a port matches on host alone. A record without one stands for 443, so it
    // matches a plain https URL but not a plain http one (80 != 443).
    if (port && *port != cert_port) {
      log().debug("Client certificate port does not match {} != {} (cert)", *port, cert_port);
      continue;
    }
    log().debug("Found matching client certificate host={} port={}", host, port.value_or(443));
    return ClientCertificateConfig{cert.crt_file, cert.key_file, cert.pfx_file, cert.passphrase};
  }
  return std::nullopt;
}

}  // namespace quib::tls
