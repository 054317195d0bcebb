// Building an HTTP client from connection options: TLS and client certificate, HTTP version,
// proxy and DNS resolver. The client never follows redirects, never decodes bodies and keeps no
// idle connections: the transaction and the body reader do that work.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/http/dns.hpp"
#include "quib/http/error.hpp"
#include "quib/models/common.hpp"
#include "quib/models/workspace.hpp"
#include "quib/tls/tls.hpp"

namespace quib::http {

struct ProxyAuth {
  std::string user;
  std::string password;
};
struct ProxyDisabled {};  // no proxy at all
struct ProxySystem {};    // the system's proxy setting (here: the proxy environment variables)
struct ProxyEnabled {
  std::string http;   // proxy for http URLs; empty: none
  std::string https;  // proxy for https URLs; empty: none
  std::string bypass; // comma-separated hosts reached directly
  std::optional<ProxyAuth> auth;
};
using HttpConnectionProxySetting = std::variant<ProxyDisabled, ProxySystem, ProxyEnabled>;

struct HttpConnectionOptions {
  std::string id;
  std::vector<models::DnsOverride> dns_overrides;
  HttpConnectionProxySetting proxy = ProxySystem{};
  std::optional<tls::ClientCertificateConfig> client_certificate;
  bool validate_certificates = true;
  models::HttpVersion http_version = models::HttpVersion::Auto;
};

// "{id}::{true|false}::{auto|http1|http2}".
std::string cache_key(const HttpConnectionOptions& options);

// A built client: immutable settings each exchange applies. Defined in the library's sources.
class HttpClient;

struct BuiltClient {
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<DnsResolver> resolver;
};

// `lookups` runs the resolver's lookups of the system resolver (see DnsResolver).
[[nodiscard]] std::expected<BuiltClient, Error> build_client(const HttpConnectionOptions& options,
                                                             LookupRunner lookups = {});

}  // namespace quib::http
