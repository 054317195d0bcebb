// Small helpers shared by the HTTP tests.
#pragma once

#include <string>
#include <vector>

#include "quib/http/client.hpp"
#include "quib/http/event.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/types.hpp"

namespace quib::http::testing {

inline SendableHttpRequest get(std::string url) {
  SendableHttpRequest r;
  r.url = std::move(url);
  r.method = "GET";
  return r;
}

inline std::shared_ptr<const HttpClient> client(HttpConnectionOptions options = {}) {
  auto built = build_client(options);
  if (!built) throw std::runtime_error(built.error().message());
  return built->client;
}

inline std::string body_text(SendableHttpResponse& response) {
  auto reader = response.body_reader();
  if (!reader) return "<" + reader.error().message() + ">";
  auto text = read_all(**reader);
  return text ? *text : "<" + text.error() + ">";
}

// The variant names of the events, in order.
inline std::vector<std::string> kinds(const std::vector<HttpEvent>& events) {
  static constexpr const char* kNames[] = {"setting",   "info",        "redirect",       "send_url",
                                           "receive_url", "header_up", "header_down", "chunk_sent",
                                           "chunk_received", "dns_resolved"};
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(kNames[e.index()]);
  return out;
}

}  // namespace quib::http::testing
