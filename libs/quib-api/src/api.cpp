/*
 * Reads the proxy from the environment, builds an HTTP client around it and sends requests through
 * that client. api_client looks the proxy up once, so a later change of the environment reaches
 * only clients built afterwards. Each ApiClient keeps its transport together with its User-Agent
 * text, and send fills in headers, timeout and redirects before it runs the request. Failures to
 * build or send come back as error values.
 */
#include "quib/api/api.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>

#include "quib/http/client.hpp"
#include "quib/http/log.hpp"
#include "quib/http/transaction.hpp"
#include "quib/http/url.hpp"

namespace quib::api {
namespace {

spdlog::logger& log() { return http::log("quib_api"); }

// A variable set to empty text counts as unset, so the search goes on to the next name.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::optional<SystemProxy> detect_system_proxy() {
  const char* setting = nullptr;
  // The first non-empty name wins: https_proxy outranks http_proxy, and all_proxy is the last
  // resort.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (!setting) setting = env(name);
  if (!setting) {
    log().debug("System proxy detected but not enabled");
    return std::nullopt;
  }
  std::string text = setting;
  // A bare "proxy.example:3128" needs a scheme before it can be parsed as a URL with host and
  // port.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto url = http::parse_url(text);
  if (!url || url->host.empty()) {
    log().debug("Could not detect system proxy: {}", "unreadable proxy setting");
    return std::nullopt;
  }
  SystemProxy proxy{url->host, url->port.value_or(80), ""};
  if (const char* bypass = env("no_proxy") ? env("no_proxy") : env("NO_PROXY")) proxy.bypass = bypass;
  log().debug("Detected system proxy: http://{}:{}", proxy.host, proxy.port);
  return proxy;
}

std::optional<std::string> get_system_proxy_url() {
  const auto proxy = detect_system_proxy();
  if (!proxy) return std::nullopt;
  return fmt::format("http://{}:{}", proxy->host, proxy->port);
}

std::string user_agent(bool cli, std::string_view version) {
  return fmt::format("{}/{} (Win; x86_64)", cli ? "QuibCli" : "Quib", version);
}

std::expected<ApiClient, http::Error> api_client(bool cli, std::string_view version) {
  http::HttpConnectionOptions options;
  if (const auto proxy = detect_system_proxy()) {
    const std::string url = fmt::format("http://{}:{}", proxy->host, proxy->port);
    options.proxy = http::ProxyEnabled{url, url, proxy->bypass, {}};
  }
  auto built = http::build_client(options);
  if (!built) return std::unexpected(built.error());
  ApiClient client;
  client.client_ = std::move(built->client);
  client.user_agent_ = user_agent(cli, version);
  return client;
}

std::expected<http::SendableHttpResponse, http::Error> ApiClient::send(http::SendableHttpRequest request) const {
  // The length test keeps longer names such as Accept-Encoding from matching on their first six
  // letters.
  const bool has_accept = std::ranges::any_of(request.headers, [](const http::Header& h) {
    return h.first.size() == 6 && strncasecmp(h.first.c_str(), "accept", 6) == 0;
  });
  if (!has_accept) request.headers.emplace_back("Accept", "application/json");
  request.insert_header("User-Agent", user_agent_);
  request.timeout = kTimeout;
  request.follow_redirects = true;
  // options holds only a pointer to sender, so sender must live until execute returns.
  http::ClientSender sender(client_);
  http::TransactionOptions options;
  options.sender = &sender;
  auto response = http::execute(options, std::move(request), http::CancelSignal{}, nullptr);
  return response;
}

}  // namespace quib::api
