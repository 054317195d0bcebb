// The cookies of one send (or WebSocket connect): read from the chosen jar, matched against
// each hop's URL for its Cookie header, updated from every response's Set-Cookie headers, and
// read back to the jar afterwards. Copies of a store share it; thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/http/url.hpp"
#include "quib/models/cookie.hpp"

namespace quib::http {

class CookieStore {
 public:
  explicit CookieStore(std::vector<models::Cookie> cookies = {});

  std::vector<models::Cookie> get_all_cookies() const;
  std::optional<std::string> get_cookie_header(const ParsedUrl& url) const;
  // Const: copies share one store, and the lock guards it.
  void store_cookies_from_response(const ParsedUrl& url, const std::vector<std::string>& set_cookies) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

bool cookie_matches_url(const models::Cookie& cookie, const ParsedUrl& url,
                        std::chrono::system_clock::time_point now);
std::optional<std::string> normalize_domain(std::string_view domain);
bool domain_equals(const models::CookieDomain& domain, std::string_view normalized);

}  // namespace quib::http
