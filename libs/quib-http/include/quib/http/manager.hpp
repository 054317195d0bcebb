// The shared cache of built HTTP clients, keyed by connection id, validation and HTTP version,
// with entries idle longer than 600 seconds swept on the next lookup or by the owner's timer
// (`sweep`); and the send hook that gets a client for one send and runs its transaction.
// Thread-safe. Every send from a window has a connection id of its own, so the cache holds one
// entry per send of the last ten minutes: the sweep finds the idle ones through an index by last
// use instead of walking them all.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/http/client.hpp"
#include "quib/http/cookies.hpp"
#include "quib/http/event.hpp"
#include "quib/http/sender.hpp"
#include "quib/http/types.hpp"
#include "quib/models/settings.hpp"

namespace quib::http {

class HttpConnectionManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kIdleLifetime{600};

  // `clock` stands in for the monotonic clock in tests; `lookups` runs the clients' lookups of
  // the system resolver (see DnsResolver).
  explicit HttpConnectionManager(Clock clock = &std::chrono::steady_clock::now, LookupRunner lookups = {});

  // Sweeps idle entries, then returns the cached client for the options' key or builds one.
  // The lock is held while building, so one client is built at a time.
  [[nodiscard]] std::expected<BuiltClient, Error> get_client(const HttpConnectionOptions& options);

  // Sweeps idle entries without a lookup, so that the cache of a program that sends no more
  // empties too. Returns how long until the oldest entry left passes the lifetime (when the owner
  // should sweep again), or none when the cache is empty.
  std::optional<std::chrono::steady_clock::duration> sweep();

  std::size_t size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Oldest use first; the view is the key of the entry's node in `clients_`, which never moves.
  using ByLastUse = std::multimap<TimePoint, std::string_view>;
  struct Entry {
    BuiltClient built;
    TimePoint last_used;
    ByLastUse::iterator by_last_use;
  };
  void sweep_idle();
  // Sets the entry's last use to now and files it last in the index.
  void index_use(std::map<std::string, Entry, std::less<>>::iterator entry);

  Clock clock_;
  LookupRunner lookups_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> clients_;
  ByLastUse by_last_use_;
};

struct CookieOptions {
  std::optional<CookieStore> store;
  bool send_cookies = false;
  bool store_cookies = false;
};

// The client could not be made; kept apart from the transaction's own errors.
struct ClientCreationError {
  Error error;
};

using HttpSendOutcome = std::variant<SendableHttpResponse, Error, ClientCreationError>;
using HttpSendStart = std::variant<std::unique_ptr<PendingResponse>, ClientCreationError>;

struct HttpSendHook {
  std::string connection_id;
  bool validate_certificates = true;
  models::HttpVersion http_version = models::HttpVersion::Auto;
  std::vector<models::DnsOverride> dns_overrides;
  std::vector<models::ClientCertificate> client_certificates;
  HttpConnectionProxySetting proxy = ProxySystem{};
  HttpConnectionManager* manager = nullptr;  // borrowed
  std::optional<CancelSignal> cancel;

  HttpSendOutcome send(SendableHttpRequest request, const EventSender& events,
                       CookieOptions cookies) const;
  // The same without waiting on the network (see PendingResponse).
  HttpSendStart start(SendableHttpRequest request, const EventSender& events, CookieOptions cookies) const;
};

}  // namespace quib::http
