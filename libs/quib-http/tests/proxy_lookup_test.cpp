// libcurl's own lookup of a proxy's name, against a name server that answers only when the test
// says. This program's getaddrinfo stands in for the C library's (libcurl's calls reach it too):
// a name under "hang.test" waits for the test, every other name is the system's.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>

#include "quib/http/client.hpp"
#include "quib/http/sender.hpp"
#include "support/gate.hpp"
#include "support/http_testing.hpp"
#include "support/test_server.hpp"

namespace {

// Closed until the test lets the names answer. Never destroyed: a lookup let go by libcurl may
// still be held by it when the program ends.
quib::http::test_support::Gate& held_names() {
  static auto* names = new quib::http::test_support::Gate(false);
  return *names;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node == nullptr || !std::string_view(node).ends_with(".hang.test")) return system(node, service, hints, found);
  held_names().pass();
  return EAI_AGAIN;
}

namespace quib::http {
namespace {

using namespace std::chrono_literals;

// A send through a proxy whose name the name server does not answer ends at once on its cancel,
// and holds up no other transfer meanwhile: the transfer loop never waits for libcurl's lookup.
TEST(ProxyLookup, ACancelDuringTheProxysLookupHoldsUpNoOtherTransfer) {
  const test_support::OpensAtEnd answers(held_names());
  test_support::Server server([](const test_support::Request&) { return test_support::reply("fine"); });
  HttpConnectionOptions options;
  options.proxy = ProxyEnabled{"http://proxy.hang.test:3128", "http://proxy.hang.test:3128", "", {}};
  auto proxied = build_client(options);
  ASSERT_TRUE(proxied) << proxied.error().message();
  ClientSender through_proxy(proxied->client);
  CancelSignal cancel;
  auto pending = through_proxy.start(test_support::get("http://example.test/"), nullptr, cancel);
  ASSERT_TRUE(held_names().wait_for_held(1));

  cancel.cancel();
  auto cancelled = std::async(std::launch::async, [&] { return wait_for(*pending); });
  // On a failure the lookup answers first, so that what waits for it can end.
  const auto ready = [](auto& future) {
    if (future.wait_for(30s) == std::future_status::ready) return true;
    held_names().open();
    return false;
  };
  ASSERT_TRUE(ready(cancelled)) << "the cancel waited for the lookup";
  const auto ended = cancelled.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::RequestCanceledError);

  auto direct = build_client(HttpConnectionOptions{});
  ASSERT_TRUE(direct);
  ClientSender sender(direct->client);
  auto answered = std::async(std::launch::async, [&] {
    return sender.send(test_support::get(server.url()), nullptr, CancelSignal{});
  });
  ASSERT_TRUE(ready(answered)) << "the transfer loop waited for the lookup";
  auto response = answered.get();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(test_support::body_text(*response), "fine");
  EXPECT_EQ(held_names().held(), 1u) << "the lookup had answered";
}

}  // namespace
}  // namespace quib::http
