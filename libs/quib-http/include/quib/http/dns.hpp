// Name resolution of the HTTP clients: the workspace's DNS overrides first, names under
// ".localhost" as loopback, else the system resolver. Each answer is reported on the running
// send's event channel. Shared by a client and the cache entry that holds it; thread-safe.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/http/event.hpp"
#include "quib/models/workspace.hpp"

namespace quib::http {

class DnsResolver {
 public:
  // Enabled overrides with at least one address that parses; later entries for a host win.
  static std::shared_ptr<DnsResolver> create(const std::vector<models::DnsOverride>& overrides);

  // The addresses for `name` (IPv4 then IPv6 for an override), or the lookup's error text.
  // Waits for room on the event channel when it is full.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> resolve(std::string_view name);

  void set_event_sender(EventSender events);

 private:
  using Addresses = std::pair<std::vector<std::string>, std::vector<std::string>>;
  std::map<std::string, Addresses, std::less<>> overrides_;
  std::shared_mutex events_mutex_;
  EventSender events_;

  void report(std::string host, std::vector<std::string> addresses, std::uint64_t duration_ms,
              bool overridden);
};

}  // namespace quib::http
