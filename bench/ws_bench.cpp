// WebSocket messages echoed through one connection to a local server.
//
//   quib_ws_bench [MESSAGES]   MESSAGES (100,000) small text messages sent one after another on
//                              one connection while the server echoes each: first on the wire
//                              alone, then recorded as the commands record them (each sent
//                              message after its send, each echo by a forwarder, one transaction
//                              per event on a blocking pool). Prints messages per second for
//                              both and the time per recorded event.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "quib/models/client_db.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/recording.hpp"
#include "quib/ws/manager.hpp"
#include "support/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace quib;
using Clock = std::chrono::steady_clock;

struct Runtime {
  Runtime() : guard(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    blocking.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking{4};
  std::vector<std::thread> threads;
};

// Time spent inside the recording calls, summed over threads.
struct WriteTime {
  std::atomic<std::int64_t> nanos{0};
  std::atomic<std::int64_t> count{0};
  template <class F>
  auto timed(F work) {
    const auto start = Clock::now();
    auto result = work();
    nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++count;
    return result;
  }
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F work) {
  co_return co_await asio::co_spawn(
      pool, [work = std::move(work)]() mutable -> asio::awaitable<std::invoke_result_t<F&>> { co_return work(); },
      asio::use_awaitable);
}

struct Store {
  Store() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("quib-ws-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    auto opened = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
    if (!opened) throw std::runtime_error(opened.error().message());
    databases.emplace(std::move(*opened));
    const models::UpdateSource source = models::UpdateSourceBackground{};
    models::Workspace workspace;
    workspace.name = "Bench";
    auto stored = databases->query_manager.with_tx(
        [&](models::ClientDb& db) { return upsert_workspace(db, workspace, source); });
    if (!stored) throw std::runtime_error(stored.error().message());
    request.workspace_id = stored->id;
    request.name = "Bench";
    auto saved = databases->query_manager.with_tx([&](models::ClientDb& db) { return db.upsert(request, source); });
    if (!saved) throw std::runtime_error(saved.error().message());
    request = *saved;
  }
  ~Store() {
    databases.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::optional<models::Databases> databases;
  models::WebsocketRequest request;
};

struct Outcome {
  double seconds = 0;
  std::int64_t received = 0;
};

// Sends `count` messages, each awaited before the next; the echoes are taken (and recorded when
// `store` is given) as they come. Ends once every echo is in.
asio::awaitable<Outcome> echo_run(Runtime& runtime, ws::WebsocketManager& manager, std::string url,
                                  std::int64_t count, Store* store, WriteTime& writes) {
  std::optional<models::WebsocketConnection> connection;
  if (store) {
    auto created = models::create_websocket_connection(store->databases->query_manager,
                                                       store->request.workspace_id, store->request.id, "bench");
    if (!created) throw std::runtime_error(created.error().message());
    connection = *created;
  }
  const std::string id = connection ? connection->id : "bench";
  ws::HandshakeRequest handshake;
  handshake.url = std::move(url);
  auto connecting = manager.connect(id, std::move(handshake));
  auto connected = co_await std::move(connecting);
  if (!connected) throw std::runtime_error(connected.error().message());

  std::atomic<std::int64_t> received{0};
  auto forward = [&]() -> asio::awaitable<void> {
    std::optional<models::WebsocketStreamRecorder> recorder;
    if (store) recorder.emplace(store->databases->query_manager, *connection, store->request.workspace_id, store->request.id, "bench");
    while (received < count) {
      auto event = co_await connected->events.next();
      if (!event) break;
      if (recorder) {
        auto stored = co_await on_pool(runtime.blocking, [&] { return writes.timed([&] { return recorder->received(*event); }); });
        if (!stored) throw std::runtime_error(stored.error().message());
      }
      ++received;
    }
  };
  const auto start = Clock::now();
  auto forwarding = asio::co_spawn(runtime.io, forward(), asio::use_awaitable);
  for (std::int64_t i = 0; i < count; ++i) {
    std::string text = "message " + std::to_string(i);
    std::function<asio::awaitable<void>()> record;
    if (store) {
      record = [&, text]() -> asio::awaitable<void> {
        auto stored = co_await on_pool(runtime.blocking, [&] {
          return writes.timed([&] {
            return models::record_websocket_sent_message(
                store->databases->query_manager, *connection, store->request.id,
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "bench");
          });
        });
        if (!stored) throw std::runtime_error(stored.error().message());
      };
    }
    auto sending = manager.send(id, {models::WebsocketEventType::Text, {text.begin(), text.end()}}, record);
    auto sent = co_await std::move(sending);
    if (!sent) throw std::runtime_error(sent.error().message());
  }
  co_await std::move(forwarding);
  Outcome outcome{std::chrono::duration<double>(Clock::now() - start).count(), received.load()};
  auto disconnecting = manager.disconnect(id);
  co_await std::move(disconnecting);
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t count = argc > 1 ? std::stoll(argv[1]) : 100000;
  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::websocket([](http::test_support::WebSocketPeer& peer) {
      while (auto message = peer.read()) {
        if (!peer.send(message->data, message->text)) return;
      }
    });
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  spdlog::set_level(spdlog::level::warn);

  Runtime runtime;
  ws::WebsocketManager manager;
  WriteTime no_writes;
  const Outcome wire = asio::co_spawn(runtime.io, echo_run(runtime, manager, url, count, nullptr, no_writes),
                                      asio::use_future).get();
  std::printf("wire only: %lld messages echoed in %.2f s: %.0f messages/s\n",
              static_cast<long long>(wire.received), wire.seconds, static_cast<double>(wire.received) / wire.seconds);

  Store store;
  WriteTime writes;
  const Outcome recorded = asio::co_spawn(runtime.io, echo_run(runtime, manager, url, count, &store, writes),
                                          asio::use_future).get();
  const double events = static_cast<double>(writes.count.load());
  std::printf("recorded:  %lld messages echoed in %.2f s: %.0f messages/s, %.0f events stored\n",
              static_cast<long long>(recorded.received), recorded.seconds,
              static_cast<double>(recorded.received) / recorded.seconds, events);
  std::printf("per recorded event: %.1f us of the run, %.1f us in its write transaction\n",
              (recorded.seconds - wire.seconds) * 1e6 / events,
              static_cast<double>(writes.nanos.load()) / 1e3 / events);
  return 0;
}
