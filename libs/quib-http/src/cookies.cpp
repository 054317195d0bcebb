// The cookie store of one send. Matching follows RFC 6265 for domains and paths; a Secure
// cookie only goes over https or to a loopback host, a response may only set cookies for its
// own host's domain, and a Set-Cookie line with a control character in it, or a cookie of more
// than 4,096 bytes, is ignored. The Cookie header carries only what a Set-Cookie line could have
// made.
#include "quib/http/cookies.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "quib/checks/checks.hpp"
#include "quib/codec/codec.hpp"
#include "quib/http/log.hpp"
#include "quib/http/text.hpp"
#include "quib/http/types.hpp"

namespace quib::http {

struct CookieStore::State {
  checks::TrackedMutex mutex;
  std::vector<models::Cookie> cookies;
};

namespace {

using text::iequals;
using text::lower;
using text::trim;

using models::Cookie;
using models::CookieDomainHostOnly;
using models::CookieDomainSuffix;

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// HTTP dates in their three historic forms (RFC 9110 section 5.6.7).
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  const std::string owned(trim(text));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S",
                             "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    if (const char* end = ::strptime(owned.c_str(), format, &tm)) {
      (void)end;
      return static_cast<std::int64_t>(::timegm(&tm));
    }
  }
  return std::nullopt;
}

struct ParsedSetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::int64_t> max_age;
  std::optional<std::int64_t> expires;
  bool secure = false;
  bool http_only = false;
  std::optional<models::CookieSameSite> same_site;
};

// A control character other than TAB (%x00-08, %x0A-1F, %x7F): browsers ignore a Set-Cookie line
// that holds one (RFC 6265bis), and stored, it would make every later Cookie header unsendable.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The most a cookie's name and value may hold together, as browsers and curl keep it (RFC 6265
// 6.1's limit): a larger one would go back on every later request, which a server may refuse.
constexpr std::size_t kMaxCookieBytes = 4096;
// The bounds of a store, as browsers set them: per domain field and in all.
constexpr std::size_t kMaxCookiesPerDomain = 180;
constexpr std::size_t kMaxCookies = 3000;

// The cookie a Set-Cookie line makes, attributes aside; none for a line that is ignored. The
// name is what the first pair holds before its `=`, trimmed (Unicode white space too), and must
// not be empty: `=v`, `v` and a name of white space make nothing.
std::optional<models::RawCookieParts> set_cookie_pair(std::string_view line) {
  if (has_control_character(line)) return std::nullopt;
  if (line.substr(0, line.find(';')).find('=') == std::string_view::npos) return std::nullopt;
  auto raw = models::cookie_name_value_from_raw(line);
  if (raw.name.empty()) return std::nullopt;
  return raw;
}

// Whether a Set-Cookie line could have made this name and value, its size aside (a cookie put
// in the jar by hand may be larger): the Cookie header carries only those. A jar written before
// a rule of the parser holds cookies it would refuse (a control character, a `;` or `=` in the
// name, an empty name), and `n;semi=1` would read as two cookies.
bool header_can_carry(const Cookie& cookie) {
  const auto pair = set_cookie_pair(cookie.name + "=" + cookie.value);
  return pair && pair->name == cookie.name && pair->value == cookie.value;
}

std::optional<ParsedSetCookie> parse_set_cookie(std::string_view line) {
  const auto raw = set_cookie_pair(line);
  if (!raw || raw->name.size() + raw->value.size() > kMaxCookieBytes) return std::nullopt;
  const auto semi = line.find(';');
  ParsedSetCookie out{raw->name, raw->value, {}, {}, {}, {}, raw->secure, raw->http_only, raw->same_site};
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto attr_eq = attribute.find('=');
    const std::string key = lower(trim(attribute.substr(0, attr_eq)));
    const std::string_view value =
        attr_eq == std::string_view::npos ? std::string_view() : trim(attribute.substr(attr_eq + 1));
    if (key == "domain" && !value.empty()) out.domain = std::string(value);
    // The last Path as written, an empty one too: it matches every path.
    else if (key == "path") out.path = std::string(value);
    else if (key == "max-age") {
      if (auto seconds = parse_signed(value)) out.max_age = *seconds;
    } else if (key == "expires") {
      if (auto at = parse_http_date(value)) out.expires = *at;
    }
  }
  return out;
}

// RFC 6265 domain-match: the host is the domain or a name under it (not for IP addresses).
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !text::is_ip_literal(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool acceptable_domain_attribute(std::string_view domain) {
  if (domain.find(':') != std::string_view::npos) return true;
  std::string_view inner = domain;
  while (inner.starts_with('.')) inner.remove_prefix(1);
  while (inner.ends_with('.')) inner.remove_suffix(1);
  if (!inner.empty() && inner.find('.') != std::string_view::npos) return true;
  return domain == "localhost" || domain == "127.0.0.1" || domain.ends_with(".localhost") ||
         domain == "[::1]" || domain == "::1";
}

// Loopback hosts count as secure over plain http, as browsers treat them ("potentially
// trustworthy"): a local development server keeps its Secure session cookie.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.") || !text::is_ip_literal(host)) return false;
  int parts = 0;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = -1;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
      return false;
    ++parts;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  return parts == 4;
}

std::string default_path(std::string_view path) {
  if (path.empty() || !path.starts_with('/')) return "/";
  const auto last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool same_domain(const models::CookieDomain& a, const models::CookieDomain& b) {
  if (const auto* x = std::get_if<CookieDomainHostOnly>(&a))
    if (const auto* y = std::get_if<CookieDomainHostOnly>(&b)) return lower(x->value) == lower(y->value);
  if (const auto* x = std::get_if<CookieDomainSuffix>(&a))
    if (const auto* y = std::get_if<CookieDomainSuffix>(&b)) return lower(x->value) == lower(y->value);
  return false;
}

}  // namespace

std::optional<std::string> normalize_domain(std::string_view domain) {
  std::string_view d = trim(domain);
  while (d.starts_with('.')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  return lower(d);
}

bool domain_equals(const models::CookieDomain& domain, std::string_view normalized) {
  std::optional<std::string> own;
  if (const auto* h = std::get_if<CookieDomainHostOnly>(&domain)) own = normalize_domain(h->value);
  if (const auto* s = std::get_if<CookieDomainSuffix>(&domain)) own = normalize_domain(s->value);
  return own && *own == normalized;
}

namespace {

bool expired(const Cookie& cookie, std::chrono::system_clock::time_point now) {
  const auto* at = std::get_if<models::CookieExpiresAtUtc>(&cookie.expires);
  if (at == nullptr) return false;
  const auto seconds = parse_signed(at->value);
  if (!seconds) return false;
  return std::chrono::system_clock::time_point(std::chrono::seconds(std::max<std::int64_t>(*seconds, 0))) < now;
}

// RFC 6265 (5.3) bounds a store the way browsers do: past its domain's share or the store's whole,
// the expired cookies go first, then the oldest (the front of the list, where a cookie set again
// leaves). Otherwise a server answering each send with new cookies would grow the jar, and the
// cost of every send that uses it, without end.
void evict_past_bounds(std::vector<Cookie>& cookies, const std::vector<models::CookieDomain>& domains,
                       std::chrono::system_clock::time_point now) {
  const auto count_of = [&](const models::CookieDomain& domain) {
    return static_cast<std::size_t>(
        std::ranges::count_if(cookies, [&](const Cookie& cookie) { return same_domain(cookie.domain, domain); }));
  };
  const auto over = [&] {
    return cookies.size() > kMaxCookies ||
           std::ranges::any_of(domains, [&](const auto& domain) { return count_of(domain) > kMaxCookiesPerDomain; });
  };
  if (!over()) return;
  std::erase_if(cookies, [&](const Cookie& cookie) { return expired(cookie, now); });
  for (const auto& domain : domains) {
    std::size_t extra = count_of(domain);
    if (extra <= kMaxCookiesPerDomain) continue;
    extra -= kMaxCookiesPerDomain;
    std::erase_if(cookies, [&](const Cookie& cookie) {
      if (extra == 0 || !same_domain(cookie.domain, domain)) return false;
      --extra;
      return true;
    });
  }
  if (cookies.size() > kMaxCookies) {
    cookies.erase(cookies.begin(), cookies.begin() + static_cast<std::ptrdiff_t>(cookies.size() - kMaxCookies));
  }
}

}  // namespace

bool cookie_matches_url(const Cookie& cookie, const ParsedUrl& url,
                        std::chrono::system_clock::time_point now) {
  if (expired(cookie, now)) return false;
  if (url.host.empty()) return false;
  const std::string host = lower(url.host);
  if (const auto* h = std::get_if<CookieDomainHostOnly>(&cookie.domain)) {
    if (lower(h->value) != host) return false;
  } else if (const auto* s = std::get_if<CookieDomainSuffix>(&cookie.domain)) {
    const std::string domain = lower(s->value);
    if (host != domain && !(host.ends_with(domain) && host.size() > domain.size() &&
                            host[host.size() - domain.size() - 1] == '.'))
      return false;
  } else {
    return false;
  }
  // Secure cookies never travel in clear text beyond this machine.
  if (cookie.secure && url.scheme != "https" && url.scheme != "wss" && !is_loopback_host(host)) return false;
  const std::string_view p = url.path;
  const std::string_view c = cookie.path;
  if (p == c) return true;
  if (!p.starts_with(c)) return false;
  return c.empty() ? p.starts_with('/') : (c.ends_with('/') || p[c.size()] == '/');
}

CookieStore::CookieStore(std::vector<Cookie> cookies) : state_(std::make_shared<State>()) {
  state_->cookies = std::move(cookies);
}

std::vector<Cookie> CookieStore::get_all_cookies() const {
  const std::lock_guard lock(state_->mutex);
  return state_->cookies;
}

std::optional<std::string> CookieStore::get_cookie_header(const ParsedUrl& url) const {
  const auto now = std::chrono::system_clock::now();
  std::string header;
  std::size_t unsendable = 0;
  {
    const std::lock_guard lock(state_->mutex);
    for (const auto& cookie : state_->cookies) {
      if (!cookie_matches_url(cookie, url, now)) continue;
      // A jar from before such cookies were refused may hold one; the header could not carry
      // it (a strict server refuses the send, a `;` splits it), so it stays in the jar and out
      // of the header.
      if (!header_can_carry(cookie)) {
        ++unsendable;
        continue;
      }
      if (!header.empty()) header += "; ";
      header += cookie.name + "=" + cookie.value;
    }
  }
  if (unsendable > 0)
    log("quib_http::cookies").debug("Leaving out {} stored cookies that no Set-Cookie line could make", unsendable);
  if (header.empty()) return std::nullopt;
  return header;
}

void CookieStore::store_cookies_from_response(const ParsedUrl& url,
                                              const std::vector<std::string>& set_cookies) const {
  auto& logger = log("quib_http::cookies");
  const bool noting = logger.should_log(spdlog::level::debug);
  const std::string host = lower(url.host);
  // Parsed and judged first, then stored under the lock, then logged: never a log line under it.
  std::vector<Cookie> accepted;
  std::vector<std::string> notes;
  for (const auto& line : set_cookies) {
    auto parsed = parse_set_cookie(line);
    if (!parsed) continue;
    Cookie cookie;
    if (!parsed->domain) {
      cookie.domain = CookieDomainHostOnly{host};
    } else {
      std::string_view d = *parsed->domain;
      while (d.starts_with('.')) d.remove_prefix(1);
      const std::string domain = lower(d);
      if (!acceptable_domain_attribute(domain)) {
        if (noting) notes.push_back(fmt::format("Rejecting cookie with single-component domain: {}", domain));
        continue;
      }
      // Without this a response could plant cookies for any other site.
      if (!domain_matches(host, domain)) {
        if (noting) notes.push_back(fmt::format("Rejecting cookie with domain {} not matching host {}", domain, host));
        continue;
      }
      cookie.domain = CookieDomainSuffix{domain};
    }
    if (parsed->max_age) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      cookie.expires = models::CookieExpiresAtUtc{std::to_string(now + std::max<std::int64_t>(*parsed->max_age, 0))};
    } else if (parsed->expires) {
      cookie.expires = models::CookieExpiresAtUtc{std::to_string(*parsed->expires)};
    } else {
      cookie.expires = models::CookieExpiresSessionEnd{};
    }
    cookie.path = parsed->path ? *parsed->path : default_path(url.path);
    cookie.name = std::move(parsed->name);
    cookie.value = std::move(parsed->value);
    cookie.secure = parsed->secure;
    cookie.http_only = parsed->http_only;
    cookie.same_site = parsed->same_site;
    if (noting) {
      std::string domain_debug;
      codec::Codec<models::CookieDomain>::write_debug(domain_debug, cookie.domain);
      notes.push_back(fmt::format("Storing cookie: {} for domain {}", cookie.name, domain_debug));
    }
    accepted.push_back(std::move(cookie));
  }
  // The domains the response stored into, each once: a response sets its host's and its parent
  // domains' alone, a handful.
  std::vector<models::CookieDomain> domains;
  for (const auto& cookie : accepted) {
    if (std::ranges::none_of(domains, [&](const auto& domain) { return same_domain(domain, cookie.domain); })) {
      domains.push_back(cookie.domain);
    }
  }
  const auto now = std::chrono::system_clock::now();
  {
    const std::lock_guard lock(state_->mutex);
    for (auto& cookie : accepted) {
      std::erase_if(state_->cookies, [&](const Cookie& old) {
        return old.name == cookie.name && same_domain(old.domain, cookie.domain);
      });
      state_->cookies.push_back(std::move(cookie));
    }
    evict_past_bounds(state_->cookies, domains, now);
  }
  for (const auto& note : notes) logger.debug("{}", note);
}

}  // namespace quib::http
