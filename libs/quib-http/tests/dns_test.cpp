#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "../src/alarms.hpp"
#include "quib/http/dns.hpp"
#include "quib/http/sender.hpp"
#include "support/held_lookups.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace quib::http {
namespace {

using models::DnsOverride;
using Resolved = models::HttpResponseEventDnsResolved;

TEST(DnsResolver, OverridesTable) {
  auto resolver = DnsResolver::create({
      // An address is the whole text: inet_pton would read "10.0.0.5\0.9" as 10.0.0.5.
      DnsOverride{"Example.COM", {"10.0.0.1", "bad", std::string("10.0.0.5\0.9", 11)}, {"::1", std::string("::2\0", 4)}, true},
      DnsOverride{"twice.test", {"10.0.0.2"}, {}, true},
      DnsOverride{"twice.test", {"10.0.0.3"}, {}, true},
      DnsOverride{"twice.test", {"10.0.0.4"}, {}, false},
      DnsOverride{"invalid.localhost", {"nope"}, {"also nope"}, true},
  });
  auto events = std::make_shared<EventChannel>();
  resolver->set_event_sender(events);
  EXPECT_EQ(resolver->resolve("example.com"), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(resolver->resolve("TWICE.test"), (std::vector<std::string>{"10.0.0.3"}));
  EXPECT_EQ(resolver->resolve("API.LOCALHOST"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  // All-invalid overrides do not exist; the loopback rule answers.
  EXPECT_EQ(resolver->resolve("invalid.localhost"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  const auto all = events->drain();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::get<Resolved>(all[0]), (Resolved{"example.com", {"10.0.0.1", "::1"}, 0, true}));
  EXPECT_EQ(std::get<Resolved>(all[1]).overridden, true);
  EXPECT_EQ(std::get<Resolved>(all[2]), (Resolved{"api.localhost", {"127.0.0.1", "::1"}, 0, false}));

  // "localhost" itself goes to the system; without a sender nothing is reported.
  resolver->set_event_sender(nullptr);
  auto system = resolver->resolve("localhost");
  ASSERT_TRUE(system);
  EXPECT_FALSE(system->empty());
  EXPECT_TRUE(events->drain().empty());
}

// With a runner, only a name for the system resolver waits on it: the answer wakes the waiter
// from the runner's thread and is reported when taken. A lookup its runner drops unrun answers
// with that.
TEST(DnsResolver, TheSystemResolverIsAskedOnTheRunnersThread) {
  test_support::HeldLookups lookups;
  auto resolver = DnsResolver::create({DnsOverride{"quib.test", {"10.0.0.1"}, {}, true}}, lookups.runner());
  auto events = std::make_shared<EventChannel>();
  resolver->set_event_sender(events);
  for (const auto* name : {"quib.test", "api.localhost"}) {
    auto lookup = resolver->start(name);
    EXPECT_TRUE(lookup->ready()) << name;
    EXPECT_TRUE(resolver->take(*lookup)) << name;
  }
  EXPECT_EQ(lookups.held(), 0u);
  EXPECT_EQ(events->drain().size(), 2u);

  auto lookup = resolver->start("LocalHost");
  EXPECT_EQ(lookup->host(), "localhost");
  lookups.wait_for_held(1);
  EXPECT_FALSE(lookup->ready());
  std::latch woken(1);
  ASSERT_TRUE(lookup->arm([&] { woken.count_down(); }));
  EXPECT_TRUE(events->drain().empty());
  lookups.release();
  woken.wait();
  ASSERT_TRUE(lookup->ready());
  const auto answer = resolver->take(*lookup);
  ASSERT_TRUE(answer) << answer.error();
  const auto reported = events->drain();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(std::get<Resolved>(reported[0]).hostname, "localhost");
  EXPECT_EQ(std::get<Resolved>(reported[0]).addresses, *answer);

  auto dropping = DnsResolver::create({}, [](std::move_only_function<void()>) {});
  auto dropped = dropping->start("localhost");
  ASSERT_TRUE(dropped->ready());
  EXPECT_EQ(dropping->take(*dropped), std::unexpected(std::string("the lookup could not be run")));
}

// A send's timeout counts its host's lookup: one the name server holds past it ends the send at
// the timeout, as a transfer's own timeout would; a lookup answered in time leaves the transfer
// the rest.
TEST(DnsResolver, ASendsTimeoutCountsTheLookupOfItsHost) {
  test_support::Server server([](const test_support::Request&) { return test_support::reply("fine"); });
  test_support::HeldLookups lookups;
  auto built = build_client(HttpConnectionOptions{}, lookups.runner());
  ASSERT_TRUE(built) << built.error().message();
  ClientSender sender(built->client);
  const auto request = [&] {
    auto get = test_support::get("http://localhost:" + std::to_string(server.port()) + "/");
    get.timeout = std::chrono::milliseconds(300);
    return get;
  };
  const auto asked = std::chrono::steady_clock::now();
  auto pending = sender.start(request(), nullptr, CancelSignal{});
  const auto ended = wait_for(*pending);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::RequestTimeout);
  EXPECT_EQ(ended.error().message(), "Timeout of 300ms reached");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(lookups.held(), 1u);

  lookups.release();
  auto answered = sender.send(request(), nullptr, CancelSignal{});
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(test_support::body_text(*answered), "fine");
}

// An alarm due before those already set wakes at its own time, not theirs; one let go never wakes.
TEST(Alarms, EachWakesAtItsOwnTimeUnlessLetGo) {
  auto& alarms = Alarms::shared();
  std::atomic<int> late = 0;
  const auto later = alarms.at(Alarms::Clock::now() + std::chrono::hours(1), [&] { ++late; });
  auto dropped = alarms.at(Alarms::Clock::now() + std::chrono::milliseconds(10), [&] { ++late; });
  dropped.reset();
  std::latch woken(1);
  const auto asked = Alarms::Clock::now();
  const auto sooner = alarms.at(asked + std::chrono::milliseconds(50), [&] { woken.count_down(); });
  woken.wait();
  EXPECT_GE(Alarms::Clock::now() - asked, std::chrono::milliseconds(50));
  EXPECT_EQ(late.load(), 0);
}

TEST(DnsResolver, RequestReachesTheOverriddenAddress) {
  test_support::Server server([](const test_support::Request& r) { return test_support::reply(r.header("Host")); });
  HttpConnectionOptions options;
  options.dns_overrides = {DnsOverride{"quib-override.test", {"127.0.0.1"}, {}, true}};
  auto built = build_client(options);
  ASSERT_TRUE(built);
  auto events = std::make_shared<EventChannel>();
  built->resolver->set_event_sender(events);
  ClientSender sender(built->client);
  const std::string url = "http://quib-override.test:" + std::to_string(server.port()) + "/";
  auto response = sender.send(test_support::get(url), events, CancelSignal{});
  ASSERT_TRUE(response) << response.error().message();
  // The Host header keeps the name; the connection went to the override.
  EXPECT_EQ(test_support::body_text(*response), "quib-override.test:" + std::to_string(server.port()));
  const auto all = events->drain();
  const auto dns = std::ranges::find_if(all, [](const HttpEvent& e) { return std::holds_alternative<Resolved>(e); });
  ASSERT_NE(dns, all.end());
  EXPECT_EQ(std::get<Resolved>(*dns), (Resolved{"quib-override.test", {"127.0.0.1"}, 0, true}));

  // A name nobody knows fails the connection.
  auto unknown = sender.send(test_support::get("http://no-such-host.invalid/"), events, CancelSignal{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Client);
}

}  // namespace
}  // namespace quib::http
