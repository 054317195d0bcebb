// What a built client holds: the settings every exchange applies to its libcurl handle.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quib/http/client.hpp"
#include "quib/http/url.hpp"

namespace quib::http {

class HttpClient {
 public:
  models::HttpVersion http_version = models::HttpVersion::Auto;
  bool validate_certificates = true;
  // The client identity as the container libcurl reads on a connection through a proxy, and
  // opened, as the shared TLS context presents it on a direct one.
  std::optional<tls::Pkcs12Identity> identity;
  std::optional<tls::ClientIdentity> opened_identity;
  // Enabled proxies hold only the URLs that were accepted; with none accepted the setting is
  // ProxySystem.
  HttpConnectionProxySetting proxy = ProxySystem{};
  std::shared_ptr<DnsResolver> resolver;

  // The proxy URL for a request to `url`: none to leave the system's choice, "" for direct.
  std::optional<std::string> proxy_for(const ParsedUrl& url) const;
  // Whether the connection for `url` goes through a proxy (then the proxy resolves the name).
  bool uses_proxy(const ParsedUrl& url) const;
};

// libcurl's global set-up, done once; its failure is every later caller's Client error.
[[nodiscard]] std::expected<void, Error> ensure_curl_initialized();

}  // namespace quib::http
