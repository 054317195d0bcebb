// Name resolution with the workspace's overrides. The client asks before every connection (it
// keeps none idle), so each hop reports its own dns_resolved event.
#include "quib/http/dns.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

#include "quib/checks/checks.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/http/log.hpp"
#include "quib/http/text.hpp"

namespace quib::http {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// The address in its usual text form, or none when it is not an address of that family (the
// whole text: "127.0.0.1\0junk" is no address, though inet_pton would read the first part).
std::optional<std::string> canonical_address(int family, const std::string& text) {
  // Sized for the larger family, so an IPv4 address fits as well.
  unsigned char buf[sizeof(in6_addr)];
  if (codec::holds_nul(text) || inet_pton(family, text.c_str(), buf) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  // The round trip gives one spelling per address: "0:0:0:0:0:0:0:1" comes out as "::1".
  if (!inet_ntop(family, buf, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// Asks getaddrinfo for both families and gives the addresses as text in the order it listed them,
// or its error text. The calling thread blocks until the system answers.
std::expected<std::vector<std::string>, std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, since getaddrinfo may otherwise list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    // The two families keep the address at different places in their sockaddr, so the cast must
    // follow ai_family.
    const void* addr = a->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

bool NameLookup::ready() const {
  const std::lock_guard lock(mutex_);
  return ready_;
}

// Keeps one wake for the end of the lookup. False means the answer is already in and the wake was
// not kept, so the caller must go on by itself. Testing ready_ under the lock that finish takes
// leaves no gap in which an answer could come unnoticed.
bool NameLookup::arm(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  if (ready_) return false;
  wake_ = std::move(wake);
  return true;
}

void NameLookup::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
}

// Stores the answer, then tells both kinds of waiter: threads in wait through changed_, and the
// armed wake. A lookup is finished once only.
void NameLookup::finish(Answer answer, std::uint64_t duration_ms, bool overridden) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    QUIB_CHECK(!ready_);
    ready_ = true;
    answer_ = std::move(answer);
    duration_ms_ = duration_ms;
    overridden_ = overridden;
    // Taken out here and run after the lock is released: a wake that calls ready would otherwise
    // lock mutex_ twice on one thread.
    wake = std::exchange(wake_, nullptr);
  }
  changed_.notify_all();
  if (wake) wake();
}

std::shared_ptr<DnsResolver> DnsResolver::create(const std::vector<models::DnsOverride>& overrides,
                                                 LookupRunner lookups) {
  auto resolver = std::make_shared<DnsResolver>();
  resolver->lookups_ = std::move(lookups);
  for (const auto& entry : overrides) {
    if (!entry.enabled) continue;
    Addresses addresses;
    for (const auto& text : entry.ipv4)
      if (auto a = canonical_address(AF_INET, text)) addresses.first.push_back(*a);
    for (const auto& text : entry.ipv6)
      if (auto a = canonical_address(AF_INET6, text)) addresses.second.push_back(*a);
    // An entry left with no usable address is no override; its name is looked up as usual.
    if (addresses.first.empty() && addresses.second.empty()) continue;
    // Lower-cased like the name in start, so the match ignores case. Of two usable entries for one
    // name the later wins.
    resolver->overrides_.insert_or_assign(lower(entry.hostname), std::move(addresses));
  }
  return resolver;
}

std::expected<std::vector<std::string>, std::string> DnsResolver::resolve(std::string_view name) {
  const auto lookup = start(name);
  lookup->wait();
  return take(*lookup);
}

// Begins a lookup and returns its handle. An override or a .localhost name is finished before this
// returns, and so is any name when there is no runner; otherwise the handle becomes ready when the
// runner has run or dropped the task.
std::shared_ptr<NameLookup> DnsResolver::start(std::string_view name) {
  auto lookup = std::make_shared<NameLookup>(lower(name));
  const std::string& host = lookup->host();
  auto& logger = log("quib_http::dns");
  logger.info("DNS resolve called for: {}", host);
  if (const auto found = overrides_.find(host); found != overrides_.end()) {
    logger.debug("DNS override found for: {}", host);
    std::vector<std::string> out = found->second.first;
    out.insert(out.end(), found->second.second.begin(), found->second.second.end());
    lookup->finish(std::move(out), 0, true);
    return lookup;
  }
  // The suffix is 10 characters with its dot: "app.localhost" gets the loopback pair, while plain
  // "localhost" goes on to the system lookup.
  if (host.size() >= 10 && host.ends_with(".localhost")) {
    lookup->finish(std::vector<std::string>{"127.0.0.1", "::1"}, 0, false);
    return lookup;
  }
  // The lookup as a task; one destroyed unrun (its runner stopping, or out of threads) answers
  // with that.
  class SystemLookup {
   public:
    SystemLookup(std::shared_ptr<NameLookup> lookup, std::string name)
        : lookup_(std::move(lookup)), name_(std::move(name)) {}
    // A moved-from task holds a null lookup_, so its destructor answers nothing and only the
    // task's last holder can.
    SystemLookup(SystemLookup&&) noexcept = default;
    SystemLookup& operator=(SystemLookup&&) = delete;
    ~SystemLookup() {
      if (lookup_) lookup_->finish(std::unexpected(std::string("the lookup could not be run")), 0, false);
    }
    void operator()() {
      // Emptying lookup_ first keeps the destructor from finishing the same lookup again.
      const auto lookup = std::move(lookup_);
      const auto began = std::chrono::steady_clock::now();
      auto found = system_lookup(name_);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      lookup->finish(std::move(found), static_cast<std::uint64_t>(elapsed.count()), false);
    }

   private:
    std::shared_ptr<NameLookup> lookup_;
    std::string name_;
  };
  SystemLookup task(lookup, std::string(name));
  if (lookups_) {
    lookups_(std::move(task));
  } else {
    task();
  }
  return lookup;
}

// Moves the answer out of a finished lookup, which is why it may be called once per lookup and
// only after ready. The event goes out here, on the taker's thread, and not when the lookup ends;
// a failed lookup sends none.
NameLookup::Answer DnsResolver::take(NameLookup& lookup) {
  NameLookup::Answer answer;
  std::uint64_t duration_ms = 0;
  bool overridden = false;
  {
    const std::lock_guard lock(lookup.mutex_);
    QUIB_CHECK(lookup.ready_ && !lookup.taken_);
    lookup.taken_ = true;
    answer = std::move(lookup.answer_);
    duration_ms = lookup.duration_ms_;
    overridden = lookup.overridden_;
  }
  if (answer) report(lookup.host(), *answer, duration_ms, overridden);
  return answer;
}

void DnsResolver::report(std::string host, std::vector<std::string> addresses,
                         std::uint64_t duration_ms, bool overridden) {
  // Shared, so reports do not hold each other up, while set_event_sender waits for those under
  // way.
  const std::shared_lock lock(events_mutex_);
  if (!events_) return;
  events_->send(models::HttpResponseEventDnsResolved{std::move(host), std::move(addresses),
                                                     duration_ms, overridden});
}

void DnsResolver::set_event_sender(EventSender events) {
  // Declared outside the block so that the replaced sender is destroyed after the lock is
  // released.
  EventSender old;
  {
    const std::unique_lock lock(events_mutex_);
    old = std::exchange(events_, std::move(events));
  }
}

}  // namespace quib::http
