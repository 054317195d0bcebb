// The application over the real shell for tests: a real db.sqlite in a temp dir, the real IPC
// server on 127.0.0.1 and real clients of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quib/app_client/app.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/permissions.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/codec/codec.hpp"
#include "quib/database/sqlite.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/shell/ipc.hpp"
#include "program_home.hpp"

namespace quib::app_client {

inline std::filesystem::path temp_dir() {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() / ("quib-app-test-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Our plugin runtime under Node.js with the test plugins as the bundled ones.
inline plugins_ext::PluginPaths test_plugin_paths(const std::filesystem::path& data_dir) {
  const std::filesystem::path runtime = std::filesystem::path(QUIB_SOURCE_DIR) / "plugin-runtime";
  return {runtime / "tests" / "fixtures" / "plugins", data_dir / "installed-plugins", QUIB_NODE,
          runtime / "index.cjs"};
}

// The bundled plugins beside the test plugins: one directory of links to both.
inline plugins_ext::PluginPaths bundled_and_test_plugin_paths(const std::filesystem::path& data_dir) {
  auto paths = test_plugin_paths(data_dir);
  const auto both = data_dir / "bundled-and-test-plugins";
  std::filesystem::create_directories(both);
  for (const auto& source : {paths.vendored_plugin_dir, std::filesystem::path(QUIB_BUNDLED_PLUGINS)}) {
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
      std::filesystem::create_directory_symlink(entry.path(), both / entry.path().filename());
    }
  }
  paths.vendored_plugin_dir = both;
  return paths;
}

// Addresses nobody answers at (the discard port of the loopback interface).
inline ServiceEndpoints unreachable_endpoints() {
  const std::string nowhere = "http://127.0.0.1:9";
  return {{nowhere + "/check/{{target}}/{{arch}}/{{current_version}}"}, "", nowhere, nowhere + "/api/v1",
          nowhere + "/feedback"};
}

inline shell::WindowConfig labelled(std::string label) {
  shell::WindowConfig config;
  config.label = std::move(label);
  return config;
}

// A built application with its IPC server; `with_models` adds the models and plugins add-ons
// and the set-up step (the real command table), otherwise the test registers its own table.
class AppFixture {
 public:
  static constexpr std::size_t kBlockingThreads = 4;  // the blocking pool's

  // `plugins` in place of the test plugins alone.
  explicit AppFixture(bool with_models = true, std::filesystem::path dir = temp_dir(),
                      std::optional<plugins_ext::PluginPaths> plugins = std::nullopt,
                      std::shared_ptr<keystore::KeyStore> key_store = nullptr)
      : dir_(std::move(dir)),
        app_(shell::App::create({dir_.string(), (dir_ / "logs").string(), ""}, 4, kBlockingThreads)) {
    app_.add_addon(window_addon());
    if (with_models) {
      app_.add_addon(models_db_addon());
      app_.add_addon(plugins_ext::plugins_addon(plugins ? *plugins : test_plugin_paths(dir_)));
      app_.set_setup(app_setup);
    }
    app_.set_invoke_handler(app_commands::handle_invoke);
    // The front end's grants as the program has them.
    EXPECT_TRUE(enforce_permissions(app_, generated_context().value()));
    // Keys stay in the test's directory (or the test's store), never in the desktop's Secret
    // Service.
    app_.manage_shared(key_store ? std::move(key_store) : keystore::open_key_file(dir_ / keystore::kKeyFileName));
    // The maker's services and the plugin registry are never reached from a test (the first
    // window's focus starts their checks): a test that needs one assigns the addresses of its own
    // server here.
    app_.manage(unreachable_endpoints());
    app_.manage(plugins_ext::PluginRegistry{"http://127.0.0.1:9/api/v1/plugins"});
  }
  ~AppFixture() {
    if (server_) server_->stop();
    app_.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // main_0 opens with the focus, as the program's first window does, which starts the plugin
  // update check; a test of the checks themselves opens it without (`focus` false).
  void start(bool focus = true, shell::IpcLimits limits = {}) {
    auto built = app_.build();
    ASSERT_TRUE(built) << built.error();
    auto first = labelled("main_0");
    first.focus = focus;
    ASSERT_TRUE(app_.create_window(std::move(first)));
    auto server = shell::IpcServer::start(app_, token_, limits);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  shell::IpcClient client(std::string window = "") { return connected(std::move(window), true); }
  // A client that hears only what its own calls tell it. A client with broadcasts that a test
  // never reads holds every recording behind its window's room, until its session is closed for
  // not reading (a minute).
  shell::IpcClient caller(std::string window = "") { return connected(std::move(window), false); }
  // Such a client whose calls its test cancels by triggering `cancel_event`, as `quib call`
  // cancels a send on Ctrl-C.
  shell::IpcClient cancelled_by(std::string cancel_event) { return connected("", false, std::move(cancel_event)); }

  shell::App& app() { return app_; }
  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return token_; }

 private:
  shell::IpcClient connected(std::string window, bool broadcasts, std::string cancel_event = "") {
    shell::IpcClient::Options options{token_, std::move(window), "", std::chrono::seconds(60)};
    options.broadcasts = broadcasts;
    options.cancel_event = std::move(cancel_event);
    auto client = shell::IpcClient::connect(server_->port(), std::move(options));
    EXPECT_TRUE(client) << client.error().text;
    return std::move(*client);
  }

  std::filesystem::path dir_;
  shell::App app_;
  std::string token_ = shell::random_token();
  std::unique_ptr<shell::IpcServer> server_;
};

// Another connection to the program's db.sqlite holding the write lock (BEGIN IMMEDIATE) from
// its making until release(): the program's writes wait for it up to their busy time-out and
// then fail. It waits up to 20 s for a write of the program's under way.
class WriteLock {
 public:
  explicit WriteLock(const shell::App& app) {
    auto opened = database::Connection::open((std::filesystem::path(app.paths().data_dir) / "db.sqlite").string());
    EXPECT_TRUE(opened) << opened.error().text;
    if (!opened) return;
    connection_.emplace(std::move(*opened));
    auto begun = connection_->execute("PRAGMA busy_timeout = 20000; BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error().text;
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void release() {
    if (!connection_) return;
    auto ended = connection_->execute("ROLLBACK");
    EXPECT_TRUE(ended) << ended.error().text;
    connection_.reset();
  }

 private:
  std::optional<database::Connection> connection_;
};

// The next reply, passing over events.
inline std::string next_reply(shell::IpcClient& client) {
  while (true) {
    auto message = client.receive();
    if (!message) return "receive failed: " + message.error().text;
    if (codec::Json::parse(*message).contains("id")) return *message;
  }
}

// The reply's text, failing the test on an error reply.
inline std::string ok(std::expected<std::string, std::string> reply) {
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : "";
}

// The id of a record written with models_upsert.
inline std::string new_id(shell::IpcClient& client, const codec::Json& model) {
  return codec::Json::parse(ok(client.rpc("models_upsert", codec::Json{{"model", model}}.dump())))
      .get<std::string>();
}

// `lanes` clients of their own (from `connect`) side by side, each making `calls_each` calls one
// after another; returns once every call has answered. `call` is called from the lanes' threads.
inline void call_side_by_side(int lanes, int calls_each, const std::function<shell::IpcClient()>& connect,
                              const std::function<void(shell::IpcClient&)>& call) {
  std::latch answered(static_cast<std::ptrdiff_t>(lanes) * calls_each);
  std::vector<std::jthread> running;
  for (int lane = 0; lane < lanes; ++lane) {
    running.emplace_back([&] {
      shell::IpcClient client = connect();
      for (int n = 0; n < calls_each; ++n) {
        call(client);
        answered.count_down();
      }
    });
  }
  answered.wait();
}

}  // namespace quib::app_client
