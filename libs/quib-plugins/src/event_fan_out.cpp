// Subscriptions and the fan-out of runtime events: every event to the general subscribers (the
// application's), a reply also to the one call waiting for it, and the end of a runtime's
// connection to the calls made on it.
#include "quib/plugins/manager.hpp"

#include <map>

#include <fmt/format.h>

#include "quib/plugins/async.hpp"
#include "manager_inner.hpp"
#include "quib/models/ids.hpp"
#include "quib/plugins/log.hpp"
#include "runtime_link.hpp"

namespace quib::plugins {
namespace {

// How long the fan-out waits for room in a general subscription (the application's listener)
// before it drops the event there.
constexpr auto kGeneralSubscriberWait = std::chrono::seconds(10);
// Events dropped for full subscribers are logged as one count at most this often.
constexpr auto kDropReportInterval = std::chrono::seconds(5);

}  // namespace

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

void start_event_fan_out(const asio::any_io_executor& executor, IncomingReceiver events,
                         std::shared_ptr<Subscribers> subscribers) {
  auto dropped = std::make_shared<DroppedEvents>();
  async::WatchSender<std::uint64_t> tally(0);
  async::spawn(executor, manager_log(), "plugin dropped-event report", report_dropped_events(dropped, tally.subscribe()));
  async::spawn(executor, manager_log(), "plugin event fan-out",
               forward_events_to_subscribers(std::move(events), std::move(subscribers), dropped, std::move(tally)));
}

asio::awaitable<void> watch_runtime_disconnect(async::Receiver<bool> notices) {
  while (true) {
    auto notice = co_await notices.receive();
    if (!notice) co_return;
    manager_log().info("Plugin runtime client disconnected");
  }
}

}  // namespace quib::plugins
