// The requests that wait for replies: each gets an id no call in flight holds, its frame goes to
// the runtime, and its replies are collected from the call's own subscription until each plugin
// asked has answered or the time-out.
#include "quib/plugins/manager.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "quib/plugins/async.hpp"
#include "manager_inner.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/ids.hpp"
#include "quib/plugins/log.hpp"
#include "runtime_link.hpp"
#include "server_ws.hpp"

namespace quib::plugins {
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
  // Room for a reply to each request, however many plugins are asked.
  auto [sender, receiver] =
      async::make_queue<std::shared_ptr<const InternalEvent>>(std::max(kSubscriberRoom, requests.size()));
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

}  // namespace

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
// request counts too) or `deadline`. One race with the deadline for the whole wait, not one a
// reply: each race costs a strand, two tasks and a timer.
asio::awaitable<std::vector<InternalEvent>> collect_replies(std::vector<InternalEvent> sent, std::string type,
                                                            std::chrono::nanoseconds timeout,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            Subscription& subscription) {
  std::vector<InternalEvent> replies;
  auto gather = [&]() -> asio::awaitable<void> {
    while (replies.size() < sent.size()) {
      auto next = co_await subscription.next();
      if (!next) co_return;  // the subscription ended
      if (!(*next)->reply_id) continue;
      const std::string& reply_id = *(*next)->reply_id;
      const auto asked = std::find_if(sent.begin(), sent.end(), [&](const InternalEvent& e) { return e.id == reply_id; });
      if (asked == sent.end()) continue;
      InternalEvent event = take_event(std::move(*next));
      // A reply speaks for the plugin that was asked, whatever names it carries: the runtime's
      // frames are not taken on trust to choose where values go next.
      event.plugin_ref_id = asked->plugin_ref_id;
      event.plugin_name = asked->plugin_name;
      replies.push_back(std::move(event));
    }
  };
  auto waiting = async::until(gather(), deadline);
  if (!co_await std::move(waiting)) {
    std::vector<std::string> silent;
    for (const auto& event : sent) {
      const bool answered = std::any_of(replies.begin(), replies.end(), [&](const InternalEvent& r) {
        return r.reply_id == event.id;
      });
      if (!answered) silent.push_back(event.plugin_name);
    }
    manager_log().warn("Timeout ({}) waiting for {} responses. Got {}/{} responses. Non-responding plugins: [{}]",
                       duration_text(timeout), type, replies.size(), sent.size(), fmt::join(silent, ", "));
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

  // The frames are queued first, then the replies collected: the call's queue has room for a
  // reply to each request, so none read meanwhile is lost. The deadline counts from now.
  const auto deadline = async::deadline_after(timeout);
  std::vector<InternalEvent> replies;
  try {
    for (const auto& request : requests) {
      RuntimeFrame frame = runtime_frame(request.event, payload_json);
      if (frame.size() > kMaxRuntimeMessage) co_return std::unexpected(Error::plugin(oversized_message_text(frame.size())));
      auto sending = request.plugin.queue(std::move(frame));
      if (!co_await std::move(sending)) co_return std::unexpected(Error::grpc_send(whole(request)));
    }
    auto collecting = collect_replies(std::move(sent), type, timeout, deadline, subscription);
    replies = co_await std::move(collecting);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;  // the caller is cancelled
    manager_log().error("Collecting {} replies failed: {}", type, error.what());
    co_return std::unexpected(Error::plugin("Thread didn't succeed"));
  } catch (const std::exception& error) {
    manager_log().error("Collecting {} replies failed: {}", type, error.what());
    co_return std::unexpected(Error::plugin("Thread didn't succeed"));
  }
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

}  // namespace quib::plugins
