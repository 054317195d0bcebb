// The request transaction: hops, cookies, redirects and cancel. Redirect targets are resolved
// as RFC 3986 references; the method, header and limit rules are ours.
#include "quib/http/transaction.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>

#include "quib/http/log.hpp"
#include "quib/http/text.hpp"
#include "quib/http/url.hpp"

namespace quib::http {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// Cookie names only: values are credentials and stay out of the log.
std::string redacted_cookie_header(std::string_view header) {
  std::string out;
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (!out.empty()) out += "; ";
    out += std::string(pair.substr(0, pair.find('='))) + "=***";
  }
  return out;
}

std::optional<std::string> authority(const std::optional<ParsedUrl>& url) {
  if (!url) return std::nullopt;
  return lower(url->host) + ":" + std::to_string(url->port_or_default());
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool is_sensitive_header(std::string_view name) {
  const std::string n = lower(name);
  return n == "cookie" || n == "cookie2" || n == "authorization" || n == "www-authenticate" ||
         n == "proxy-authorization";
}

void record_dropped_header(std::vector<std::string>& dropped, std::string_view name) {
  if (std::ranges::none_of(dropped, [&](const std::string& d) { return iequals(d, name); }))
    dropped.emplace_back(name);
}

std::vector<std::string> drop_cross_origin_headers(Headers& headers, std::string_view previous,
                                                   std::string_view next) {
  return drop_cross_origin_headers(headers, parse_url(previous), parse_url(next));
}

std::vector<std::string> drop_cross_origin_headers(Headers& headers,
                                                   const std::optional<ParsedUrl>& previous,
                                                   const std::optional<ParsedUrl>& next) {
  std::vector<std::string> dropped;
  const auto a = authority(previous);
  const auto b = authority(next);
  if ((!a && !b) || a == b) return dropped;
  std::erase_if(headers, [&](const Header& h) {
    if (!is_sensitive_header(h.first)) return false;
    record_dropped_header(dropped, h.first);
    return true;
  });
  return dropped;
}

// The headers that go with a body: Content-*, Transfer-Encoding, and Expect, which asks about it.
void drop_body_headers(Headers& headers, std::vector<std::string>& dropped) {
  std::erase_if(headers, [&](const Header& h) {
    const std::string n = lower(h.first);
    if (!n.starts_with("content-") && n != "transfer-encoding" && n != "expect") return false;
    record_dropped_header(dropped, h.first);
    return true;
  });
}

std::expected<std::string, Error> redirect_target(std::string_view current, std::string_view location) {
  auto next = resolve_url(current, encode_location(location));
  if (!next) return std::unexpected(Error::request("Invalid URL format: " + redacted_url(location)));
  return *next;
}

std::expected<SendableHttpResponse, Error> execute(const TransactionOptions& options,
                                                   SendableHttpRequest request,
                                                   const CancelSignal& cancel,
                                                   const EventSender& events) {
  auto& logger = log("quib_http::transaction");
  std::uint64_t hops = 0;
  std::optional<SendableBody> body = std::move(request.body);
  std::string url = std::move(request.url);
  std::string method = std::move(request.method);
  Headers headers = std::move(request.headers);
  // Each hop's URL is parsed once, here or above, and the parse goes down with the hop.
  std::optional<ParsedUrl> parsed =
      request.parsed_url ? std::move(request.parsed_url) : parse_url(url);

  while (true) {
    if (cancel.is_canceled()) return std::unexpected(Error::canceled());

    Headers hop_headers = headers;
    if (options.send_cookies && options.cookie_store && parsed) {
      if (auto cookie = options.cookie_store->get_cookie_header(*parsed)) {
        logger.debug("Injecting Cookie header: {}", redacted_cookie_header(*cookie));
        const auto existing = std::ranges::find_if(hop_headers, [](const Header& h) { return iequals(h.first, "cookie"); });
        if (existing != hop_headers.end()) existing->second += "; " + *cookie;
        else hop_headers.emplace_back("Cookie", std::move(*cookie));
      }
    }

    std::optional<SendableBody> hop_body;
    std::optional<BytesBody> retained;
    // How a stream body is read again for a 307 or 308; none when its source cannot be.
    std::function<std::expected<StreamBody, std::string>()> reopen;
    const bool had_body = body.has_value();
    if (body) {
      if (auto* bytes = std::get_if<BytesBody>(&*body)) retained = *bytes;
      if (auto* stream = std::get_if<StreamBody>(&*body)) reopen = stream->reopen;
      hop_body = std::move(body);
      body.reset();
    }

    SendableHttpRequest hop{url, method, std::move(hop_headers), std::move(hop_body), request.timeout,
                            request.follow_redirects, parsed};
    auto response = options.sender->send(std::move(hop), events, cancel);
    if (!response) return std::unexpected(response.error());

    if (options.store_cookies && options.cookie_store && parsed) {
      std::vector<std::string> set_cookies;
      for (const auto& [name, value] : response->headers)
        if (iequals(name, "set-cookie")) set_cookies.push_back(value);
      if (!set_cookies.empty()) {
        logger.debug("Storing {} cookies from response", set_cookies.size());
        options.cookie_store->store_cookies_from_response(*parsed, set_cookies);
      }
    }

    if (!is_redirect(response->status) || !request.follow_redirects) return response;
    // A 3xx without a Location leads nowhere: it is the final response, as curl and browsers
    // take it.
    if (!response->location) return response;
    if (hops >= options.max_redirects) {
      // The exceeded limit is the error to report; a failing drain would only hide it.
      (void)response->drain();
      return std::unexpected(
          Error::request("Maximum redirect limit (" + std::to_string(options.max_redirects) + ") exceeded"));
    }
    emit(events, models::HttpResponseEventInfo{"Ignoring the response body"});
    if (auto drained = response->drain(); !drained) return std::unexpected(drained.error());

    auto next = redirect_target(url, *response->location);
    if (!next) return std::unexpected(next.error());
    url = std::move(*next);
    std::optional<ParsedUrl> next_parsed = parse_url(url);

    const std::uint16_t status = response->status;
    const bool becomes_get = status == 303 || ((status == 301 || status == 302) && method == "POST");
    auto dropped = drop_cross_origin_headers(headers, parsed, next_parsed);
    parsed = std::move(next_parsed);
    if (becomes_get) {
      method = "GET";
      drop_body_headers(headers, dropped);
    } else if (retained) {
      body = SendableBody(*retained);
    } else if (had_body && !reopen) {
      return std::unexpected(
          Error::request("Cannot follow redirect: request body was a stream and cannot be resent"));
    } else if (had_body) {
      auto again = reopen();
      if (!again) {
        return std::unexpected(
            Error::request("Cannot follow redirect: request body could not be read again: " + again.error()));
      }
      body = SendableBody(std::move(*again));
    }
    // Shown in the send's timeline, which never shows a password.
    emit(events, RedirectEvent{redacted_url(url, UrlRedaction::PasswordOnly), status,
                               becomes_get ? RedirectBehavior::DropBody : RedirectBehavior::Preserve,
                               becomes_get && had_body, std::move(dropped)});
    ++hops;
  }
}

}  // namespace quib::http
