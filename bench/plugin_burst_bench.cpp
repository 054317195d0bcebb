// Bursts of requests from a plugin to the core: the test plugin's `test.burst` sends N
// `get_key_value_request`s at once from inside one template render of the main window, and the
// application answers each from the database. Meanwhile one thread renders `test.upper` again
// and again, and another reads the settings. For each size: the
// burst's time and rate, the unrelated calls made during it (renders through the same plugin
// runtime, and settings reads that involve no plugin) with the slowest of each, the log lines
// written at warning or above, and the core's resident memory after it; then how long the plugin
// took to answer again. At the end, the resident memory once the core has been idle for 10 s
// (what the bursts keep).
//
//   quib_plugin_burst_bench [N...]   bursts of N requests (4,000, 16,000 and 100,000); a burst
//                                    not done in 300 s is reported so and ends the run
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/app_client/app.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/shell/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace app_client = quib::app_client;
namespace codec = quib::codec;
namespace shell = quib::shell;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::chrono::seconds kBurstLimit(std::getenv("QUIB_BENCH_LIMIT") ? std::atoi(std::getenv("QUIB_BENCH_LIMIT")) : 300);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plugin_burst_bench: %s\n", what.c_str());
  std::exit(1);
}

// Counts the lines logged at warning or above; shows them on standard error with QUIB_BENCH_LOG.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t lines() const { return lines_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level < spdlog::level::warn) return;
    ++lines_;
    if (show_) std::fprintf(stderr, "%.*s\n", static_cast<int>(message.payload.size()), message.payload.data());
  }
  void flush_() override {}

 private:
  std::atomic<std::size_t> lines_{0};
  const bool show_ = std::getenv("QUIB_BENCH_LOG") != nullptr;
};

// This process's resident memory in MB (VmRSS).
long resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

fs::path temp_dir() {
  auto dir = fs::temp_directory_path() / ("quib-burst-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

// The application with its set-up, the test plugins and a main window on a workspace.
struct Application {
  Application() : dir(temp_dir()), app(shell::App::create({dir.string(), (dir / "logs").string(), ""})) {
    const fs::path runtime = fs::path(QUIB_SOURCE_DIR) / "plugin-runtime";
    app.add_addon(app_client::window_addon());
    app.add_addon(app_client::models_db_addon());
    app.add_addon(app_client::plugins_ext::plugins_addon(app_client::plugins_ext::PluginPaths{
        runtime / "tests/fixtures/plugins", dir / "installed-plugins", QUIB_NODE, runtime / "index.cjs"}));
    app.set_setup(app_client::app_setup);
    app.set_invoke_handler(app_client::app_commands::handle_invoke);
    if (auto built = app.build(); !built) die(built.error());
    shell::WindowConfig config;
    config.label = "main_0";
    window = *app.create_window(config);
    workspace = codec::Json::parse(*rpc("models_upsert", {{"model", {{"model", "workspace"}, {"name", "W"}}}}, 60s))
                    .get<std::string>();
    window->set_url("/workspaces/" + workspace);
  }
  ~Application() {
    app.shutdown();
    fs::remove_all(dir);
  }

  // The command's reply (or its error, with `errors` kept), or none when it takes longer than
  // `limit`.
  std::optional<std::string> rpc(const char* command, codec::Json args, std::chrono::seconds limit,
                                 bool errors = false) {
    const auto& router = app.state<app_client::app_commands::Router>();
    auto future = asio::co_spawn(app.runtime().executor(),
                                 app_client::app_commands::rpc(*window, router, command, args), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto reply = future.get();
    if (!reply && errors) return "error: " + reply.error();
    if (!reply) die(std::string(command) + ": " + reply.error());
    return *reply;
  }

  // The rendered text, "error: ..." for a failed render, none when it takes longer than `limit`.
  std::optional<std::string> render(const std::string& text, std::chrono::seconds limit) {
    auto reply = rpc("cmd_render_template", {{"workspaceId", workspace}, {"template", text}}, limit, true);
    if (!reply || reply->starts_with("error: ")) return reply;
    return codec::Json::parse(*reply).get<std::string>();
  }

  // Until the plugin answers again after a burst (its runtime may still be busy with the burst's
  // garbage): the seconds it took.
  double settle() {
    const auto start = Clock::now();
    while (render("${[ test.upper(text='x') ]}", kBurstLimit) != "X") {
      if (Clock::now() - start > kBurstLimit) die("the plugin did not answer again after the burst");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  fs::path dir;
  shell::App app;
  std::optional<shell::Window> window;
  std::string workspace;
};

// Calls made until `done`: how many, the slowest, and how many failed.
struct Unrelated {
  int calls = 0;
  double slowest_ms = 0;
  int failed = 0;
};

// Renders `test.upper` until `done`: a call to the same plugin runtime, which queues behind the
// burst on the runtime's one connection.
Unrelated unrelated_renders(Application& application, const std::atomic<bool>& done) {
  Unrelated seen;
  while (!done) {
    const auto start = Clock::now();
    auto upper = application.render("${[ test.upper(text='abc') ]}", kBurstLimit);
    if (!upper) die("an unrelated call got no answer");
    if (upper != "ABC") ++seen.failed;
    seen.slowest_ms = std::max(seen.slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++seen.calls;
  }
  return seen;
}

// Reads the settings every 50 ms until `done`: a call that does not involve plugins.
Unrelated settings_calls(Application& application, const std::atomic<bool>& done) {
  Unrelated seen;
  while (!done) {
    const auto start = Clock::now();
    if (!application.rpc("models_get_settings", codec::Json::object(), kBurstLimit)) die("models_get_settings hung");
    seen.slowest_ms = std::max(seen.slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++seen.calls;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {4'000, 16'000, 100'000};

  auto counter = std::make_shared<CountingSink>();
  spdlog::default_logger()->sinks() = {counter};
  spdlog::set_level(spdlog::level::warn);

  Application application;
  if (application.render("${[ test.upper(text='warm') ]}", 60s) != "WARM") die("the test plugins did not answer");

  std::printf("resident memory before the bursts: %ld MB\n", resident_mb());
  std::printf("%8s %10s %12s %8s %7s %13s %9s %13s %10s %8s\n", "burst", "seconds", "requests/s", "renders",
              "failed", "slowest (ms)", "settings", "slowest (ms)", "log lines", "RSS MB");
  for (const int size : sizes) {
    const std::size_t lines_before = counter->lines();
    std::atomic<bool> done{false};
    auto unrelated = std::async(std::launch::async, [&] { return unrelated_renders(application, done); });
    auto settings = std::async(std::launch::async, [&] { return settings_calls(application, done); });
    const auto start = Clock::now();
    const std::string text = "${[ test.burst(count='" + std::to_string(size) +
                             "', type='get_key_value_request', body='{\"key\":\"k\"}') ]}";
    auto answered = application.render(text, kBurstLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    if (!answered) {
      std::printf("%8d  not done in %lld s (%zu log lines)\n", size, static_cast<long long>(kBurstLimit.count()),
                  counter->lines() - lines_before);
      std::fflush(stdout);
      std::_Exit(2);  // the runtime is still busy with the burst: no orderly shutdown
    }
    const Unrelated seen = unrelated.get();
    const Unrelated plain = settings.get();
    if (*answered != std::to_string(size)) die("the burst was answered " + *answered + " times, not " + std::to_string(size));
    const long resident = resident_mb();
    std::printf("%8d %10.2f %12.0f %8d %7d %13.1f %9d %13.1f %10zu %8ld\n", size, seconds, size / seconds,
                seen.calls, seen.failed, seen.slowest_ms, plain.calls, plain.slowest_ms,
                counter->lines() - lines_before, resident);
    std::fflush(stdout);
    const double settled = application.settle();
    std::printf("         the plugin answered again %.1f s later\n", settled);
  }
  std::this_thread::sleep_for(10s);
  std::printf("resident memory after 10 s idle: %ld MB\n", resident_mb());
  return 0;
}
