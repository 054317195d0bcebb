// WebSocket messages through one connection to a local server, on the wire alone and recorded,
// in rounds whose sides run in a shuffled order, so that the machine's mood is shared:
//
//   echo   MESSAGES small texts sent one after another, each awaited before the next, while the
//          server echoes each; recorded as the commands record them (each sent message after its
//          send, in a transaction of its own as cmd_ws_send answers for it, the echoes by a
//          forwarder).
//   push   the server sends MESSAGES texts as fast as it can; recorded by a forwarder.
//
// The forwarder records either one transaction per event (as it did) or in runs (as it does:
// what came while the last run was written goes in one transaction).
//
//   quib_ws_bench [MESSAGES] [ROUNDS] [SIDE...]   MESSAGES (10,000) per side and round, ROUNDS
//   (3); SIDEs ("echo", "push") run only those sides' rows.
//   Prints each side's median messages per second, its ratio to the wire, and the time per
//   recorded event inside its write transactions.
//   quib_ws_bench connects [N...]   N connections of one request (1,000 and 10,000), 16 opening
//                         at once, all held open by a server in a process of its own, each
//                         recorded as the program records one (created, connected, the end
//                         event, `closed`, its close by a task of its own); then the server is
//                         killed, which ends them all: how long until every record is closed.
//   quib_ws_bench serve   serves the echo server on a free port, printed on the first line,
//                         until killed (for bench/stream_kill_check.sh and stream_memory.sh);
//                         "pushed N" follows a push its client left, N the texts sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quib/models/change_channel.hpp"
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
  std::atomic<std::int64_t> count{0};   // transactions
  std::atomic<std::int64_t> events{0};  // events in them
  template <class F>
  auto timed(F work, std::size_t stored = 1) {
    const auto start = Clock::now();
    auto result = work();
    nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++count;
    events += static_cast<std::int64_t>(stored);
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
    // The change channel drained as the program's forwarder drains it, so it does not grow.
    drain = std::thread([changes = databases->change_rx] {
      while (changes->receive()) {
      }
    });
  }
  ~Store() {
    databases->change_rx->close();
    drain.join();
    databases.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::optional<models::Databases> databases;
  models::WebsocketRequest request;
  std::thread drain;
};

struct Outcome {
  double seconds = 0;
  std::int64_t received = 0;
};

enum class Recording { None, PerEvent, Runs };

// The forwarder's loop: per event, or what is queued taken with it in one transaction.
asio::awaitable<void> forward(Runtime& runtime, ws::EventStream& events, models::WebsocketStreamRecorder* recorder,
                              Recording recording, std::int64_t count, std::atomic<std::int64_t>& received,
                              WriteTime& writes) {
  std::vector<models::WebsocketMessage> batch;
  while (received < count) {
    auto event = co_await events.next();
    if (!event) break;
    batch.clear();
    batch.push_back(std::move(*event));
    if (recording == Recording::Runs) {
      while (batch.size() < 256 && events.ready() > 0) batch.push_back(*co_await events.next());
    }
    if (recording == Recording::PerEvent) {
      auto stored = co_await on_pool(runtime.blocking, [&] { return writes.timed([&] { return recorder->received(batch.front()); }); });
      if (!stored) throw std::runtime_error(stored.error().message());
    } else if (recording == Recording::Runs) {
      auto stored = co_await on_pool(runtime.blocking, [&] {
        return writes.timed([&] { return recorder->received_all(batch); }, batch.size());
      });
      if (!stored) throw std::runtime_error(stored.error().message());
    }
    received += static_cast<std::int64_t>(batch.size());
  }
}

// Sends `count` messages, each awaited before the next (with its recording when `store` is
// given), or asks the server to push `count`; ends once every message from the server is in.
asio::awaitable<Outcome> run(Runtime& runtime, ws::WebsocketManager& manager, std::string url, std::int64_t count,
                             bool push, Store* store, Recording recording, WriteTime& writes) {
  std::optional<models::WebsocketConnection> connection;
  if (store) {
    auto created = models::create_websocket_connection(store->databases->query_manager,
                                                       store->request.workspace_id, store->request.id, "bench");
    if (!created) throw std::runtime_error(created.error().message());
    connection = *created;
  }
  const std::string id = connection ? connection->id : "bench-" + std::to_string(std::random_device{}());
  ws::HandshakeRequest handshake;
  handshake.url = std::move(url);
  auto connecting = manager.connect(id, std::move(handshake));
  auto connected = co_await std::move(connecting);
  if (!connected) throw std::runtime_error(connected.error().message());

  std::optional<models::WebsocketStreamRecorder> recorder;
  if (store) recorder.emplace(store->databases->query_manager, *connection, store->request.workspace_id, store->request.id, "bench");
  std::atomic<std::int64_t> received{0};
  const auto start = Clock::now();
  auto forwarding = asio::co_spawn(
      runtime.io, forward(runtime, connected->events, recorder ? &*recorder : nullptr, recording, count, received, writes),
      asio::use_awaitable);
  const auto send = [&](std::string text) -> asio::awaitable<void> {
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
  };
  if (push) {
    co_await send("push " + std::to_string(count));
  } else {
    for (std::int64_t i = 0; i < count; ++i) co_await send("message " + std::to_string(i));
  }
  co_await std::move(forwarding);
  Outcome outcome{std::chrono::duration<double>(Clock::now() - start).count(), received.load()};
  auto disconnecting = manager.disconnect(id);
  co_await std::move(disconnecting);
  co_return outcome;
}

// The connects side: N connections of one request, all open at once, each recorded through the
// writes the program makes (each on the blocking pool), then the server's end of all of them.
struct Connects {
  Connects(Runtime& on, ws::WebsocketManager& connections, Store& records, std::string address, std::int64_t many)
      : runtime(on), manager(connections), store(records), url(std::move(address)), count(many) {}
  Runtime& runtime;
  ws::WebsocketManager& manager;
  Store& store;
  std::string url;
  std::int64_t count;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> closed{0};
  std::promise<void> all_closed;

  // A write that found no write connection within the pool's wait is tried again, as the
  // program's recording does.
  template <class F>
  auto stored(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    while (true) {
      auto result = co_await on_pool(runtime.blocking, work);
      if (result) co_return result;
      if (!models::is_pool_wait_over(result.error())) throw std::runtime_error(result.error().message());
      ++waits_over;
    }
  }
  std::atomic<std::int64_t> waits_over{0};

  // The forwarder's part: what the server sent, then the connection `closed`.
  asio::awaitable<void> record_until_closed(models::WebsocketConnection connection, ws::EventStream events) {
    models::WebsocketStreamRecorder recorder(store.databases->query_manager, connection,
                                             store.request.workspace_id, store.request.id, "bench");
    std::vector<models::WebsocketMessage> messages;
    while (auto message = co_await events.next()) messages.push_back(std::move(*message));
    if (!messages.empty()) {
      (void)co_await stored([&] { return recorder.received_run(messages); });
    }
    (void)co_await stored([&] { return recorder.stream_ended(); });
    if (++closed == count) all_closed.set_value();
  }

  asio::awaitable<void> connector() {
    auto& query_manager = store.databases->query_manager;
    for (std::int64_t i = next++; i < count; i = next++) {
      auto created = co_await stored([&] {
        return models::create_websocket_connection(query_manager, store.request.workspace_id, store.request.id, "bench");
      });
      ws::HandshakeRequest handshake;
      handshake.url = url;
      auto connecting = manager.connect(created->id, std::move(handshake));
      auto connected = co_await std::move(connecting);
      if (!connected) throw std::runtime_error(connected.error().message());
      auto marked = co_await stored([&] {
        return models::mark_websocket_connected(query_manager, *created, connected->response.status, {}, url, "bench");
      });
      asio::co_spawn(runtime.io, record_until_closed(std::move(*marked), std::move(connected->events)),
                     [](const std::exception_ptr& failure) {
                       if (failure) std::rethrow_exception(failure);
                     });
    }
  }
};

// A server in a process of its own, holding every connection until it is killed: the kernel then
// ends them all at once. Its own process, as 10,000 connections take a descriptor at each end.
struct HoldingServer {
  HoldingServer() {
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(ports[0]);
      http::test_support::Server server([](const http::test_support::Request&) {
        return http::test_support::websocket([](http::test_support::WebSocketPeer& peer) {
          while (peer.read()) {
          }
        });
      });
      const std::uint16_t served = server.port();
      (void)!::write(ports[1], &served, sizeof served);
      while (true) ::pause();
    }
    ::close(ports[1]);
    if (::read(ports[0], &port, sizeof port) != sizeof port) throw std::runtime_error("the server did not start");
    ::close(ports[0]);
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~HoldingServer() { end(); }
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// The servers are forked first, while this process has no other thread.
void run_connects(const std::vector<std::int64_t>& counts) {
  std::deque<HoldingServer> servers(counts.size());
  Runtime runtime;
  ws::WebsocketManager manager;
  for (std::size_t round = 0; round < counts.size(); ++round) {
    const std::int64_t count = counts[round];
    HoldingServer& server = servers[round];
    Store store;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/";
    Connects side(runtime, manager, store, url, count);
    auto closed = side.all_closed.get_future();
    const auto start = Clock::now();
    std::vector<std::future<void>> connectors;
    for (int i = 0; i < 16; ++i) connectors.push_back(asio::co_spawn(runtime.io, side.connector(), asio::use_future));
    for (auto& connector : connectors) connector.get();
    const auto opened = Clock::now();
    server.end();
    closed.get();
    const double closing = std::chrono::duration<double>(Clock::now() - opened).count();
    std::printf("connects %6lld: all open in %6.2f s; the server's end, then all closed in %6.2f s, %7.0f closes/s"
                " (%lld writes waited past the pool's wait)\n",
                static_cast<long long>(count), std::chrono::duration<double>(opened - start).count(), closing,
                static_cast<double>(count) / closing, static_cast<long long>(side.waits_over.load()));
    std::fflush(stdout);
  }
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "connects") {
    std::vector<std::int64_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::stoll(argv[i]));
    if (counts.empty()) counts = {1000, 10000};
    spdlog::set_level(spdlog::level::err);
    run_connects(counts);
    return 0;
  }
  const bool serve = argc > 1 && std::string_view(argv[1]) == "serve";
  const std::int64_t count = argc > 1 && !serve ? std::stoll(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  http::test_support::Server server([serve](const http::test_support::Request&) {
    return http::test_support::websocket([serve](http::test_support::WebSocketPeer& peer) {
      while (auto message = peer.read()) {
        if (message->data.starts_with("push ")) {
          // "push N" sends N small texts; "push N SIZE" N texts of SIZE bytes, then a close.
          std::size_t at = 0;
          const long long many = std::stoll(message->data.substr(5), &at);
          const std::string size = message->data.substr(5 + at);
          const std::size_t pad = size.empty() ? 0 : std::stoull(size);
          for (long long i = 0; i < many; ++i) {
            std::string text = "pushed " + std::to_string(i);
            if (text.size() < pad) text.resize(pad, 'p');
            if (!peer.send(text)) {
              // Serving, what its socket took: what the client may hold beyond what it stored.
              if (serve) {
                std::printf("pushed %lld\n", i);
                std::fflush(stdout);
              }
              return;
            }
          }
          if (pad > 0) {
            peer.close("pushed");
            return;
          }
          continue;
        }
        if (!peer.send(message->data, message->text)) return;
      }
    });
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
  spdlog::set_level(spdlog::level::warn);
  if (serve) {
    std::printf("%d\n", static_cast<int>(server.port()));
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  Runtime runtime;
  ws::WebsocketManager manager;
  Store store;
  struct Side {
    Side(const char* side_name, bool side_push, Recording side_recording)
        : name(side_name), push(side_push), recording(side_recording) {}
    const char* name;
    bool push;
    Recording recording;
    std::vector<double> rates;
    WriteTime writes;
  };
  std::deque<Side> sides;
  std::vector<std::string_view> only(argv + std::min(argc, 3), argv + argc);
  for (const bool push : {false, true}) {
    if (!only.empty() && std::ranges::find(only, push ? "push" : "echo") == only.end()) continue;
    for (const Recording recording : {Recording::None, Recording::PerEvent, Recording::Runs}) {
      const char* names[2][3] = {{"echo wire", "echo per event", "echo in runs"},
                                 {"push wire", "push per event", "push in runs"}};
      sides.emplace_back(names[push ? 1 : 0][static_cast<int>(recording)], push, recording);
    }
  }
  std::mt19937 shuffle(std::random_device{}());
  std::vector<std::size_t> order(sides.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < rounds; ++round) {
    std::ranges::shuffle(order, shuffle);
    for (const std::size_t i : order) {
      Side& side = sides[i];
      Store* used = side.recording == Recording::None ? nullptr : &store;
      const Outcome outcome =
          asio::co_spawn(runtime.io, run(runtime, manager, url, count, side.push, used, side.recording, side.writes),
                         asio::use_future)
              .get();
      side.rates.push_back(static_cast<double>(outcome.received) / outcome.seconds);
    }
  }
  std::printf("%lld messages per side and round, %d rounds, medians\n", static_cast<long long>(count), rounds);
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const Side& side = sides[i];
    const double wire = median(sides[i - i % 3].rates);
    const double rate = median(side.rates);
    std::printf("  %-15s %9.0f messages/s  (%.3f of the wire)", side.name, rate, rate / wire);
    if (side.writes.count > 0) {
      std::printf("  %.1f us per event in write transactions",
                  static_cast<double>(side.writes.nanos.load()) / 1e3 / static_cast<double>(side.writes.events.load()));
    }
    std::printf("\n");
  }
  return 0;
}
