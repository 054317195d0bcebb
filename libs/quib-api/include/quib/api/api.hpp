// The client for the maker's web services (update checks, plugin registry, notifications,
// feedback, imports from a URL): it names the application in its User-Agent, asks for JSON,
// gives up after 20 seconds, follows redirects, decodes bodies and goes through the system's
// proxy. Built fresh for each task; blocking, on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quib/http/error.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/types.hpp"

namespace quib::api {

// The maker's API base: scheme, host and "/api/v1". A setting; callers pass their configured
// value, this is the one used when none is configured.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.quib.app/api/v1";

struct SystemProxy {
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;
  bool operator==(const SystemProxy&) const = default;
};

// The system's proxy setting (here the proxy environment variables: https_proxy, http_proxy,
// all_proxy, and no_proxy for the bypass list), or none.
std::optional<SystemProxy> detect_system_proxy();
// "http://{host}:{port}" of the detected proxy, or none.
std::optional<std::string> get_system_proxy_url();

// "Quib/1.2.3 (Win; x86_64)", or "QuibCli/..." for the command-line build.
std::string user_agent(bool cli, std::string_view version);

class ApiClient {
 public:
  static constexpr std::chrono::seconds kTimeout{20};

  // The request with the client's headers added (its own headers of the same name win),
  // sent with redirects followed; the body of the answer is left to read.
  [[nodiscard]] std::expected<http::SendableHttpResponse, http::Error> send(
      http::SendableHttpRequest request) const;

  const std::string& user_agent() const { return user_agent_; }

 private:
  friend std::expected<ApiClient, http::Error> api_client(bool cli, std::string_view version);
  std::shared_ptr<const http::HttpClient> client_;
  std::string user_agent_;
};

[[nodiscard]] std::expected<ApiClient, http::Error> api_client(bool cli, std::string_view version);

}  // namespace quib::api
