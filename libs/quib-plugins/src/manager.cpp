// The plugin manager: start-up, subscriptions and the fan-out of runtime events, the requests
// that wait for replies, the plugin list, and shutdown. The calls into plugins built on the
// requests live in calls.cpp.
#include "quib/plugins/manager.hpp"

#include <algorithm>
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

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 8; ++i) token += fmt::format("{:08x}", device());
  return token;
}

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
asio::awaitable<std::optional<InternalEvent>> Subscription::next() {
  auto receiving = impl_->receiver.receive();
  auto event = co_await std::move(receiving);
  co_return event;
}

Subscription PluginManager::subscribe(std::string_view label) const {
  auto [sender, receiver] = async::make_queue<InternalEvent>(kSubscriberRoom);
  std::string id = fmt::format("{}_{}", label, models::generate_model_id());
  {
    std::lock_guard lock(inner_->subscribers->mutex);
    inner_->subscribers->map.insert_or_assign(id, std::move(sender));
  }
  return Subscription(std::make_unique<Subscription::Impl>(Subscription::Impl{std::move(id), std::move(receiver)}));
}

namespace {

// A waiting call's subscription: the replies to `sent` alone.
Subscription subscribe_to_replies(Subscribers& subscribers, std::string_view label,
                                  const std::vector<InternalEvent>& sent) {
  auto [sender, receiver] = async::make_queue<InternalEvent>(kSubscriberRoom);
  std::string id = fmt::format("{}_{}", label, models::generate_model_id());
  Subscribers::Waiting waiting{std::move(sender), {}};
  for (const auto& event : sent) waiting.request_ids.push_back(event.id);
  {
    std::lock_guard lock(subscribers.mutex);
    for (const auto& request_id : waiting.request_ids) subscribers.by_request.emplace(request_id, id);
    subscribers.waiting.insert_or_assign(id, std::move(waiting));
  }
  return Subscription(std::make_unique<Subscription::Impl>(Subscription::Impl{std::move(id), std::move(receiver)}));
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
  for (const auto& request_id : call->second.request_ids) {
    auto [first, last] = subscribers.by_request.equal_range(request_id);
    for (; first != last; ++first) {
      if (first->second == id) {
        subscribers.by_request.erase(first);
        break;
      }
    }
  }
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
// event silently. Ends with the runtime-event queue.
asio::awaitable<void> forward_events_to_subscribers(EventReceiver events, std::shared_ptr<Subscribers> subscribers,
                                                    std::shared_ptr<DroppedEvents> dropped,
                                                    async::WatchSender<std::uint64_t> tally) {
  std::uint64_t drops = 0;
  std::vector<std::string> full;
  std::vector<std::pair<std::string, EventSender>> blocked;
  while (true) {
    auto event = co_await events.receive();
    if (!event) co_return;
    {
      std::lock_guard lock(subscribers->mutex);
      for (const auto& [id, sender] : subscribers->map) {
        if (sender.try_send(*event) == async::Offer::Full) blocked.emplace_back(id, sender);
      }
      if (event->reply_id) {
        auto [first, last] = subscribers->by_request.equal_range(*event->reply_id);
        for (; first != last; ++first) {
          auto call = subscribers->waiting.find(first->second);
          if (call == subscribers->waiting.end()) continue;
          if (call->second.sender.try_send(*event) == async::Offer::Full) full.push_back(call->first);
        }
      }
    }
    for (auto& [id, sender] : blocked) {
      auto waiting = async::until(sender.send(*event), async::deadline_after(kGeneralSubscriberWait));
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

// Until the runtime connects, or ends first.
asio::awaitable<void> wait_for_runtime_client(async::WatchReceiver<bool> connected,
                                              async::WatchReceiver<std::optional<std::string>> exited) {
  using namespace asio::experimental::awaitable_operators;
  auto on_connect = [&connected]() -> asio::awaitable<bool> {
    while (!connected.borrow()) {
      const bool changed = co_await connected.changed();
      if (!changed) co_return false;
    }
    co_return true;
  };
  auto on_exit = [&exited]() -> asio::awaitable<void> {
    while (!exited.borrow()) {
      const bool changed = co_await exited.changed();
      if (!changed) co_return;
    }
  };
  auto race = [](asio::awaitable<bool> connect, asio::awaitable<void> exit)
      -> asio::awaitable<std::variant<bool, std::monostate>> {
    auto either = std::move(connect) || std::move(exit);
    auto first = co_await std::move(either);
    co_return first;
  };
  auto racing = async::on_strand(race(on_connect(), on_exit()));
  auto first = co_await std::move(racing);
  if (first.index() == 1) {
    manager_log().warn("Plugin runtime exited before connecting; continuing without plugins");
  } else if (std::get<0>(first)) {
    manager_log().info("Plugin runtime client connected!");
  } else {
    manager_log().warn("Failed to receive from client connection rx {}", "RecvError(())");
  }
}

// ---- start-up ----

PluginManager::Inner::~Inner() {
  if (server) server->stop();
}

asio::awaitable<std::expected<PluginManager, Error>> PluginManager::start(
    asio::any_io_executor executor, ManagerConfig config, models::QueryManager& queries,
    PluginContext context) {
  auto [events_tx, events_rx] = async::make_queue<InternalEvent>(kEventQueueRoom);
  async::WatchSender<bool> kill_tx(false);
  async::WatchSender<bool> killed_tx(false);
  auto [disconnect_tx, disconnect_rx] = async::make_queue<bool>(128);
  async::WatchSender<bool> connected_tx(false);
  async::WatchSender<std::optional<std::string>> exit_tx(std::nullopt);

  auto inner = std::make_shared<Inner>();
  inner->config = std::move(config);
  inner->executor = executor;
  inner->subscribers = std::make_shared<Subscribers>();
  inner->kill_tx = kill_tx;
  inner->killed_rx = killed_tx.subscribe();
  inner->runtime_exit_rx = exit_tx.subscribe();
  auto connected_rx = connected_tx.subscribe();
  auto exited_rx = exit_tx.subscribe();
  inner->server = std::make_shared<RuntimeServer>(executor, random_token(), std::move(events_tx),
                                                  std::move(disconnect_tx), std::move(connected_tx));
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

  // The runtime: one argument, the script; where it connects in its environment.
  const std::string script = inner->config.runtime_script.string();
  nodejs_log().info("Starting plugin runtime node={} main={}", inner->config.node_program.string(), script);
  auto child = nodejs::ChildProcess::spawn(
      inner->config.node_program.string(), {script},
      {{"HOST", "127.0.0.1"},
       {"PORT", std::to_string(*port)},
       {std::string(kRuntimeTokenVariable), inner->server->token()}});
  if (!child) co_return std::unexpected(Error::io(child.error()));
  nodejs_log().info("Spawned plugin runtime");
  inner->runtime_pid = (*child)->pid();
  inner->child = *child;
  async::spawn(executor, nodejs_log(), "plugin runtime stdout",
               nodejs::forward_runtime_output((*child)->take_stdout(), false));
  async::spawn(executor, nodejs_log(), "plugin runtime stderr",
               nodejs::forward_runtime_output((*child)->take_stderr(), true));
  async::spawn(executor, nodejs_log(), "plugin runtime supervisor",
               nodejs::supervise_plugin_runtime(*child, inner->kill_tx.subscribe(), std::move(exit_tx),
                                                std::move(killed_tx), inner->config.kill_signal));

  manager_log().info("Waiting for plugins to initialize");
  auto connecting = wait_for_runtime_client(std::move(connected_rx), std::move(exited_rx));
  co_await std::move(connecting);
  if (inner->runtime_exit_rx.borrow()) {
    manager_log().warn("Skipping plugin initialization because the runtime is not running");
    co_return manager;
  }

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
  if (!errors.empty()) {
    std::lock_guard lock(inner->init_errors_mutex);
    inner->init_errors = std::move(errors);
  }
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

struct Request {
  InternalEvent event;
  PluginHandle plugin;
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
    InternalEvent& event = **next;
    if (!event.reply_id) continue;
    const auto asked = std::find_if(sent.begin(), sent.end(),
                                    [&](const InternalEvent& e) { return e.id == *event.reply_id; });
    if (asked == sent.end()) continue;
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
  std::vector<Request> requests;
  for (auto& plugin : plugins) {
    if (!plugin.enabled()) continue;
    InternalEvent event = plugin.build_event(context, payload);
    requests.push_back({std::move(event), std::move(plugin)});
  }
  // Nothing to ask: nothing to wait for.
  if (requests.empty()) co_return std::vector<InternalEvent>{};

  std::vector<InternalEvent> sent;
  sent.reserve(requests.size());
  for (const auto& request : requests) sent.push_back(request.event);
  Subscription subscription =
      subscribe_to_replies(*inner_->subscribers, fmt::format("wait[{}.{}]", plugins.size(), type), sent);
  SubscriptionGuard guard(*this, subscription.id());

  // The collector runs beside the sends, so replies to the first requests are taken while later
  // ones are still queued. A failed send ends the subscription, which ends the collector.
  std::optional<Error> failed;
  auto send_all = [&]() -> asio::awaitable<void> {
    for (const auto& request : requests) {
      auto sending = request.plugin.send(request.event);
      auto sent_one = co_await std::move(sending);
      if (!sent_one) {
        failed = std::move(sent_one.error());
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
  auto asking = send_to_plugins_and_wait(context, payload, plugins(), timeout);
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
  for (const auto& plugin : inner_->plugins) {
    if (plugin.ref_id() == ref_id) return plugin;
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
    return PluginHandle::create(record.directory, record.enabled, make_sender_cell(*server.to_runtime_tx));
  });
  auto handle = co_await std::move(creating);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  bool booted = true;
  if (record.enabled) {
    const bool watch = !lies_under(record.directory, inner_->config.vendored_plugin_dir) &&
                       !lies_under(record.directory, inner_->config.installed_plugin_dir);
    auto booting = send_to_plugin_and_wait(
        context, *handle, InternalEventPayload(payload::BootRequest{{record.directory, watch}}),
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
    auto stopping = send_to_plugin_and_wait(context, old, InternalEventPayload(payload::TerminateRequest{}),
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
    auto stopping = send_to_plugin_and_wait(context, plugin, InternalEventPayload(payload::TerminateRequest{}),
                                            kTerminateTimeout);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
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
  inner_->kill_tx.send(true);
  std::optional<async::WatchReceiver<bool>> killed;
  {
    std::lock_guard lock(inner_->killed_mutex);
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
  if (inner_->child) inner_->child->kill_and_reap();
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
int PluginManager::runtime_pid() const { return inner_->runtime_pid; }
const std::string& PluginManager::connection_token() const { return inner_->server->token(); }

}  // namespace quib::plugins
