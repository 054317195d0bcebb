// The plugin manager: start-up, subscriptions and the fan-out of runtime events, the requests
// that wait for replies, the plugin list, and shutdown. The calls into plugins built on the
// requests live in calls.cpp.
#include "quib/plugins/manager.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quib/plugins/async.hpp"
#include "blocking.hpp"
#include "manager_inner.hpp"
#include "nodejs.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/init.hpp"
#include "quib/models/transactions.hpp"
#include "quib/plugins/log.hpp"
#include "runtime_link.hpp"
#include "server_ws.hpp"

namespace quib::plugins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A subscription's queue: the fan-out offers each event without waiting, and drops it for a
// subscriber that has this many waiting.
constexpr std::size_t kSubscriberRoom = kEventQueueRoom;
// How long the fan-out waits for room in a general subscription (the application's listener)
// before it drops the event there.
constexpr auto kGeneralSubscriberWait = std::chrono::seconds(10);
// Events dropped for full subscribers are logged as one count at most this often.
constexpr auto kDropReportInterval = std::chrono::seconds(5);

// "5s", "300s", "250ms": whole seconds when the time-out is one.
std::string duration_text(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  if (timeout % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(timeout).count());
  if (timeout % milliseconds(1) == nanoseconds(0)) {
    return fmt::format("{}ms", duration_cast<milliseconds>(timeout).count());
  }
  return fmt::format("{}ns", timeout.count());
}

// "1.234s" or "12.5ms".
std::string elapsed_text(Clock::duration elapsed) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (ms >= 1000) return fmt::format("{:.3f}s", ms / 1000);
  return fmt::format("{:.1f}ms", ms);
}

// Whether `dir` is `base` or lies below it, component by component (so "/a/bc" is not under
// "/a/b"). A trailing separator adds no component.
bool lies_under(const fs::path& dir, const fs::path& base) {
  auto components = [](const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  const auto inner = components(dir);
  const auto outer = components(base);
  if (outer.empty() || inner.size() < outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

// ---- subscriptions ----

struct Subscription::Impl {
  std::string id;
  EventReceiver receiver;
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;
const std::string& Subscription::id() const { return impl_->id; }
asio::awaitable<std::optional<std::shared_ptr<const InternalEvent>>> Subscription::next() {
  auto receiving = impl_->receiver.receive();
  auto event = co_await std::move(receiving);
  co_return event;
}

Subscription PluginManager::subscribe(std::string_view label) const {
  auto [sender, receiver] = async::make_queue<std::shared_ptr<const InternalEvent>>(kSubscriberRoom);
  std::string id = fmt::format("{}_{}", label, models::generate_model_id());
  {
    std::lock_guard lock(inner_->subscribers->mutex);
    inner_->subscribers->map.insert_or_assign(id, std::move(sender));
  }
  return Subscription(std::make_unique<Subscription::Impl>(Subscription::Impl{std::move(id), std::move(receiver)}));
}

namespace {

// The event itself when nobody else holds it any more (the subscribers that saw it have let it
// go), else a copy: an importer's reply is then moved, not copied, into the call's result. The
// fence pairs with the release of the other holders' references, as a sole owner's must.
InternalEvent take_event(std::shared_ptr<const InternalEvent> shared) {
  if (shared.use_count() != 1) return *shared;
  std::atomic_thread_fence(std::memory_order_acquire);
  // Made as a mutable InternalEvent by the runtime's reader; shared as const only.
  return std::move(const_cast<InternalEvent&>(*shared));
}

// The payload's text in a string about its own size: an import's file in base64 is nearly all of
// it, and a string grown by doubling would hold up to twice that until its frames are written.
std::string payload_text(const InternalEventPayload& payload) {
  std::string text;
  if (const auto* import = std::get_if<payload::ImportRequest>(&payload)) {
    const auto* file = import->value.source ? std::get_if<ImportFileSourceFile>(&*import->value.source) : nullptr;
    text.reserve(import->value.content.size() + (file ? file->name.size() + file->base64.size() : 0) + 256);
  }
  codec::append_json_text(text, payload);
  return text;
}

struct Request {
  InternalEvent event;
  PluginHandle plugin;
};

// A waiting call's subscription: the replies to `requests` alone, made on runtime connection
// `connection`; `lost` is set if that connection ends first. Each request gets its id here, one
// no call in flight holds, so a reply goes to one call only.
Subscription subscribe_to_replies(Subscribers& subscribers, std::string_view label, std::vector<Request>& requests,
                                  std::uint64_t connection, std::shared_ptr<std::atomic<bool>> lost) {
  auto [sender, receiver] = async::make_queue<std::shared_ptr<const InternalEvent>>(kSubscriberRoom);
  std::string id = fmt::format("{}_{}", label, models::generate_model_id());
  Subscribers::Waiting waiting{std::move(sender), {}, std::move(lost), connection};
  {
    std::lock_guard lock(subscribers.mutex);
    for (auto& request : requests) {
      do {
        request.event.id = subscribers.new_request_id();
      } while (!subscribers.by_request.try_emplace(request.event.id, id).second);
      waiting.request_ids.push_back(request.event.id);
    }
    subscribers.waiting.insert_or_assign(id, std::move(waiting));
  }
  return Subscription(std::make_unique<Subscription::Impl>(Subscription::Impl{std::move(id), std::move(receiver)}));
}

// Runtime connection `number` ended: every call made on it (or before it) that still waits for
// replies ends now, marked lost, rather than at its time-out (up to 300 s); calls made on a later
// connection keep waiting. Its replies read before the end were handed on first.
void end_waiting_calls(Subscribers& subscribers, std::uint64_t number) {
  std::vector<EventSender> ended;  // let go of outside the lock: a sender's end wakes its receiver
  {
    std::lock_guard lock(subscribers.mutex);
    for (auto call = subscribers.waiting.begin(); call != subscribers.waiting.end();) {
      if (call->second.connection > number) {
        ++call;
        continue;
      }
      call->second.lost->store(true);
      for (const auto& request_id : call->second.request_ids) subscribers.by_request.erase(request_id);
      ended.push_back(std::move(call->second.sender));
      call = subscribers.waiting.erase(call);
    }
  }
}

}  // namespace

void PluginManager::unsubscribe(std::string_view id) const {
  // Let go of outside the lock: a sender's end wakes its receiver.
  EventSender dropped;
  Subscribers& subscribers = *inner_->subscribers;
  std::lock_guard lock(subscribers.mutex);
  if (auto found = subscribers.map.find(id); found != subscribers.map.end()) {
    dropped = std::move(found->second);
    subscribers.map.erase(found);
    return;
  }
  auto call = subscribers.waiting.find(id);
  if (call == subscribers.waiting.end()) return;
  for (const auto& request_id : call->second.request_ids) subscribers.by_request.erase(request_id);
  dropped = std::move(call->second.sender);
  subscribers.waiting.erase(call);
}

std::size_t PluginManager::subscriber_count() const {
  std::lock_guard lock(inner_->subscribers->mutex);
  return inner_->subscribers->map.size() + inner_->subscribers->waiting.size();
}

namespace {

// The events dropped for full subscribers since the last report, by subscription.
struct DroppedEvents {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};

void log_dropped_events(DroppedEvents& dropped) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  {
    std::lock_guard lock(dropped.mutex);
    counts.swap(dropped.counts);
  }
  if (counts.empty()) return;
  constexpr std::size_t kNamed = 5;  // subscribers named in the line; the rest are counted
  std::uint64_t total = 0;
  std::vector<std::string> each;
  for (const auto& [id, count] : counts) {
    total += count;
    if (each.size() < kNamed) each.push_back(fmt::format("{} {}", id, count));
  }
  if (counts.size() > kNamed) each.push_back(fmt::format("{} more", counts.size() - kNamed));
  manager_log().error("Dropped {} events for full subscribers: {}", total, fmt::join(each, ", "));
}

// Logs the drops the fan-out counts: the first after a quiet spell at once, then at most one
// line per interval with the count, so a burst costs a few lines rather than one per event.
// Ends with a last line once the fan-out (the tally's sender) is gone.
asio::awaitable<void> report_dropped_events(std::shared_ptr<DroppedEvents> dropped,
                                            async::WatchReceiver<std::uint64_t> tally) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    const bool more = co_await tally.changed();
    log_dropped_events(*dropped);
    if (!more) co_return;
    pause.expires_after(kDropReportInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Offers each runtime event to every general subscriber, and a reply also to the calls waiting
// for it. A waiting call's queue is never waited on: a full one loses the event. A full general
// subscription is waited for (up to kGeneralSubscriberWait): it is the application's listener,
// and a request it lost would leave its plugin waiting for ever, so a burst of requests slows the
// runtime's connection down instead. Drops are counted and reported; a gone subscriber loses the
// event silently. The end of a connection (an empty event) ends the calls still waiting. Ends
// with the runtime-event queue.
asio::awaitable<void> forward_events_to_subscribers(IncomingReceiver events, std::shared_ptr<Subscribers> subscribers,
                                                    std::shared_ptr<DroppedEvents> dropped,
                                                    async::WatchSender<std::uint64_t> tally) {
  std::uint64_t drops = 0;
  std::vector<std::string> full;
  std::vector<std::pair<std::string, EventSender>> blocked;
  while (true) {
    auto received = co_await events.receive();
    if (!received) co_return;
    if (!received->event) {
      end_waiting_calls(*subscribers, received->ended_connection);
      continue;
    }
    // One event for every subscriber: an importer's reply holds every record it read.
    std::shared_ptr<const InternalEvent> event = std::move(received->event);
    {
      std::lock_guard lock(subscribers->mutex);
      for (const auto& [id, sender] : subscribers->map) {
        if (sender.try_send(event) == async::Offer::Full) blocked.emplace_back(id, sender);
      }
      const auto asked = event->reply_id ? subscribers->by_request.find(*event->reply_id) : subscribers->by_request.end();
      const auto call = asked != subscribers->by_request.end() ? subscribers->waiting.find(asked->second)
                                                               : subscribers->waiting.end();
      if (call != subscribers->waiting.end() && call->second.sender.try_send(event) == async::Offer::Full) {
        full.push_back(call->first);
      }
    }
    // The call a reply is for can take it over once nobody else holds it.
    if (blocked.empty()) event.reset();
    for (auto& [id, sender] : blocked) {
      auto waiting = async::until(sender.send(event), async::deadline_after(kGeneralSubscriberWait));
      if (!co_await std::move(waiting)) full.push_back(std::move(id));
    }
    blocked.clear();
    if (full.empty()) continue;
    {
      std::lock_guard lock(dropped->mutex);
      for (const auto& id : full) ++dropped->counts[id];
    }
    drops += full.size();
    full.clear();
    tally.send(drops);
  }
}

}  // namespace

asio::awaitable<void> watch_runtime_disconnect(async::Receiver<bool> notices) {
  while (true) {
    auto notice = co_await notices.receive();
    if (!notice) co_return;
    manager_log().info("Plugin runtime client disconnected");
  }
}

namespace {

// A runtime that ends by itself is started again, at most this often within the window.
constexpr std::size_t kMaxRuntimeRestarts = 3;
constexpr auto kRestartWindow = std::chrono::seconds(60);
// A runtime started again that has not connected by then is killed (and counts as an end).
constexpr auto kRestartConnectTime = std::chrono::seconds(20);
// How long a dead runtime's connection may take to be let go before the next one starts anyway.
constexpr auto kReleaseTime = std::chrono::seconds(5);

enum class Arrival : std::uint8_t { Connected, Ended, NoSignal };

// Until the connection after the `seen`-th, or the end of the runtime whose notice `ended` is
// (true when it was killed; its sender gone when it ended by itself).
// Until connection `number` has been let go.
asio::awaitable<bool> wait_for_release(async::WatchReceiver<std::uint64_t> released, std::uint64_t number) {
  while (released.borrow() < number) {
    const bool changed = co_await released.changed();
    if (!changed) co_return false;
  }
  co_return true;
}

asio::awaitable<Arrival> wait_for_connection(async::WatchReceiver<std::uint64_t> connected, std::uint64_t seen,
                                             async::WatchReceiver<bool> ended) {
  using namespace asio::experimental::awaitable_operators;
  auto on_connect = [&connected, seen]() -> asio::awaitable<bool> {
    while (connected.borrow() <= seen) {
      const bool changed = co_await connected.changed();
      if (!changed) co_return false;
    }
    co_return true;
  };
  auto on_end = [&ended]() -> asio::awaitable<void> {
    while (!ended.borrow()) {
      const bool changed = co_await ended.changed();
      if (!changed) co_return;
    }
  };
  auto race = [](asio::awaitable<bool> connect, asio::awaitable<void> end)
      -> asio::awaitable<std::variant<bool, std::monostate>> {
    auto either = std::move(connect) || std::move(end);
    auto first = co_await std::move(either);
    co_return first;
  };
  auto racing = async::on_strand(race(on_connect(), on_end()));
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return Arrival::Ended;
  co_return std::get<0>(first) ? Arrival::Connected : Arrival::NoSignal;
}

// Until the first runtime connects, or ends first: whether it connected.
asio::awaitable<bool> wait_for_runtime_client(async::WatchReceiver<std::uint64_t> connected,
                                              async::WatchReceiver<bool> ended) {
  auto waiting = wait_for_connection(std::move(connected), 0, std::move(ended));
  switch (co_await std::move(waiting)) {
    case Arrival::Connected:
      manager_log().info("Plugin runtime client connected!");
      co_return true;
    case Arrival::Ended:
      manager_log().warn("Plugin runtime exited before connecting; continuing without plugins");
      co_return false;
    case Arrival::NoSignal:
      manager_log().warn("Failed to receive from client connection rx {}", "RecvError(())");
      co_return false;
  }
  co_return false;
}

// Whether a plugin directory is watched for changes: one outside the bundled and installed
// directories is a plugin being written.
bool watched(const ManagerConfig& config, const std::string& dir) {
  return !lies_under(dir, config.vendored_plugin_dir) && !lies_under(dir, config.installed_plugin_dir);
}

void add_init_error(PluginManager::Inner& inner, std::string dir, std::string text) {
  std::lock_guard lock(inner.init_errors_mutex);
  inner.init_errors.emplace_back(std::move(dir), std::move(text));
}

// Starts one runtime process, with a token of its own, and the tasks that own it: its output
// forwarders and its supervisor. The notice of its end (true when killed; its sender gone
// when it ended by itself, after `exit_tx` got the exit's text). None when the kill flag is
// set: nothing is started after a terminate().
std::expected<std::optional<async::WatchReceiver<bool>>, Error> launch_runtime(
    PluginManager::Inner& inner, const async::WatchSender<std::optional<std::string>>& exit_tx) {
  async::WatchSender<bool> killed_tx(false);
  auto ended = killed_tx.subscribe();
  std::optional<async::WatchReceiver<bool>> kill_rx;
  std::string token;
  {
    std::lock_guard lock(inner.runtime_mutex);
    kill_rx = inner.kill_tx.subscribe();
    if (kill_rx->borrow()) return std::nullopt;
    // From here a terminate() waits for this runtime: for its end, or for its start to fail
    // (killed_tx then goes, which ends the wait).
    inner.killed_rx = ended;
    token = inner.server->issue_token();
  }
  // The runtime: one argument, the script; where it connects in its environment. Spawned with no
  // lock held; a kill asked meanwhile is seen below.
  const std::string script = inner.config.runtime_script.string();
  nodejs_log().info("Starting plugin runtime node={} main={}", inner.config.node_program.string(), script);
  auto child = nodejs::ChildProcess::spawn(
      inner.config.node_program.string(), {script},
      {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(inner.port)}, {std::string(kRuntimeTokenVariable), token}});
  if (!child) return std::unexpected(Error::io(child.error()));
  nodejs_log().info("Spawned plugin runtime");
  bool killed = false;
  {
    std::lock_guard lock(inner.runtime_mutex);
    killed = kill_rx->borrow();
    if (!killed) {
      inner.runtime_pid = (*child)->pid();
      inner.child = *child;
    }
  }
  if (killed) {
    // Killed while it started (kill_now() found no child to kill): it goes now.
    (*child)->kill_and_reap();
    return std::nullopt;
  }
  const auto& executor = inner.executor;
  async::spawn(executor, nodejs_log(), "plugin runtime stdout",
               nodejs::forward_runtime_output((*child)->take_stdout(), false));
  async::spawn(executor, nodejs_log(), "plugin runtime stderr",
               nodejs::forward_runtime_output((*child)->take_stderr(), true));
  async::spawn(executor, nodejs_log(), "plugin runtime supervisor",
               nodejs::supervise_plugin_runtime(*child, std::move(*kill_rx), exit_tx, std::move(killed_tx),
                                                inner.config.kill_signal));
  return ended;
}

// Gives every listed handle the connection of the runtime started again and boots the enabled
// ones in it, one after another as adds do (the slot is held throughout); a handle made on
// this connection already (an add that came first) is left alone.
asio::awaitable<void> boot_listed_plugins(std::shared_ptr<PluginManager::Inner> inner) {
  const PluginManager manager = PluginManager::Inner::handle(inner);
  auto& server = *inner->server;
  auto slot = co_await server.to_runtime_lock.lock();
  if (!server.to_runtime_tx) co_return;
  const FrameSender sender = *server.to_runtime_tx;
  const std::uint64_t connection = server.to_runtime_connection;
  std::size_t booted = 0;
  for (const auto& handle : manager.plugins()) {
    {
      EventSenderCell& cell = *handle.sender_cell();
      auto guard = co_await cell.lock.lock();
      if (cell.connection == connection) continue;
      cell.sender = sender;
      cell.connection = connection;
    }
    if (!handle.enabled()) continue;
    auto booting = manager.send_to_plugin_and_wait(
        PluginContext::new_default(), handle,
        make_payload(payload::BootRequest{{handle.dir(), watched(inner->config, handle.dir())}}), kBootTimeout);
    auto reply = co_await std::move(booting);
    if (reply && std::holds_alternative<payload::BootResponse>(reply->payload)) {
      ++booted;
    } else {
      manager_log().warn("Failed to boot plugin {} in the plugin runtime started again: {}", handle.dir(),
                         reply ? debug_form(reply->payload) : reply.error().debug());
    }
  }
  manager_log().info("Booted {} plugins in the plugin runtime started again", booted);
}

// Keeps the runtime running once it has connected: when it ends by itself (killed from outside,
// out of memory, a crash of Node.js) it is started again and the listed plugins are booted in
// it; the connection's end has already ended the calls that waited for it. A runtime that keeps
// ending, more than kMaxRuntimeRestarts times within kRestartWindow, is given up with one line
// and an initialisation error. Ends when the runtime is killed on purpose, when the manager is
// gone, or when it gives up. Holds the manager only while it starts a runtime.
asio::awaitable<void> keep_runtime_running(std::weak_ptr<PluginManager::Inner> weak, async::WatchReceiver<bool> ended,
                                           async::WatchSender<std::optional<std::string>> exit_tx,
                                           async::WatchReceiver<std::uint64_t> connected,
                                           async::WatchReceiver<std::uint64_t> released) {
  std::deque<Clock::time_point> ends;
  while (true) {
    while (!ended.borrow()) {
      const bool changed = co_await ended.changed();
      if (!changed) break;
    }
    if (ended.borrow()) co_return;  // killed on purpose
    // The process can be seen gone before its connection is: the connection is let go first,
    // or its end would take the token and the claim of the runtime started after it.
    if (released.borrow() < connected.borrow()) {
      auto letting_go = async::until(wait_for_release(released, connected.borrow()),
                                     async::deadline_after(kReleaseTime));
      (void)co_await std::move(letting_go);
    }
    auto inner = weak.lock();
    if (!inner || inner->kill_tx.subscribe().borrow()) co_return;
    const auto now = Clock::now();
    ends.push_back(now);
    while (now - ends.front() > kRestartWindow) ends.pop_front();
    if (ends.size() > kMaxRuntimeRestarts) {
      std::string text = fmt::format(
          "The plugin runtime exited {} times within {} and is not started again: plugins stay off until Quib "
          "restarts (last exit: {})",
          ends.size(), duration_text(kRestartWindow), inner->runtime_exit_rx.borrow().value_or("unknown"));
      manager_log().error("{}", text);
      add_init_error(*inner, inner->config.runtime_script.string(), std::move(text));
      co_return;
    }
    manager_log().warn("Starting the plugin runtime again ({} of {} within {})", ends.size(), kMaxRuntimeRestarts,
                       duration_text(kRestartWindow));
    const std::uint64_t seen = connected.borrow();
    auto launched = launch_runtime(*inner, exit_tx);
    if (!launched) {
      std::string text = "Failed to start the plugin runtime again: " + launched.error().message();
      manager_log().error("{}", text);
      add_init_error(*inner, inner->config.runtime_script.string(), std::move(text));
      co_return;
    }
    if (!*launched) co_return;  // terminate() came first
    ended = std::move(**launched);
    auto connecting = async::until(wait_for_connection(connected, seen, ended), async::deadline_after(kRestartConnectTime));
    auto arrival = co_await std::move(connecting);
    if (!arrival) {
      manager_log().warn("The plugin runtime started again did not connect within {}; killing it",
                         duration_text(kRestartConnectTime));
      std::shared_ptr<nodejs::ChildProcess> child;
      {
        std::lock_guard lock(inner->runtime_mutex);
        child = inner->child;
      }
      if (child) (void)child->signal(SIGKILL);
      continue;
    }
    if (*arrival != Arrival::Connected) continue;
    manager_log().info("Plugin runtime client connected!");
    auto rebooting = boot_listed_plugins(std::move(inner));
    co_await std::move(rebooting);
  }
}

}  // namespace

// ---- start-up ----

PluginManager::Inner::~Inner() {
  if (server) server->stop();
}

asio::awaitable<std::expected<PluginManager, Error>> PluginManager::start(
    asio::any_io_executor executor, ManagerConfig config, models::QueryManager& queries,
    PluginContext context) {
  auto [events_tx, events_rx] = async::make_queue<Incoming>(kEventQueueRoom);
  async::WatchSender<bool> kill_tx(false);
  auto [disconnect_tx, disconnect_rx] = async::make_queue<bool>(128);
  async::WatchSender<std::uint64_t> connected_tx(0);
  async::WatchSender<std::optional<std::string>> exit_tx(std::nullopt);

  auto inner = std::make_shared<Inner>();
  inner->config = std::move(config);
  inner->executor = executor;
  inner->subscribers = std::make_shared<Subscribers>();
  inner->subscribers->new_request_id = inner->config.request_id ? inner->config.request_id
                                                                : [] { return models::generate_model_id(); };
  inner->kill_tx = kill_tx;
  inner->runtime_exit_rx = exit_tx.subscribe();
  auto connected_rx = connected_tx.subscribe();
  inner->server = std::make_shared<RuntimeServer>(executor, std::move(events_tx), std::move(disconnect_tx),
                                                  std::move(connected_tx));
  PluginManager manager(inner);
  kill_tx.reset();

  auto dropped = std::make_shared<DroppedEvents>();
  async::WatchSender<std::uint64_t> tally(0);
  async::spawn(executor, manager_log(), "plugin dropped-event report", report_dropped_events(dropped, tally.subscribe()));
  async::spawn(executor, manager_log(), "plugin event fan-out",
               forward_events_to_subscribers(std::move(events_rx), inner->subscribers, dropped, std::move(tally)));
  async::spawn(executor, manager_log(), "plugin runtime disconnect watch",
               watch_runtime_disconnect(std::move(disconnect_rx)));

  auto port = inner->server->bind();
  if (!port) co_return std::unexpected(Error::plugin(port.error()));
  inner->port = *port;
  manager_log().info("Starting plugin server on 127.0.0.1:{}", *port);
  inner->server->start();

  auto launched = launch_runtime(*inner, exit_tx);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  if (!*launched) co_return manager;  // killed while it started
  async::WatchReceiver<bool> ended = std::move(**launched);

  manager_log().info("Waiting for plugins to initialize");
  auto connecting = wait_for_runtime_client(connected_rx, ended);
  if (!co_await std::move(connecting)) {
    manager_log().warn("Skipping plugin initialization because the runtime is not running");
    co_return manager;
  }
  async::spawn(executor, manager_log(), "plugin runtime keeper",
               keep_runtime_running(inner, std::move(ended), std::move(exit_tx), std::move(connected_rx),
                                    inner->server->released()));
  if (inner->config.on_connected) inner->config.on_connected(manager);

  auto listing = manager.list_bundled_plugin_dirs();
  auto bundled = co_await std::move(listing);
  if (!bundled) co_return std::unexpected(std::move(bundled.error()));
  auto registering = on_blocking(inner->config.blocking, [&] {
    return models::register_bundled_plugins(queries, *bundled);
  });
  auto records = co_await std::move(registering);
  if (!records) co_return std::unexpected(Error::db(records.error()));

  auto initializing = manager.initialize_all_plugins(context, std::move(*records));
  auto errors = co_await std::move(initializing);
  for (const auto& [dir, text] : errors) {
    manager_log().warn("Plugin failed to initialize: {}: {}", dir, text);
  }
  for (auto& [dir, text] : errors) add_init_error(*inner, std::move(dir), std::move(text));
  co_return manager;
}

// ---- requests ----

namespace {

// Removes the call's subscription however the call ends, a dropped (cancelled) call included.
class SubscriptionGuard {
 public:
  SubscriptionGuard(const PluginManager& manager, std::string id) : manager_(manager), id_(std::move(id)) {}
  ~SubscriptionGuard() { manager_.unsubscribe(id_); }
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;

 private:
  const PluginManager& manager_;
  std::string id_;
};

// The replies to `sent`, in arrival order, until each is answered (a second answer to one
// request counts too) or the deadline.
asio::awaitable<std::vector<InternalEvent>> collect_replies(std::vector<InternalEvent> sent,
                                                            std::string type,
                                                            std::chrono::nanoseconds timeout,
                                                            Subscription& subscription) {
  std::vector<InternalEvent> replies;
  const auto deadline = async::deadline_after(timeout);
  while (replies.size() < sent.size()) {
    auto waiting = async::until(subscription.next(), deadline);
    auto next = co_await std::move(waiting);
    if (!next) {
      std::vector<std::string> silent;
      for (const auto& event : sent) {
        const bool answered = std::any_of(replies.begin(), replies.end(), [&](const InternalEvent& r) {
          return r.reply_id == event.id;
        });
        if (!answered) silent.push_back(event.plugin_name);
      }
      manager_log().warn(
          "Timeout ({}) waiting for {} responses. Got {}/{} responses. Non-responding plugins: [{}]",
          duration_text(timeout), type, replies.size(), sent.size(), fmt::join(silent, ", "));
      break;
    }
    if (!*next) break;  // the subscription ended
    if (!(**next)->reply_id) continue;
    const std::string& reply_id = *(**next)->reply_id;
    const auto asked = std::find_if(sent.begin(), sent.end(), [&](const InternalEvent& e) { return e.id == reply_id; });
    if (asked == sent.end()) continue;
    InternalEvent event = take_event(std::move(**next));
    // A reply speaks for the plugin that was asked, whatever names it carries: the runtime's
    // frames are not taken on trust to choose where values go next.
    event.plugin_ref_id = asked->plugin_ref_id;
    event.plugin_name = asked->plugin_name;
    replies.push_back(std::move(event));
  }
  co_return replies;
}

}  // namespace

asio::awaitable<std::expected<std::vector<InternalEvent>, Error>> PluginManager::send_to_plugins_and_wait(
    PluginContext context, InternalEventPayload payload, std::vector<PluginHandle> plugins,
    std::chrono::nanoseconds timeout) const {
  const std::string type(type_name(payload));
  // The payload is written once, and each plugin's frame shares the text: an import of a large
  // file asked of every plugin holds one copy, not one a plugin. Envelopes carry no payload.
  const InternalEventPayload no_payload = make_payload(payload::EmptyResponse{});
  std::vector<Request> requests;
  for (auto& plugin : plugins) {
    if (!plugin.enabled()) continue;
    InternalEvent envelope = plugin.build_event(context, no_payload);
    requests.push_back({std::move(envelope), std::move(plugin)});
  }
  // Nothing to ask: nothing to wait for.
  if (requests.empty()) co_return std::vector<InternalEvent>{};
  auto lost = std::make_shared<std::atomic<bool>>(false);
  Subscription subscription = subscribe_to_replies(*inner_->subscribers, fmt::format("wait[{}.{}]", plugins.size(), type),
                                                   requests, inner_->server->connection_count(), lost);
  SubscriptionGuard guard(*this, subscription.id());
  // From here on the text stands for the payload, which is let go: an import's file is held
  // once, not also as the record, until the call ends.
  const auto payload_json = std::make_shared<const std::string>(payload_text(payload));
  payload = InternalEventPayload{};
  // The event of `request` as it was sent, for the error of a send that failed: its payload read
  // back from the text, which was written from it.
  auto whole = [&payload_json](const Request& request) {
    auto event = std::make_shared<InternalEvent>(request.event);
    if (auto read = deserialize_internal_event_payload_from_json(*payload_json)) event->payload = std::move(*read);
    return std::shared_ptr<const InternalEvent>(std::move(event));
  };

  std::vector<InternalEvent> sent;
  sent.reserve(requests.size());
  for (const auto& request : requests) sent.push_back(request.event);

  // The collector runs beside the sends, so replies to the first requests are taken while later
  // ones are still queued. A failed send ends the subscription, which ends the collector.
  std::optional<Error> failed;
  auto send_all = [&]() -> asio::awaitable<void> {
    for (const auto& request : requests) {
      RuntimeFrame frame = runtime_frame(request.event, payload_json);
      if (frame.size() > kMaxRuntimeMessage) {
        failed = Error::plugin(oversized_message_text(frame.size()));
        unsubscribe(subscription.id());
        co_return;
      }
      auto sending = request.plugin.queue(std::move(frame));
      if (!co_await std::move(sending)) {
        failed = Error::grpc_send(whole(request));
        unsubscribe(subscription.id());
        co_return;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  std::vector<InternalEvent> replies;
  try {
    auto both = [](asio::awaitable<std::vector<InternalEvent>> collect,
                   asio::awaitable<void> send) -> asio::awaitable<std::vector<InternalEvent>> {
      auto together = std::move(collect) && std::move(send);
      auto gathered = co_await std::move(together);
      co_return gathered;
    };
    auto running = async::on_strand(both(collect_replies(std::move(sent), type, timeout, subscription), send_all()));
    replies = co_await std::move(running);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;  // the caller is cancelled
    manager_log().error("Collecting {} replies failed: {}", type, error.what());
    co_return std::unexpected(Error::plugin("Thread didn't succeed"));
  } catch (const std::exception& error) {
    manager_log().error("Collecting {} replies failed: {}", type, error.what());
    co_return std::unexpected(Error::plugin("Thread didn't succeed"));
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  if (lost->load()) {
    // The runtime's connection ended before every plugin answered: the first unanswered request
    // is the one the channel lost.
    for (const auto& request : requests) {
      const bool answered = std::any_of(replies.begin(), replies.end(), [&](const InternalEvent& reply) {
        return reply.reply_id == request.event.id;
      });
      if (!answered) co_return std::unexpected(Error::grpc_send(whole(request)));
    }
  }
  co_return replies;
}

asio::awaitable<std::expected<InternalEvent, Error>> PluginManager::send_to_plugin_and_wait(
    PluginContext context, PluginHandle plugin, InternalEventPayload payload,
    std::chrono::nanoseconds timeout) const {
  if (!plugin.enabled()) {
    co_return std::unexpected(Error::plugin(fmt::format("Plugin {} is disabled", plugin.metadata().name)));
  }
  std::vector<PluginHandle> one{plugin};
  auto asking = send_to_plugins_and_wait(context, payload, std::move(one), timeout);
  auto replies = co_await std::move(asking);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  if (replies->empty()) {
    co_return std::unexpected(
        Error::plugin(fmt::format("No plugin events returned for: {}", plugin.metadata().name)));
  }
  co_return std::move(replies->front());
}

asio::awaitable<std::expected<std::vector<InternalEvent>, Error>> PluginManager::send_and_wait(
    PluginContext context, InternalEventPayload payload,
    std::chrono::nanoseconds timeout) const {
  auto asking = send_to_plugins_and_wait(std::move(context), std::move(payload), plugins(), timeout);
  auto replies = co_await std::move(asking);
  co_return replies;
}

// ---- the plugin list ----

std::vector<PluginHandle> PluginManager::plugins() const {
  std::lock_guard lock(inner_->plugins_mutex);
  return inner_->plugins;
}

std::optional<PluginHandle> PluginManager::get_plugin_by_ref_id(std::string_view ref_id) const {
  std::lock_guard lock(inner_->plugins_mutex);
  for (const auto* list : {&inner_->plugins, &inner_->booting}) {
    for (const auto& plugin : *list) {
      if (plugin.ref_id() == ref_id) return plugin;
    }
  }
  return std::nullopt;
}

std::optional<PluginHandle> PluginManager::get_plugin_by_name(std::string_view name) const {
  std::lock_guard lock(inner_->plugins_mutex);
  for (const auto& plugin : inner_->plugins) {
    if (plugin.metadata().name == name) return plugin;
  }
  return std::nullopt;
}

std::optional<PluginHandle> PluginManager::get_plugin_by_dir(std::string_view dir) const {
  std::lock_guard lock(inner_->plugins_mutex);
  for (const auto& plugin : inner_->plugins) {
    if (plugin.dir() == dir) return plugin;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, Error>> PluginManager::add_plugin_by_dir(
    PluginContext context, models::Plugin record) const {
  manager_log().info("Adding plugin by dir {}", record.directory);
  auto& server = *inner_->server;
  // Held until the handle is listed: adds run one after another, and never beside a starting
  // connection.
  auto slot = co_await server.to_runtime_lock.lock();
  if (!server.to_runtime_tx) co_return std::unexpected(Error::client_not_initialized());
  auto creating = on_blocking(inner_->config.blocking, [&] {
    return PluginHandle::create(record.directory, record.enabled,
                                make_sender_cell(*server.to_runtime_tx, server.to_runtime_connection));
  });
  auto handle = co_await std::move(creating);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  bool booted = true;
  if (record.enabled) {
    // Found by its ref id while it boots: what its init asks of the core is answered.
    {
      std::lock_guard lock(inner_->plugins_mutex);
      inner_->booting.push_back(*handle);
    }
    struct Booted {
      Inner& inner;
      std::string ref_id;
      ~Booted() {
        std::lock_guard lock(inner.plugins_mutex);
        std::erase_if(inner.booting, [this](const PluginHandle& h) { return h.ref_id() == ref_id; });
      }
    } listed_while_booting{*inner_, handle->ref_id()};
    auto booting = send_to_plugin_and_wait(
        context, *handle, make_payload(payload::BootRequest{{record.directory, watched(inner_->config, record.directory)}}),
        kBootTimeout);
    auto reply = co_await std::move(booting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    booted = std::holds_alternative<payload::BootResponse>(reply->payload);
  }

  std::vector<PluginHandle> replaced;
  {
    std::lock_guard lock(inner_->plugins_mutex);
    auto& list = inner_->plugins;
    for (auto it = list.begin(); it != list.end();) {
      if (it->dir() == record.directory) {
        replaced.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.push_back(*handle);
  }
  slot.release();
  // The runtime still runs the replaced copy: stop it, so one directory never runs twice.
  for (const auto& old : replaced) {
    if (!old.enabled()) continue;
    auto stopping = send_to_plugin_and_wait(context, old, make_payload(payload::TerminateRequest{}),
                                            kTerminateTimeout);
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      manager_log().warn("Failed to stop the replaced plugin {}: {}", old.dir(), stopped.error().message());
    }
  }
  if (!booted) co_return std::unexpected(Error::unknown_event());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> PluginManager::remove_plugin_by_dir(
    PluginContext context, PluginHandle plugin) const {
  if (plugin.enabled()) {
    auto stopping = send_to_plugin_and_wait(context, plugin, make_payload(payload::TerminateRequest{}),
                                            kTerminateTimeout);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    // The runtime says why the plugin did not stop cleanly (its dispose() did not finish).
    if (const auto* refused = std::get_if<payload::ErrorResponse>(&stopped->payload)) {
      co_return std::unexpected(Error::plugin(refused->value.error));
    }
  }
  std::lock_guard lock(inner_->plugins_mutex);
  auto& list = inner_->plugins;
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const PluginHandle& h) { return h.ref_id() == plugin.ref_id(); });
  if (found != list.end()) list.erase(found);
  co_return std::expected<void, Error>{};
}

std::filesystem::path PluginManager::bundled_plugin_dir() const {
  if (!inner_->config.dev_mode) return inner_->config.vendored_plugin_dir;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return inner_->config.vendored_plugin_dir;
  auto dev = fs::weakly_canonical(cwd / ".." / ".." / "plugins", ec);
  return ec ? cwd / ".." / ".." / "plugins" : dev;
}

asio::awaitable<std::expected<std::vector<std::string>, Error>> PluginManager::list_bundled_plugin_dirs() const {
  const fs::path dir = bundled_plugin_dir();
  manager_log().info("Loading bundled plugins from {}", codec::to_debug(dir.string()));
  auto listing = on_blocking(
      inner_->config.blocking, [dir]() -> std::expected<std::vector<std::string>, Error> {
        std::error_code ec;
        fs::directory_iterator entries(dir, ec);
        if (ec) return std::unexpected(Error::io(ec));
        std::vector<std::string> found;
        for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
          if (ec) break;  // a failing read ends the listing quietly
          std::error_code kind_error;
          if (!entries->is_directory(kind_error) || kind_error) continue;
          std::string path = entries->path().string();
          if (is_excluded_plugin_dir(path)) continue;
          found.push_back(std::move(path));
        }
        return found;
      });
  auto listed = co_await std::move(listing);
  co_return listed;
}

asio::awaitable<std::vector<models::Plugin>> PluginManager::read_plugin_dirs(
    std::vector<models::Plugin> records) const {
  auto listing = list_bundled_plugin_dirs();
  auto bundled = co_await std::move(listing);
  if (!bundled) {
    manager_log().warn("Failed to read bundled plugin dirs for resolution: {}", bundled.error().debug());
    bundled = std::vector<std::string>{};
  }
  auto merging = on_blocking(inner_->config.blocking, [&] { return merge_plugin_dirs(std::move(records), *bundled); });
  auto merged = co_await std::move(merging);
  co_return merged;
}

std::vector<models::Plugin> merge_plugin_dirs(std::vector<models::Plugin> records,
                                              const std::vector<std::string>& bundled) {
  const std::set<std::string, std::less<>> bundled_set(bundled.begin(), bundled.end());
  auto rank = [](models::PluginSource source) {
    switch (source) {
      case models::PluginSource::Filesystem: return 3;
      case models::PluginSource::Registry: return 2;
      case models::PluginSource::Bundled: return 1;
    }
    return 0;
  };
  std::vector<std::string> order;  // keys in the order first met
  std::map<std::string, models::Plugin> by_key;
  for (auto& record : records) {
    if (record.source == models::PluginSource::Bundled && !bundled_set.contains(record.directory)) continue;
    auto metadata = read_package_json(record.directory);
    std::string key = metadata ? metadata->name : "__dir__" + record.directory;
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      order.push_back(key);
      by_key.emplace(std::move(key), std::move(record));
      continue;
    }
    const int stored = rank(found->second.source);
    const int offered = rank(record.source);
    if (offered > stored || (offered == stored && record.created_at > found->second.created_at)) {
      found->second = std::move(record);
    }
  }
  std::vector<models::Plugin> merged;
  merged.reserve(order.size());
  for (const auto& key : order) merged.push_back(std::move(by_key.at(key)));
  std::stable_sort(merged.begin(), merged.end(), [](const models::Plugin& a, const models::Plugin& b) {
    return a.created_at > b.created_at;
  });
  return merged;
}

asio::awaitable<InitErrors> PluginManager::initialize_all_plugins(PluginContext context,
                                                                  std::vector<models::Plugin> records) const {
  manager_log().info("Initializing all plugins");
  const auto started = Clock::now();
  InitErrors errors;
  auto reading = read_plugin_dirs(std::move(records));
  auto to_load = co_await std::move(reading);
  for (const auto& plugin : plugins()) {
    auto removing = remove_plugin_by_dir(context, plugin);
    auto removed = co_await std::move(removing);
    if (!removed) {
      manager_log().error("Failed to remove plugin {} {}", plugin.dir(), removed.error().debug());
      errors.emplace_back(plugin.dir(), removed.error().message());
    }
  }
  for (const auto& record : to_load) {
    auto adding = add_plugin_by_dir(context, record);
    auto added = co_await std::move(adding);
    if (!added) {
      manager_log().warn("Failed to add plugin {} {}", record.directory, added.error().debug());
      errors.emplace_back(record.directory, added.error().message());
    }
  }
  std::vector<std::string> dirs;
  for (const auto& plugin : plugins()) dirs.push_back(plugin.dir());
  manager_log().info("Initialized {} plugins in {}:\n  - {}", dirs.size(), elapsed_text(Clock::now() - started),
                     fmt::join(dirs, "\n  - "));
  co_return errors;
}

bool is_excluded_plugin_dir(std::string_view dir) { return plugin_name_of_dir(dir) == "exporter-curl"; }

const std::filesystem::path& PluginManager::installed_plugin_dir() const { return inner_->config.installed_plugin_dir; }
const asio::any_io_executor& PluginManager::blocking_executor() const { return inner_->config.blocking; }

asio::awaitable<std::shared_ptr<void>> PluginManager::lock_plugin_dir(std::string dir) const {
  std::shared_ptr<async::AsyncMutex> mutex;
  {
    std::lock_guard lock(inner_->dir_locks_mutex);
    auto& locks = inner_->dir_locks;
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks[dir];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<async::AsyncMutex>();
      slot = mutex;
    }
  }
  // The guard is released before the mutex it names can go.
  struct Held {
    std::shared_ptr<async::AsyncMutex> mutex;
    async::AsyncMutex::Guard guard;
  };
  auto locking = mutex->lock();
  auto guard = co_await std::move(locking);
  co_return std::make_shared<Held>(Held{std::move(mutex), std::move(guard)});
}

InitErrors PluginManager::take_init_errors() const {
  std::lock_guard lock(inner_->init_errors_mutex);
  return std::exchange(inner_->init_errors, {});
}

// ---- the runtime ----

asio::awaitable<void> PluginManager::terminate() const {
  std::optional<async::WatchReceiver<bool>> killed;
  {
    // Under the lock a restart launches by: no runtime starts after this one is taken.
    std::lock_guard lock(inner_->runtime_mutex);
    inner_->kill_tx.send(true);
    killed = std::exchange(inner_->killed_rx, std::nullopt);
  }
  if (!killed) co_return;
  auto gone = [&killed]() -> asio::awaitable<void> {
    while (!killed->borrow()) {
      const bool changed = co_await killed->changed();
      if (!changed) co_return;
    }
  };
  auto waiting = async::until(gone(), async::deadline_after(inner_->config.terminate_wait));
  const bool gone_in_time = co_await std::move(waiting);
  if (gone_in_time) {
    manager_log().info("Plugin runtime exited");
  } else {
    manager_log().warn("Timed out waiting for plugin runtime to exit");
  }
}

void PluginManager::kill_now() const {
  std::shared_ptr<nodejs::ChildProcess> child;
  {
    // On purpose: nothing starts it again.
    std::lock_guard lock(inner_->runtime_mutex);
    inner_->kill_tx.send(true);
    child = inner_->child;
  }
  if (child) child->kill_and_reap();
}

std::optional<std::string> PluginManager::runtime_exit_status() const { return inner_->runtime_exit_rx.borrow(); }

asio::awaitable<std::optional<std::string>> PluginManager::wait_for_unexpected_exit() const {
  // A copy of the start's subscription, which has seen no exit yet: an earlier exit counts.
  auto exit = inner_->runtime_exit_rx;
  while (!exit.borrow()) {
    if (!co_await exit.changed()) break;
  }
  co_return exit.borrow();
}
std::uint16_t PluginManager::port() const { return inner_->port; }
int PluginManager::runtime_pid() const {
  std::lock_guard lock(inner_->runtime_mutex);
  return inner_->runtime_pid;
}
std::string PluginManager::connection_token() const { return inner_->server->token(); }

}  // namespace quib::plugins
