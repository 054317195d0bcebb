// A plugin manager on a real runtime: Node.js running our plugin runtime over the test plugins,
// a real database in a temporary directory, an Asio runtime of two workers and a blocking pool,
// and the manager's log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "quib/models/init.hpp"
#include "quib/plugins/log.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::plugins::test_support {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline fs::path source_dir() { return QUIB_SOURCE_DIR; }
inline fs::path runtime_script() { return source_dir() / "plugin-runtime" / "index.cjs"; }
inline fs::path fixture_plugins() { return source_dir() / "plugin-runtime" / "tests" / "fixtures" / "plugins"; }
inline std::string fixture_plugin(std::string_view name) { return (fixture_plugins() / name).string(); }
// Test plugins loaded only by the tests that add them (faults on demand, a byte counter).
inline std::string extra_plugin(std::string_view name) {
  return (source_dir() / "plugin-runtime" / "tests" / "fixtures" / "extra" / name).string();
}

// Keeps every line, readable while loggers write.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quib-plugins-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto databases = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    databases_ = std::make_unique<models::Databases>(std::move(*databases));
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { context_.run(); });
    sink_ = std::make_shared<CaptureSink>();
    sink_->set_pattern("%l %n %v");
    for (auto* log : loggers()) {
      log->sinks().push_back(sink_);
      log->set_level(spdlog::level::info);
    }
  }

  void TearDown() override {
    if (manager_) {
      manager_->kill_now();
      manager_.reset();
    }
    guard_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
    blocking_.join();
    for (auto* log : loggers()) log->sinks().pop_back();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::vector<spdlog::logger*> loggers() {
    return {&manager_log(), &nodejs_log(), &server_ws_log(), &events_log()};
  }

  ManagerConfig config() const {
    ManagerConfig c;
    c.vendored_plugin_dir = fixture_plugins();
    c.installed_plugin_dir = dir_ / "installed-plugins";
    c.node_program = QUIB_NODE;
    c.runtime_script = runtime_script();
    c.blocking = blocking_.get_executor();
    return c;
  }

  // Runs `task` on the runtime and waits for it (at most `limit`).
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(context_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end within " << limit.count() << " s";
      std::abort();
    }
    return future.get();
  }

  // Adds the plugin in `dir`, enabled, failing the test when it does not boot.
  void add_plugin(PluginManager& manager, const std::string& dir) {
    models::Plugin record;
    record.directory = dir;
    record.enabled = true;
    auto added = run(manager.add_plugin_by_dir(PluginContext::new_default(), record));
    ASSERT_TRUE(added) << added.error().message();
  }

  std::expected<PluginManager, Error> start(ManagerConfig c) {
    auto started = run(PluginManager::start(context_.get_executor(), std::move(c),
                                            databases_->query_manager, PluginContext::new_default()));
    if (started) manager_ = *started;
    return started;
  }
  PluginManager& start_default() {
    auto started = start(config());
    if (!started) {
      ADD_FAILURE() << started.error().message();
      std::abort();
    }
    return *manager_;
  }

  std::string logs() { return sink_->text(); }
  // Whether `text` shows up in the log within `limit`.
  // Generous: a runtime started again boots its plugins slowly on a loaded machine.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A file under the temporary directory.
  fs::path write_file(const fs::path& relative, std::string_view text) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
  std::unique_ptr<models::Databases> databases_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  mutable asio::thread_pool blocking_{2};
  std::vector<std::thread> workers_;
  std::optional<PluginManager> manager_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quib::plugins::test_support
