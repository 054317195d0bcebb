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
  // The value is replaced whole, so "a=1; b=2" is logged as "a=***; b=***".
  std::string out;
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    // The last pair has no semicolon after it. npos + 1 wraps to 0, so without this test substr
    // would hand back the same header and the loop would never end.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (!out.empty()) out += "; ";
    out += std::string(pair.substr(0, pair.find('='))) + "=***";
  }
  return out;
}

// Host and port as one comparable string. The host is lowercased, so a redirect that only changes
// its case stays on the same authority. None stands for a URL that did not parse.
std::optional<std::string> authority(const std::optional<ParsedUrl>& url) {
  if (!url) return std::nullopt;
  return lower(url->host) + ":" + std::to_string(url->port_or_default());
}

// Other 3xx statuses, such as 300 and 304, are handed to the caller as final responses.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool is_sensitive_header(std::string_view name) {
  const std::string n = lower(name);
  return n == "cookie" || n == "cookie2" || n == "authorization" || n == "www-authenticate" ||
         n == "proxy-authorization";
}

// Keeps one entry per name whatever its case, in the spelling met first: two Cookie headers on one
// request are reported once.
void record_dropped_header(std::vector<std::string>& dropped, std::string_view name) {
  if (std::ranges::none_of(dropped, [&](const std::string& d) { return iequals(d, name); }))
    dropped.emplace_back(name);
}

std::vector<std::string> drop_cross_origin_headers(Headers& headers, std::string_view previous,
                                                   std::string_view next) {
  return drop_cross_origin_headers(headers, parse_url(previous), parse_url(next));
}

// Removes the sensitive headers from `headers` in place when host or port changes, and returns the
// names removed. If just one of the two URLs parsed, they count as different and the headers go;
// if neither did, nothing is removed.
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

// `location` may be relative, so it is resolved against the URL of the hop that answered. The
// error text carries only its redacted form.
std::expected<std::string, Error> redirect_target(std::string_view current, std::string_view location) {
  auto next = resolve_url(current, encode_location(location));
  if (!next) return std::unexpected(Error::request("Invalid URL format: " + redacted_url(location)));
  return *next;
}

namespace {

// The hops of one request, each taken as far as it goes without waiting on the network.
class Transaction final : public PendingResponse {
 public:
  Transaction(TransactionOptions options, SendableHttpRequest request, CancelSignal cancel, EventSender events)
      : options_(std::move(options)),
        cancel_(std::move(cancel)),
        events_(std::move(events)),
        timeout_(request.timeout),
        deadline_(request.deadline),
        follow_redirects_(request.follow_redirects),
        body_(std::move(request.body)),
        url_(std::move(request.url)),
        method_(std::move(request.method)),
        headers_(std::move(request.headers)),
        // Each hop's URL is parsed once, here or above, and the parse goes down with the hop.
        parsed_(request.parsed_url ? std::move(request.parsed_url) : parse_url(url_)) {}

  // Runs the phases in a loop until there is a final result, or returns none when the hop or the
  // drain must wait for the network. After none, the caller arms a wake and calls again; the phase
  // kept in the object says where to go on.
  std::optional<std::expected<SendableHttpResponse, Error>> step() override {
    while (true) {
      switch (phase_) {
        case Phase::Hop: start_hop(); break;
        case Phase::Head: {
          auto response = hop_->step();
          if (!response) return std::nullopt;
          hop_.reset();
          if (!*response) return std::unexpected(response->error());
          response_ = std::move(**response);
          if (auto final = take_head()) return final;
          break;
        }
        case Phase::Drain: {
          auto drained = drain_step();
          if (!drained) return std::nullopt;
          // None here means the redirect was accepted and the phase is Hop again, so the loop
          // starts the next request in this same call.
          if (auto final = after_drain(std::move(*drained))) return final;
          break;
        }
      }
    }
  }

  // False means no wake was registered: either the next hop has yet to be started, or the body
  // being drained has no waiter.
  bool arm(std::function<void()> wake) override {
    if (phase_ == Phase::Head) return hop_->arm(std::move(wake));
    if (phase_ == Phase::Drain && response_.waiter) return response_.waiter->arm(std::move(wake));
    return false;
  }

  // A redirect to follow starts another hop: only the final one's end counts.
  std::optional<std::uint16_t> ended() const override {
    if (phase_ != Phase::Head || !hop_) return std::nullopt;
    const auto status = hop_->ended();
    if (!status || (follow_redirects_ && is_redirect(*status))) return std::nullopt;
    return status;
  }

 private:
  enum class Phase { Hop, Head, Drain };

  void start_hop() {
    if (cancel_.is_canceled()) {
      // The cancel is wrapped as a hop that has already ended, so step() reports it through the
      // same path as a failed request.
      hop_ = settled(std::unexpected(Error::canceled()));
      phase_ = Phase::Head;
      return;
    }
    auto& logger = log("quib_http::transaction");
    // A copy, because the store's cookies belong to this URL alone. Added to headers_, they would
    // be carried to the next hop and joined there by that hop's own.
    Headers hop_headers = headers_;
    if (options_.send_cookies && options_.cookie_store && parsed_) {
      if (auto cookie = options_.cookie_store->get_cookie_header(*parsed_)) {
        logger.debug("Injecting Cookie header: {}", redacted_cookie_header(*cookie));
        const auto existing = std::ranges::find_if(hop_headers, [](const Header& h) { return iequals(h.first, "cookie"); });
        // Cookies set by the caller come first and the store's follow in the same header: "a=1"
        // and "b=2" are sent as "a=1; b=2".
        if (existing != hop_headers.end()) existing->second += "; " + *cookie;
        else hop_headers.emplace_back("Cookie", std::move(*cookie));
      }
    }

    std::optional<SendableBody> hop_body;
    // Cleared for each hop. Otherwise a POST turned into GET by a 303 and then answered with a 307
    // would get its old body back on the GET.
    retained_.reset();
    reopen_ = nullptr;
    had_body_ = body_.has_value();
    if (body_) {
      // The hop consumes the body, so what a resend needs is saved before the move: the bytes
      // themselves, or the function that opens the stream again.
      if (auto* bytes = std::get_if<BytesBody>(&*body_)) retained_ = *bytes;
      if (auto* stream = std::get_if<StreamBody>(&*body_)) reopen_ = stream->reopen;
      hop_body = std::move(body_);
      // A moved-from optional still holds a value. Without the reset, the next hop would seem to
      // have a body even after a change to GET.
      body_.reset();
    }

    SendableHttpRequest hop{url_, method_, std::move(hop_headers), std::move(hop_body), timeout_,
                            follow_redirects_, parsed_, deadline_};
    hop_ = options_.sender->start(std::move(hop), events_, cancel_);
    phase_ = Phase::Head;
  }

  // The head of a hop: the final response, or none when a redirect is followed.
  std::optional<std::expected<SendableHttpResponse, Error>> take_head() {
    auto& logger = log("quib_http::transaction");
    // Done before the redirect is looked at, so that a cookie set by a 3xx is in the store when
    // the next hop asks for its header.
    if (options_.store_cookies && options_.cookie_store && parsed_) {
      std::vector<std::string> set_cookies;
      for (const auto& [name, value] : response_.headers)
        if (iequals(name, "set-cookie")) set_cookies.push_back(value);
      if (!set_cookies.empty()) {
        logger.debug("Storing {} cookies from response", set_cookies.size());
        options_.cookie_store->store_cookies_from_response(*parsed_, set_cookies);
      }
    }

    if (!is_redirect(response_.status) || !follow_redirects_) return std::move(response_);
    // A 3xx without a Location leads nowhere: it is the final response, as curl and browsers
    // take it.
    if (!response_.location) return std::move(response_);
    // hops_ counts the redirects already followed. With a limit of 2, the third redirect finds
    // hops_ at 2 and fails; with 0, the first one does.
    over_limit_ = hops_ >= options_.max_redirects;
    if (!over_limit_) emit(events_, models::HttpResponseEventInfo{"Ignoring the response body"});
    if (!response_.body) {
      // Given an error, after_drain() always returns a final result: the limit error if the limit
      // was reached, else this one.
      return after_drain(std::unexpected(Error::request("Response body has already been consumed")));
    }
    phase_ = Phase::Drain;
    return std::nullopt;
  }

  // Reads the redirect's body to its end: none while it waits on the network.
  std::optional<std::expected<void, Error>> drain_step() {
    if (response_.waiter) response_.waiter->read_without_waiting();
    char buffer[8192];
    while (true) {
      // The bytes are thrown away, each read overwriting the last. A read of zero bytes marks the
      // end of the body.
      auto n = response_.body->read(buffer);
      if (!n && would_block(n.error())) return std::nullopt;
      if (!n) return std::unexpected(Error::request("Failed to drain response body: " + n.error()));
      if (*n == 0) return std::expected<void, Error>{};
    }
  }

  // Turns a drained redirect into the state for the next hop. Returns an error when it cannot be
  // followed, or none once the phase is back at Hop.
  std::optional<std::expected<SendableHttpResponse, Error>> after_drain(std::expected<void, Error> drained) {
    response_.body.reset();
    if (over_limit_) {
      // The exceeded limit is the error to report; a failing drain would only hide it.
      return std::unexpected(
          Error::request("Maximum redirect limit (" + std::to_string(options_.max_redirects) + ") exceeded"));
    }
    if (!drained) return std::unexpected(drained.error());

    auto next = redirect_target(url_, *response_.location);
    if (!next) return std::unexpected(next.error());
    url_ = std::move(*next);
    std::optional<ParsedUrl> next_parsed = parse_url(url_);

    const std::uint16_t status = response_.status;
    // 303 changes every method to GET, while 301 and 302 change only POST: a PUT answered with 302
    // is sent again as PUT with its body. 307 and 308 keep both method and body.
    const bool becomes_get = status == 303 || ((status == 301 || status == 302) && method_ == "POST");
    // Compares with the hop just made, so parsed_ may be replaced only afterwards. The headers
    // leave headers_ for good: a later redirect back to the first host does not restore them.
    auto dropped = drop_cross_origin_headers(headers_, parsed_, next_parsed);
    parsed_ = std::move(next_parsed);
    if (becomes_get) {
      method_ = "GET";
      // Adds to the same list, so the event names the headers lost to the change of origin and
      // those lost with the body.
      drop_body_headers(headers_, dropped);
    } else if (retained_) {
      body_ = SendableBody(*retained_);
    } else if (had_body_ && !reopen_) {
      return std::unexpected(
          Error::request("Cannot follow redirect: request body was a stream and cannot be resent"));
    } else if (had_body_) {
      auto again = reopen_();
      if (!again) {
        return std::unexpected(
            Error::request("Cannot follow redirect: request body could not be read again: " + again.error()));
      }
      body_ = SendableBody(std::move(*again));
    }
    // Shown in the send's timeline, which never shows a password.
    emit(events_, RedirectEvent{redacted_url(url_, UrlRedaction::PasswordOnly), status,
                                becomes_get ? RedirectBehavior::DropBody : RedirectBehavior::Preserve,
                                becomes_get && had_body_, std::move(dropped)});
    ++hops_;
    // Clears the old status, headers and location before the next hop fills them.
    response_ = SendableHttpResponse{};
    phase_ = Phase::Hop;
    return std::nullopt;
  }

  TransactionOptions options_;
  CancelSignal cancel_;
  EventSender events_;
  std::optional<std::chrono::milliseconds> timeout_;
  // A fixed point in time handed unchanged to each hop, so following redirects does not extend it.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool follow_redirects_ = true;
  std::optional<SendableBody> body_;
  std::string url_;
  std::string method_;
  Headers headers_;
  // Must stay declared after url_: members are initialised in this order, and the constructor may
  // parse url_ to fill it.
  std::optional<ParsedUrl> parsed_;

  Phase phase_ = Phase::Hop;
  std::uint64_t hops_ = 0;
  // Set while the phase is Head; step() releases it as soon as the hop has answered or failed.
  std::unique_ptr<PendingResponse> hop_;
  SendableHttpResponse response_;
  std::optional<BytesBody> retained_;
  // How a stream body is read again for a 307 or 308; none when its source cannot be.
  std::function<std::expected<StreamBody, std::string>()> reopen_;
  // Remembers that the current hop was sent with a body, since body_ itself is empty once the hop
  // has started.
  bool had_body_ = false;
  bool over_limit_ = false;
};

}  // namespace

// Sends nothing yet: the first hop starts at the first step(), so arm() returns false until then.
std::unique_ptr<PendingResponse> start_transaction(TransactionOptions options, SendableHttpRequest request,
                                                   CancelSignal cancel, EventSender events) {
  return std::make_unique<Transaction>(std::move(options), std::move(request), std::move(cancel), std::move(events));
}

// The blocking form: the same transaction, kept on this stack and driven to its result by
// wait_for().
std::expected<SendableHttpResponse, Error> execute(const TransactionOptions& options,
                                                   SendableHttpRequest request,
                                                   const CancelSignal& cancel,
                                                   const EventSender& events) {
  Transaction transaction(options, std::move(request), cancel, events);
  return wait_for(transaction);
}

}  // namespace quib::http
