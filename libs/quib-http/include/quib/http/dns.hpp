// Name resolution of the HTTP clients: the workspace's DNS overrides first, names under
// ".localhost" as loopback, else the system resolver, on a thread kept for waits when the owner
// hands one in. Each answer is reported on the running send's event channel. Shared by a client
// and the cache entry that holds it; thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/http/event.hpp"
#include "quib/models/workspace.hpp"

namespace quib::http {

// Runs a lookup of the system resolver away from the thread that asks, which must not wait as
// long as a name server may take to answer or to be given up on. The shell hands in the threads
// it keeps for such waits. None: the asking thread looks up.
using LookupRunner = std::function<void(std::move_only_function<void()> lookup)>;

// One name's answer, there at once or on its way from the system resolver. Thread-safe.
class NameLookup {
 public:
  using Answer = std::expected<std::vector<std::string>, std::string>;

  explicit NameLookup(std::string host) : host_(std::move(host)) {}
  const std::string& host() const { return host_; }
  bool ready() const;
  // False when the answer is there; else keeps `wake` and calls it once, from the thread that
  // looked up (so it must not block), when it comes.
  [[nodiscard]] bool arm(std::function<void()> wake);
  void wait() const;

 private:
  friend class DnsResolver;
  void finish(Answer answer, std::uint64_t duration_ms, bool overridden);

  const std::string host_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ready_ = false;
  bool taken_ = false;
  bool overridden_ = false;
  std::uint64_t duration_ms_ = 0;
  Answer answer_;
  std::function<void()> wake_;
};

class DnsResolver {
 public:
  // Enabled overrides with at least one address that parses; later entries for a host win.
  static std::shared_ptr<DnsResolver> create(const std::vector<models::DnsOverride>& overrides,
                                             LookupRunner lookups = {});

  // The addresses for `name` (IPv4 then IPv6 for an override), or the lookup's error text.
  // Waits for room on the event channel when it is full.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve(std::string_view name);

  // The same in two steps, for a caller that must not wait on the name server: the answer is
  // there at once for an override, a name under ".localhost" or a resolver without a runner;
  // else it comes from the runner's thread.
  [[nodiscard]] std::shared_ptr<NameLookup> start(std::string_view name);
  // The answer of a ready lookup, reported on the event channel; once.
  [[nodiscard]] NameLookup::Answer take(NameLookup& lookup);

  void set_event_sender(EventSender events);

 private:
  using Addresses = std::pair<std::vector<std::string>, std::vector<std::string>>;
  std::map<std::string, Addresses, std::less<>> overrides_;
  LookupRunner lookups_;
  std::shared_mutex events_mutex_;
  EventSender events_;

  void report(std::string host, std::vector<std::string> addresses, std::uint64_t duration_ms,
              bool overridden);
};

}  // namespace quib::http
