// Template functions through the plugin runtime: 10,000 calls of the test plugin's `test.upper`
// through the manager, our Node.js runtime and back, one after another and then 16 at a time.
// Each call asks every loaded plugin (the three test plugins) in one round: three requests out
// and three replies back over the runtime's WebSocket, each answered by its plugin's worker. The
// floor beside it: 10,000 requests of one plugin that has nothing to say to them, one round trip
// each into its worker and back.
// Reported as items (calls) per second.
//
//   ./build/bench/quib_plugins_bench
//
// QUIB_PLUGIN_RUNTIME_DIR names another copy of plugin-runtime/ (an A/B run of two versions).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/models/init.hpp"
#include "quib/plugins/manager.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace plugins = quib::plugins;

constexpr int kCalls = 10'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plugins_bench: %s\n", what.c_str());
  std::abort();
}

// One manager on a runtime of two workers, shared by the benchmarks.
struct Running {
  Running() {
    std::random_device random;
    dir = fs::temp_directory_path() / ("quib-plugins-bench-" + std::to_string(random()));
    fs::create_directories(dir);
    auto opened = quib::models::init(dir / "db.sqlite", dir / "blobs.sqlite");
    if (!opened) die(opened.error().message());
    databases.emplace(std::move(*opened));
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { context.run(); });
    plugins::ManagerConfig config;
    const char* other_runtime = std::getenv("QUIB_PLUGIN_RUNTIME_DIR");
    const fs::path runtime = other_runtime ? fs::path(other_runtime) : fs::path(QUIB_SOURCE_DIR) / "plugin-runtime";
    config.vendored_plugin_dir = runtime / "tests" / "fixtures" / "plugins";
    config.installed_plugin_dir = dir / "installed-plugins";
    config.node_program = QUIB_NODE;
    config.runtime_script = runtime / "index.cjs";
    config.blocking = blocking.get_executor();
    auto started = asio::co_spawn(context,
                                  plugins::PluginManager::start(context.get_executor(), config,
                                                                databases->query_manager,
                                                                plugins::PluginContext::new_default()),
                                  asio::use_future)
                       .get();
    if (!started) die(started.error().message());
    if (started->plugins().size() != 3) die("the test plugins did not boot");
    manager = std::move(*started);
  }
  ~Running() {
    manager.kill_now();
    guard.reset();
    context.stop();
    for (auto& worker : workers) worker.join();
    blocking.join();
    fs::remove_all(dir);
  }

  // `count` calls, at most `in_flight` at a time; fails the run on a wrong answer.
  void calls(int count, int in_flight) {
    const plugins::PluginContext caller = plugins::PluginContext::create(std::nullopt, std::nullopt);
    auto lane = [this, caller](int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto calling = manager.call_template_function(caller, "test.upper",
                                                      {{"text", plugins::primitive("abc")}},
                                                      plugins::RenderPurpose::Send);
        auto value = co_await std::move(calling);
        if (!value || *value != "ABC") die(value ? *value : value.error());
      }
    };
    std::vector<std::future<void>> lanes;
    for (int l = 0; l < in_flight; ++l) {
      lanes.push_back(asio::co_spawn(context, lane(count / in_flight), asio::use_future));
    }
    for (auto& done : lanes) done.get();
  }

  // `count` filter requests to the template plugin, one at a time: the plugin has no filter, so
  // its worker answers each with nothing, the floor of a call: one round trip into one worker.
  void round_trips(int count) {
    const plugins::PluginContext caller = plugins::PluginContext::create(std::nullopt, std::nullopt);
    auto plugin = manager.get_plugin_by_name("quib-plugin-test-functions");
    if (!plugin) die("the template plugin is not loaded");
    auto lane = [this, caller, plugin = *plugin](int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto asking = manager.send_to_plugin_and_wait(
            caller, plugin, plugins::make_payload(plugins::payload::FilterRequest{{"{}", "$"}}),
            std::chrono::seconds(5));
        auto reply = co_await std::move(asking);
        if (!reply) die(reply.error().message());
      }
    };
    asio::co_spawn(context, lane(count), asio::use_future).get();
  }

  fs::path dir;
  std::optional<quib::models::Databases> databases;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  asio::thread_pool blocking{2};
  std::vector<std::thread> workers;
  plugins::PluginManager manager;
};

Running& running() {
  static Running instance;
  return instance;
}

void BM_TemplateFunctionCalls(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) running().calls(kCalls, in_flight);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_TemplateFunctionCalls)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeRoundTrips(benchmark::State& state) {
  for (auto _ : state) running().round_trips(kCalls);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_RuntimeRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
