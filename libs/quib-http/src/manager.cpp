// The client cache and the send hook.
#include "quib/http/manager.hpp"

#include <algorithm>

#include "quib/checks/checks.hpp"
#include "quib/http/transaction.hpp"
#include "quib/tls/tls.hpp"

namespace quib::http {

HttpConnectionManager::HttpConnectionManager(Clock clock, LookupRunner lookups)
    : clock_(std::move(clock)), lookups_(std::move(lookups)) {}

// Removes every entry idle longer than the lifetime. The index is ordered by last use, so the
// walk stops at the first entry still in use: each lookup costs what it removes, not the size
// of the cache.
void HttpConnectionManager::sweep_idle() {
  while (!by_last_use_.empty()) {
    const auto oldest = by_last_use_.begin();
    const auto now = clock_();
    const auto idle = now > oldest->first ? now - oldest->first : std::chrono::steady_clock::duration::zero();
    if (idle <= kIdleLifetime) break;
    const auto entry = clients_.find(oldest->second);
    QUIB_CHECK(entry != clients_.end() && entry->second.by_last_use == oldest);
    by_last_use_.erase(oldest);
    clients_.erase(entry);
  }
  QUIB_CHECK(by_last_use_.size() == clients_.size());
}

void HttpConnectionManager::index_use(std::map<std::string, Entry, std::less<>>::iterator entry) {
  const TimePoint now = clock_();
  entry->second.last_used = now;
  // The latest use goes last; the hint makes that insert constant time.
  entry->second.by_last_use = by_last_use_.emplace_hint(by_last_use_.end(), now, std::string_view(entry->first));
}

std::expected<BuiltClient, Error> HttpConnectionManager::get_client(const HttpConnectionOptions& options) {
  const std::lock_guard lock(mutex_);
  const std::string key = cache_key(options);
  sweep_idle();
  if (auto found = clients_.find(key); found != clients_.end()) {
    by_last_use_.erase(found->second.by_last_use);
    index_use(found);
    return found->second.built;
  }
  auto built = build_client(options, lookups_);
  if (!built) return std::unexpected(built.error());
  const auto stored = clients_.emplace(key, Entry{*built, {}, {}}).first;
  index_use(stored);
  return built;
}

std::optional<std::chrono::steady_clock::duration> HttpConnectionManager::sweep() {
  const std::lock_guard lock(mutex_);
  sweep_idle();
  if (by_last_use_.empty()) return std::nullopt;
  const auto idle = clock_() - by_last_use_.begin()->first;
  // Just past the lifetime: an entry exactly as old as it is kept.
  return std::max<std::chrono::steady_clock::duration>(kIdleLifetime - idle, std::chrono::steady_clock::duration::zero()) +
         std::chrono::nanoseconds(1);
}

std::size_t HttpConnectionManager::size() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

namespace {

// The transaction with the client it runs on; the client's resolver reports to this send's
// events while a step runs.
class HookedSend final : public PendingResponse {
 public:
  HookedSend(BuiltClient built, TransactionOptions transaction, SendableHttpRequest request,
             CancelSignal cancel, EventSender events)
      : built_(std::move(built)), sender_(built_.client), events_(events) {
    transaction.sender = &sender_;
    transaction_ = start_transaction(std::move(transaction), std::move(request), std::move(cancel), std::move(events));
  }

  std::optional<std::expected<SendableHttpResponse, Error>> step() override {
    built_.resolver->set_event_sender(events_);
    auto outcome = transaction_->step();
    built_.resolver->set_event_sender(nullptr);
    return outcome;
  }
  bool arm(std::function<void()> wake) override { return transaction_->arm(std::move(wake)); }
  std::optional<std::uint16_t> ended() const override { return transaction_->ended(); }

 private:
  BuiltClient built_;
  ClientSender sender_;
  EventSender events_;
  std::unique_ptr<PendingResponse> transaction_;
};

}  // namespace

HttpSendStart HttpSendHook::start(SendableHttpRequest request, const EventSender& events,
                                  CookieOptions cookies) const {
  // The URL is parsed here once; the transaction, the sender and libcurl take this parse.
  if (!request.parsed_url) request.parsed_url = parse_url(request.url);
  std::optional<tls::ClientCertificateConfig> certificate;
  if (const auto& url = request.parsed_url) {
    certificate = tls::find_client_certificate(url->host, url->known_port(), client_certificates);
  }
  HttpConnectionOptions options{connection_id,         dns_overrides,         proxy,
                                std::move(certificate), validate_certificates, http_version};
  auto built = manager->get_client(options);
  if (!built) return ClientCreationError{built.error()};
  TransactionOptions transaction{10, std::move(cookies.store), nullptr, cookies.send_cookies,
                                 cookies.store_cookies};
  // Without a cancel receiver the send is never cancelled.
  CancelSignal signal = cancel.value_or(CancelSignal{});
  return std::unique_ptr<PendingResponse>(std::make_unique<HookedSend>(
      std::move(*built), std::move(transaction), std::move(request), std::move(signal), events));
}

HttpSendOutcome HttpSendHook::send(SendableHttpRequest request, const EventSender& events,
                                   CookieOptions cookies) const {
  auto started = start(std::move(request), events, std::move(cookies));
  if (auto* failed = std::get_if<ClientCreationError>(&started)) return std::move(*failed);
  auto result = wait_for(*std::get<std::unique_ptr<PendingResponse>>(started));
  if (!result) return result.error();
  return std::move(*result);
}

}  // namespace quib::http
