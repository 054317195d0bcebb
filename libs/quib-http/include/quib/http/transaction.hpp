// One request from first byte to final response: each hop through an HttpSender, Cookie
// headers from the send's store, Set-Cookie into it, redirects followed under our own rules (a
// 3xx without Location is final; a stream body is opened again for 307 and 308), and the cancel
// signal honoured between and during hops.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/http/cookies.hpp"
#include "quib/http/event.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/types.hpp"
#include "quib/http/url.hpp"

namespace quib::http {

struct TransactionOptions {
  std::uint64_t max_redirects = 10;
  std::optional<CookieStore> cookie_store;
  HttpSender* sender = nullptr;  // borrowed for the run
  bool send_cookies = false;
  bool store_cookies = false;
};

[[nodiscard]] std::expected<SendableHttpResponse, Error> execute(const TransactionOptions& options,
                                                                 SendableHttpRequest request,
                                                                 const CancelSignal& cancel,
                                                                 const EventSender& events);

// The same run in steps, for a caller that must not wait on the network (see PendingResponse).
[[nodiscard]] std::unique_ptr<PendingResponse> start_transaction(TransactionOptions options,
                                                                 SendableHttpRequest request,
                                                                 CancelSignal cancel, EventSender events);

// The next URL of a redirect from `current` to the Location text (RFC 3986 resolution, after
// `encode_location`). A Location that does not resolve is named without its secrets.
[[nodiscard]] std::expected<std::string, Error> redirect_target(
    std::string_view current, std::string_view location);

// Removes the sensitive headers when the two URLs differ in host or port; returns their names.
std::vector<std::string> drop_cross_origin_headers(Headers& headers, std::string_view previous,
                                                   std::string_view next);
// The same for URLs already parsed (none: a URL that does not parse).
std::vector<std::string> drop_cross_origin_headers(Headers& headers,
                                                   const std::optional<ParsedUrl>& previous,
                                                   const std::optional<ParsedUrl>& next);
void drop_body_headers(Headers& headers, std::vector<std::string>& dropped);
bool is_sensitive_header(std::string_view name);
void record_dropped_header(std::vector<std::string>& dropped, std::string_view name);

}  // namespace quib::http
