// The plugins add-on, the boot task and its handle, the exit hooks, and the application's answers
// to requests from plugins.
#include "quib/app_client/plugins_addon.hpp"

#include <malloc.h>

#include <atomic>
#include <functional>
#include <future>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/plugin_events.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/plugins/async.hpp"
#include "quib/plugin_host/route.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::plugins_ext {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;
using plugins::PluginManager;
namespace plugin_events_core = ::quib::plugin_events;

spdlog::logger& plugins_ext_log() {
  static const auto logger = quib::log::logger("quib_app_client::plugins_ext");
  return *logger;
}
spdlog::logger& updates_log() {
  static const auto logger = quib::log::logger("quib_app_client::updates");
  return *logger;
}

// Published once by the boot task: the manager, or the start error's message.
using BootValue = std::optional<std::variant<PluginManager, std::string>>;

// The shell name of the node program beside the executable.
constexpr std::string_view kNodeProgram = "quibnode";

// At most this many requests from plugins are answered at once; the next waits for one to end,
// so a burst waits in the bounded queues before this loop (the subscription, the runtime's event
// queue, the socket: the plugin waits) rather than as a task each, which took two bursts of
// 300,000 to 1.7 GB for good. A request whose answer needs another plugin request answered (a render calling a
// template function that reads the store) takes a second place: the limit is far above such
// nesting.
constexpr std::size_t kRequestsAnsweredAtOnce = 1024;
// After this many requests answered, the next moment none is in hand gives back to the system
// what their tasks freed, which glibc keeps in its arenas otherwise (a few MB once bounded).
constexpr std::uint64_t kTrimAfterRequests = 10'000;

// The requests in hand: counted, and a tick each time one ends.
struct RequestsInHand {
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> since_trim{0};
  async::WatchSender<bool> ended{false};
};

// Answers one request, then frees its place; the last of many in hand trims the heap.
asio::awaitable<void> answer_in_place(shell::WeakApp weak, PluginManager manager, plugins::InternalEvent event,
                                      std::shared_ptr<RequestsInHand> in_hand) {
  struct Leave {
    RequestsInHand& in_hand;
    ~Leave() {
      ++in_hand.since_trim;
      if (--in_hand.count == 0 && in_hand.since_trim >= kTrimAfterRequests) {
        in_hand.since_trim = 0;
        ::malloc_trim(0);
      }
      in_hand.ended.send(true);
    }
  } leave{*in_hand};
  co_await plugin_events::reply_to_plugin_event(std::move(weak), std::move(manager), std::move(event));
}

// Waits for the application's set-up to end (the flag the handle raises then): true, or false
// once the application went without it.
asio::awaitable<bool> until_set_up(async::WatchReceiver<bool> set_up) {
  while (!set_up.borrow()) {
    const bool changed = co_await set_up.changed();
    if (!changed) break;
  }
  co_return set_up.borrow();
}

// Answers the requests from plugins that come through `subscription` for the whole run, each on
// a task of its own (kRequestsAnsweredAtOnce at most), until the manager's event stream ends.
// Waits first for the application's set-up to be done (`set_up`): the answers need what it
// registers. The subscription holds what comes meanwhile.
asio::awaitable<void> answer_plugin_requests(shell::WeakApp weak, PluginManager manager,
                                             plugins::Subscription subscription,
                                             async::WatchReceiver<bool> set_up) {
  auto executor = co_await asio::this_coro::executor;
  auto in_hand = std::make_shared<RequestsInHand>();
  auto ended = in_hand->ended.subscribe();
  const bool answering = co_await until_set_up(std::move(set_up));
  while (answering) {
    auto next = co_await subscription.next();
    if (!next) break;
    // Let go of at once when ignored: the call waiting for a reply takes it over from nobody.
    std::shared_ptr<const plugins::InternalEvent> event = std::move(*next);
    // Replies belong to the calls that wait for them (a boot's reply comes before its plugin is
    // listed); only requests and the plugins' own notices are the application's to answer.
    if (std::holds_alternative<plugin_events_core::Ignored>(plugin_events_core::route_request(event->payload))) continue;
    if (!manager.get_plugin_by_ref_id(event->plugin_ref_id)) {
      app_log().warn("Failed to get plugin for event {}", plugins::log_form(*event));
      continue;
    }
    // A place for it: the next events wait in the subscription meanwhile, and the fan-out behind
    // it. Replies and ignored events never wait for one.
    while (in_hand->count >= kRequestsAnsweredAtOnce) {
      if (!co_await ended.changed()) break;
    }
    ++in_hand->count;
    async::spawn(executor, app_log(), "plugin event reply", answer_in_place(weak, manager, *event, in_hand));
  }
  manager.unsubscribe(subscription.id());
}

asio::awaitable<void> start_plugin_runtime(shell::WeakApp weak, asio::any_io_executor executor,
                                           asio::any_io_executor blocking, models::QueryManager queries,
                                           PluginPaths paths, BootOptions options,
                                           async::WatchSender<BootValue> boot_tx,
                                           async::WatchReceiver<bool> set_up) {
  plugins::ManagerConfig config;
  config.vendored_plugin_dir = std::move(paths.vendored_plugin_dir);
  config.installed_plugin_dir = std::move(paths.installed_plugin_dir);
  config.node_program = std::move(paths.node_program);
  config.runtime_script = std::move(paths.runtime_script);
  config.blocking = std::move(blocking);
  // The registry's requests wait on the network: on the outside threads.
  if (auto app = weak.lock()) config.outside = shell::OutsideTrip{&app->runtime().outside()};
  // Subscribed before the first plugin boots: the requests of an init are answered too.
  config.on_connected = [weak, executor, set_up](const PluginManager& manager) {
    auto subscription = manager.subscribe("app");
    async::spawn(executor, app_log(), "plugin event subscription loop",
                 answer_plugin_requests(weak, manager, std::move(subscription), set_up));
  };
  auto starting = PluginManager::start(executor, std::move(config), queries, plugins::PluginContext::new_default());
  auto bounded = async::until(std::move(starting), async::deadline_after(options.limit));
  auto started = co_await std::move(bounded);
  std::expected<PluginManager, plugins::Error> outcome =
      started ? std::move(*started) : std::unexpected(plugins::Error::plugin("Timed out starting the plugin runtime"));
  if (!outcome) {
    plugins_ext_log().error("Failed to start plugin runtime: {}", outcome.error().debug());
    boot_tx.send(BootValue(outcome.error().message()));
    co_return;
  }
  boot_tx.send(BootValue(std::move(*outcome)));
}

// Runs `task` on the application's runtime and blocks the calling thread until it ends.
template <class Task>
void block_on(shell::App& app, Task task) {
  auto future = asio::co_spawn(app.runtime().executor(), std::move(task), asio::use_future);
  future.get();
}

}  // namespace

struct PluginManagerHandle::State {
  async::WatchReceiver<BootValue> boot_rx;
  BootOptions options;
  async::WatchSender<bool> set_up;  // true once the application's set-up is done
  // Spawns the boot task and the crash notice; run once, at set-up or on first use.
  std::move_only_function<void()> boot;
  std::atomic<bool> boot_started{false};

  // The first caller takes the boot and runs it; the others (the crash notice it spawns among
  // them, perhaps on this very thread) go straight on to wait for its value.
  void start_boot() {
    if (boot_started.exchange(true)) return;
    auto starting = std::exchange(boot, nullptr);
    starting();
  }
};

PluginManagerHandle::PluginManagerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

PluginManagerHandle::~PluginManagerHandle() {
  // The registry goes after the runtime's threads have stopped: a runtime still running is
  // killed here, so it never outlives the application.
  BootValue value = state_->boot_rx.borrow();
  if (value) {
    if (auto* manager = std::get_if<PluginManager>(&*value)) manager->kill_now();
  }
}

bool PluginManagerHandle::boot_started() const { return state_->boot_started; }

asio::awaitable<std::expected<PluginManager, plugins::Error>> PluginManagerHandle::wait_ready() const {
  state_->start_boot();
  async::WatchReceiver<BootValue> boot = state_->boot_rx;
  while (true) {
    BootValue value = boot.borrow();
    if (value) {
      if (auto* manager = std::get_if<PluginManager>(&*value)) co_return std::move(*manager);
      co_return std::unexpected(plugins::Error::plugin(std::get<std::string>(*value)));
    }
    const bool changed = co_await boot.changed();
    if (!changed && !boot.borrow()) {
      co_return std::unexpected(plugins::Error::plugin("Plugin runtime boot task died"));
    }
  }
}

std::chrono::nanoseconds PluginManagerHandle::exit_wait() const { return state_->options.exit_wait; }

void PluginManagerHandle::answer_requests() const { state_->set_up.send(true); }

asio::awaitable<bool> PluginManagerHandle::set_up_done() const {
  const bool done = co_await until_set_up(state_->set_up.subscribe());
  co_return done;
}

PluginPaths default_plugin_paths(const shell::App& app) {
  const std::filesystem::path resources = app.paths().resource_dir;
  return {resources / "vendored" / "plugins", std::filesystem::path(app.paths().data_dir) / "installed-plugins",
          resources / "vendored" / "node" / kNodeProgram, resources / "vendored" / "plugin-runtime" / "index.cjs"};
}

shell::Addon plugins_addon(std::optional<PluginPaths> paths, BootOptions options) {
  return {std::string(kPluginsAddon),
          [paths = std::move(paths), options](shell::App& app) -> std::expected<void, std::string> {
            PluginPaths resolved = paths ? *paths : default_plugin_paths(app);
            async::WatchSender<BootValue> boot_tx(std::nullopt);
            async::WatchSender<bool> set_up(false);
            auto state = std::make_shared<PluginManagerHandle::State>();
            state->boot_rx = boot_tx.subscribe();
            state->options = options;
            state->set_up = set_up;
            shell::Runtime& runtime = app.runtime();
            // Not awaited: the application goes on while the runtime starts.
            state->boot = [weak = shell::WeakApp(app), executor = runtime.executor(),
                           blocking = runtime.blocking().get_executor(), queries = query_manager_state(app),
                           resolved = std::move(resolved), options, boot_tx = std::move(boot_tx),
                           set_up = set_up.subscribe()]() mutable {
              async::spawn(executor, plugins_ext_log(), "plugin runtime boot",
                           start_plugin_runtime(weak, executor, blocking, std::move(queries), std::move(resolved),
                                                options, std::move(boot_tx), std::move(set_up)));
              async::spawn(executor, plugins_ext_log(), "plugin runtime crash notice",
                           notify_plugin_runtime_crash(weak));
            };
            // Registered first: the crash notice looks the handle up.
            app.manage_shared(std::make_shared<PluginManagerHandle>(state));
            if (!options.on_first_use) state->start_boot();
            app.manage_shared(std::make_shared<Guarded<PluginUpdater>>());
            // The add-on's run-event hook: every focus gain may look for plugin updates.
            app.on_window_event([](const shell::Window& window, const shell::WindowEvent& event) {
              if (event.kind != shell::WindowEventKind::Focused || !event.focused) return;
              async::spawn(window.app().runtime().executor(), plugins_ext_log(), "plugin update check",
                           check_plugin_updates(window));
            });
            return {};
          },
          {}};
}

asio::awaitable<std::expected<PluginManager, plugins::Error>> plugin_manager(shell::App app) {
  auto waiting = app.state<PluginManagerHandle>().wait_ready();
  auto manager = co_await std::move(waiting);
  co_return manager;
}

bool on_exit_requested(shell::App& app) {
  auto handle = app.try_state<PluginManagerHandle>();
  if (!handle || !handle->take_exit()) return false;
  plugins_ext_log().info("Exiting plugin runtime due to app exit");
  if (!handle->boot_started()) return true;  // never asked for: nothing runs
  block_on(app, [handle]() -> asio::awaitable<void> {
    auto waiting = async::until(handle->wait_ready(), async::deadline_after(handle->exit_wait()));
    auto manager = co_await std::move(waiting);
    // Not booted in time, or failed: nothing to stop.
    if (!manager || !*manager) co_return;
    co_await (*manager)->terminate();
  });
  return true;
}

void shutdown_plugins_before_update(shell::App& app) {
  updates_log().info("Shutting down plugin manager before update");
  auto& handle = app.state<PluginManagerHandle>();
  if (!handle.boot_started()) return;
  block_on(app, [&handle]() -> asio::awaitable<void> {
    auto manager = co_await handle.wait_ready();
    if (manager) co_await manager->terminate();
  });
}

}  // namespace quib::app_client::plugins_ext
