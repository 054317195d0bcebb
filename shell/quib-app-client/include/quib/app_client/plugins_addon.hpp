// The plugins add-on ("quib-plugins"): its set-up resolves the bundled plugins, the installed
// plugins, the Node.js program and the runtime script, registers the PluginManagerHandle and
// starts the boot task, which brings the plugin runtime up within 60 s while the rest of the
// application goes on. Everything that needs plugins waits on the handle for the manager or its
// start error. The application's listener for requests from plugins subscribes as soon as the
// runtime connects, before the first plugin boots, and answers every request (an init's
// included) with the host services on a task of its own. The first exit request is held until
// the runtime is stopped; the handle kills a runtime still running when the application's
// registry goes. Its operations keep the namespace plugins_ext, the name the rest of the
// program calls them by (and its log target, quib_app_client::plugins_ext).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/models/environment.hpp"
#include "quib/plugins/error.hpp"
#include "quib/shell/app.hpp"

namespace quib::plugins {
class PluginManager;
}

namespace quib::app_client::plugins_ext {

inline constexpr std::string_view kPluginsAddon = "quib-plugins";

// Where the runtime and the plugins are.
struct PluginPaths {
  std::filesystem::path vendored_plugin_dir;   // <resources>/vendored/plugins
  std::filesystem::path installed_plugin_dir;  // <data>/installed-plugins
  std::filesystem::path node_program;          // <resources>/vendored/node/quibnode
  std::filesystem::path runtime_script;        // <resources>/vendored/plugin-runtime/index.cjs
};

// Where the plugin registry is, when registered before set-up (tests, a mirror); otherwise the
// plugin commands read QUIB_PLUGIN_REGISTRY_URL, and else use the maker's registry.
struct PluginRegistry {
  std::string base_url;  // ends in /api/v1/plugins
};

// The registry's base URL: a registered PluginRegistry, else QUIB_PLUGIN_REGISTRY_URL, else the
// maker's.
std::string registry_url(const shell::App& app);

// The paths below the application's resource and data directories.
PluginPaths default_plugin_paths(const shell::App& app);

struct BootOptions {
  std::chrono::nanoseconds limit = std::chrono::seconds(60);  // for the whole start-up
  std::chrono::nanoseconds exit_wait = std::chrono::seconds(5);  // for the manager at exit
  // False: the runtime starts at set-up, as the running program has it. True: it starts when the
  // manager is first asked for, so a one-command run that needs no plugin never starts Node.js.
  bool on_first_use = false;
};

// The boot's outcome, published once: the manager, or the start error's message.
class PluginManagerHandle {
 public:
  struct State;
  explicit PluginManagerHandle(std::shared_ptr<State> state);
  ~PluginManagerHandle();
  PluginManagerHandle(const PluginManagerHandle&) = delete;
  PluginManagerHandle& operator=(const PluginManagerHandle&) = delete;

  // Waits for the boot (starting it first when the runtime starts on first use): a copy of the
  // manager, or PluginErr with the published error text, or with "Plugin runtime boot task
  // died" when the boot ended without publishing.
  [[nodiscard]] boost::asio::awaitable<std::expected<plugins::PluginManager, plugins::Error>> wait_ready() const;

  // Requests from plugins are answered from now on (those that came before were kept): the
  // application's set-up calls it last, once everything the answers need is registered.
  void answer_requests() const;
  // Waits for that moment: true, or false once the application went without it. The tasks that
  // start at the add-on's set-up (the crash notice) wait for it before they read a service
  // the application's set-up registers, which may still be running.
  [[nodiscard]] boost::asio::awaitable<bool> set_up_done() const;

  // Whether the boot task has been started (at set-up, or by the first wait_ready when the
  // runtime starts on first use).
  [[nodiscard]] bool boot_started() const;

  // True for the first exit request only: that one is held while the runtime stops.
  bool take_exit() { return !exit_handled_.exchange(true); }
  std::chrono::nanoseconds exit_wait() const;

 private:
  std::shared_ptr<State> state_;
  std::atomic<bool> exit_handled_{false};
};

// The add-on; `paths` in place of the default ones (tests).
shell::Addon plugins_addon(std::optional<PluginPaths> paths = std::nullopt, BootOptions options = {});

// The manager through the registered handle (waits for the boot).
[[nodiscard]] boost::asio::awaitable<std::expected<plugins::PluginManager, plugins::Error>> plugin_manager(
    shell::App app);

// The exit hook: on the first exit request, logs "Exiting plugin runtime due to app exit", waits
// at most 5 s for the manager and terminates the runtime (at most 5 s more), blocking the calling
// thread, which must not be one of the runtime's. Later requests pass at once. True when held.
bool on_exit_requested(shell::App& app);

// Before an update is installed: waits for the boot however long it takes, then terminates the
// runtime (blocking, as above).
void shutdown_plugins_before_update(shell::App& app);

// Renders `text` for `window` with the environment chain (nearest first) and the plugins'
// template functions (purpose send), blocking the calling thread until the text is ready; call
// it from a thread of its own, never from one of the runtime's. A failure is "Failed to render
// template: " and the template error's debug form (RenderError("..."), VariableNotFound("x")).
[[nodiscard]] std::expected<std::string, std::string> render_template_blocking(
    const shell::Window& window, std::string text, std::vector<models::Environment> chain);

// ---- plugin updates and the runtime's crash ----

// The task a focus gain starts: at most every 12 hours, asks the plugin registry which installed
// registry plugins have newer versions and tells `window` ("plugin_updates_available").
// Nothing once the application has gone meanwhile.
boost::asio::awaitable<void> check_plugin_updates(shell::Window window);

// Waits for the application's set-up and the plugin runtime to stop by itself, then for a
// window, and shows one toast.
boost::asio::awaitable<void> notify_plugin_runtime_crash(shell::WeakApp app);

}  // namespace quib::app_client::plugins_ext
