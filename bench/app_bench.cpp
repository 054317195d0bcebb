// The application's command path: 10,000 sequential `rpc` calls of a small read command
// (models_get_settings, one pooled read) through a real WebSocket client and the IPC server,
// next to the same calls made in-process through the entry; cmd_default_headers (no database)
// shows the transport alone. Then the `quib` program: the end-to-end time of `quib call` against
// a running copy, and the resident memory of that copy when idle (goal: under 30 MB).
//
//   ./build/bench/quib_app_bench
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/app_client/app.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/runtime.hpp"
#include "program_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace app_client = quib::app_client;
namespace shell = quib::shell;
using namespace std::chrono_literals;

constexpr int kCalls = 10'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "app_bench: %s\n", what.c_str());
  std::abort();
}

fs::path temp_dir() {
  std::random_device random;
  auto dir = fs::temp_directory_path() / ("quib-app-bench-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// One application with its IPC server, shared by the call benchmarks.
struct Running {
  Running()
      : dir(temp_dir()), app(shell::App::create({dir.string(), (dir / "logs").string(), ""})) {
    app.add_addon(app_client::window_addon());
    app.add_addon(app_client::models_db_addon());
    app.set_setup(app_client::app_setup);
    app.set_invoke_handler(app_client::app_commands::handle_invoke);
    if (auto built = app.build(); !built) die(built.error());
    shell::WindowConfig config;
    config.label = "main_0";
    window = *app.create_window(config);
    auto started = shell::IpcServer::start(app, shell::random_token());
    if (!started) die(started.error().text);
    server = std::move(*started);
  }
  fs::path dir;
  shell::App app;
  std::optional<shell::Window> window;
  std::unique_ptr<shell::IpcServer> server;
};

Running& running() {
  static Running instance;
  return instance;
}

void BM_RpcOverWebSocket(benchmark::State& state, const char* command) {
  auto& r = running();
  auto client = shell::IpcClient::connect(r.server->port(), {r.server->token(), "main_0", "", 60s});
  if (!client) die(client.error().text);
  for (auto _ : state) {
    auto reply = client->rpc(command, "{}");
    if (!reply) die(reply.error());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RpcInProcess(benchmark::State& state, const char* command) {
  auto& r = running();
  const auto& router = r.app.state<app_client::app_commands::Router>();
  for (auto _ : state) {
    auto future = boost::asio::co_spawn(
        r.app.runtime().executor(),
        app_client::app_commands::rpc(*r.window, router, command, quib::codec::Json::object()),
        boost::asio::use_future);
    auto reply = future.get();
    if (!reply) die(reply.error());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_RpcOverWebSocket, models_get_settings, "models_get_settings")
    ->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcInProcess, models_get_settings, "models_get_settings")
    ->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcOverWebSocket, cmd_default_headers, "cmd_default_headers")
    ->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RpcInProcess, cmd_default_headers, "cmd_default_headers")
    ->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the program ----

double rss_megabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_QuibCallEndToEnd(benchmark::State& state) {
  app_client::test_support::ProgramHome home("quib-app-bench-");
  if (!home.start_app()) die("the program did not start: " + app_client::read_file(home.dir_ / "app.err"));

  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (home.run({"call", "models_get_settings", "{}"}).code != 0) die("quib call failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Idle: the poller's second has passed a few times, nothing else runs.
  std::this_thread::sleep_for(3s);
  state.counters["idle_rss_MB"] = rss_megabytes(home.running_);
  home.stop_app();
}
BENCHMARK(BM_QuibCallEndToEnd)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = running();
  r.server->stop();
  r.app.shutdown();
  fs::remove_all(r.dir);
  return 0;
}
