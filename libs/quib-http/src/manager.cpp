// The client cache and the send hook.
#include "quib/http/manager.hpp"

#include "quib/http/transaction.hpp"
#include "quib/tls/tls.hpp"

namespace quib::http {

HttpConnectionManager::HttpConnectionManager(Clock clock) : clock_(std::move(clock)) {}

void HttpConnectionManager::sweep_idle() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    const auto now = clock_();
    const auto idle = now > it->second.last_used ? now - it->second.last_used
                                                 : std::chrono::steady_clock::duration::zero();
    it = idle > kIdleLifetime ? clients_.erase(it) : std::next(it);
  }
}

std::expected<BuiltClient, Error> HttpConnectionManager::get_client(const HttpConnectionOptions& options) {
  const std::lock_guard lock(mutex_);
  const std::string key = cache_key(options);
  sweep_idle();
  if (auto found = clients_.find(key); found != clients_.end()) {
    found->second.last_used = clock_();
    return found->second.built;
  }
  auto built = build_client(options);
  if (!built) return std::unexpected(built.error());
  clients_.emplace(key, Entry{*built, clock_()});
  return built;
}

std::size_t HttpConnectionManager::size() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

HttpSendOutcome HttpSendHook::send(SendableHttpRequest request, const EventSender& events,
                                   CookieOptions cookies) const {
  HttpConnectionOptions options{connection_id,
                                dns_overrides,
                                proxy,
                                tls::find_client_certificate(request.url, client_certificates),
                                validate_certificates,
                                http_version};
  auto built = manager->get_client(options);
  if (!built) return ClientCreationError{built.error()};
  built->resolver->set_event_sender(events);
  ClientSender sender(built->client);
  TransactionOptions transaction{10, std::move(cookies.store), &sender, cookies.send_cookies,
                                 cookies.store_cookies};
  // Without a cancel receiver the send is never cancelled.
  const CancelSignal signal = cancel.value_or(CancelSignal{});
  auto result = execute(transaction, std::move(request), signal, events);
  built->resolver->set_event_sender(nullptr);
  if (!result) return result.error();
  return std::move(*result);
}

}  // namespace quib::http
