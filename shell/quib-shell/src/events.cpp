// Events: to the front ends of one window (and those listening for it) or of all, and to the
// in-process listeners by event name. Listeners run outside the lock, so they may come and go
// while an event is delivered.
#include "quib/shell/app.hpp"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_inner.hpp"

namespace quib::shell {

namespace {

// {"event":...,"payload": (an event's text up to its payload)
std::string event_head(std::string_view event) {
  std::string out = R"({"event":)";
  out += json_text(event);
  out += R"(,"payload":)";
  return out;
}

}  // namespace

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = event_head(event);
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += FrontEnd::EventText::tail;
  return out;
}

std::expected<void, ShellError> App::emit_all(std::string_view event,
                                               std::string payload_json) const {
  return deliver(std::nullopt, event, std::move(payload_json), true);
}

std::expected<void, ShellError> App::emit_all_and_wait(std::string_view event, std::string payload_json,
                                                       std::stop_token stop) const {
  struct Left {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool left = false;
  };
  auto left = std::make_shared<Left>();
  // Let go of by whoever holds it last: a session once the event is in its queue, a closing
  // session, or deliver itself when no front end took it.
  std::shared_ptr<void> sent(nullptr, [left](void*) {
    {
      std::lock_guard lock(left->mutex);
      left->left = true;
    }
    left->changed.notify_all();
  });
  auto delivered = deliver(std::nullopt, event, std::move(payload_json), true, std::move(sent));
  std::unique_lock lock(left->mutex);
  left->changed.wait(lock, stop, [&] { return left->left; });
  return delivered;
}

std::size_t App::event_payload_limit(std::string_view event) const {
  auto front_end = inner_->current_front_end();
  if (!front_end) return std::numeric_limits<std::size_t>::max();
  const std::size_t envelope = event_head(event).size() + FrontEnd::EventText::tail.size();
  const std::size_t most = front_end->max_message_bytes();
  return most > envelope ? most - envelope : 0;
}

std::expected<void, ShellError> App::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) const {
  if (!get_window(label)) return std::unexpected(ShellError{"window not found: " + std::string(label)});
  return deliver(label, event, std::move(payload_json), true);
}

std::expected<void, ShellError> App::deliver(std::optional<std::string_view> label, std::string_view event,
                                             std::string payload_json, bool in_process,
                                             std::shared_ptr<void> sent) const {
  if (auto named = check_event_name(event); !named) return named;
  if (in_process) trigger(event, payload_json);
  auto front_end = inner_->current_front_end();
  if (!front_end) return {};
  // One text for every window it goes to, its payload moved in; `sent` goes with its last holder.
  if (payload_json.empty()) payload_json = "null";
  const auto message = std::make_shared<const FrontEnd::EventText>(event_head(event), std::move(payload_json));
  // `sent` owns no pointer, only its deleter: what counts is that there is one.
  const bool awaited = sent.use_count() != 0;
  const auto send = [&](std::string_view to) {
    if (awaited) {
      front_end->send_event(to, message, sent);
    } else {
      front_end->send_event(to, message);
    }
  };
  if (!label) {
    send("");
    return {};
  }
  // The window's own front ends, and those that listen for this event aimed at it or at any.
  std::set<std::string, std::less<>> labels{std::string(*label)};
  {
    std::lock_guard lock(inner_->listeners_mutex);
    for (const auto& [id, listener] : inner_->front_end_listeners) {
      if (listener.event == event && (!listener.target || *listener.target == *label)) labels.insert(listener.label);
    }
  }
  for (const auto& to : labels) send(to);
  return {};
}

std::expected<ListenerId, ShellError> App::listen_front_end(std::string label, std::string event,
                                                            std::optional<std::string> target) {
  if (auto named = check_event_name(event); !named) return std::unexpected(named.error());
  std::lock_guard lock(inner_->listeners_mutex);
  const ListenerId id = inner_->next_listener++;
  inner_->front_end_listeners.emplace(id, AppInner::FrontEndListener{std::move(label), std::move(event), std::move(target)});
  return id;
}

void App::unlisten_front_end(ListenerId id) {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->front_end_listeners.erase(id);
}

ListenerId App::listen(std::string event, Listener listener) {
  std::lock_guard lock(inner_->listeners_mutex);
  ListenerId id = inner_->next_listener++;
  inner_->listener_events.emplace(id, event);
  inner_->listeners[std::move(event)].emplace(id, std::move(listener));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(inner_->listeners_mutex);
  const auto named = inner_->listener_events.find(id);
  if (named == inner_->listener_events.end()) return;
  const auto same_event = inner_->listeners.find(named->second);
  if (same_event != inner_->listeners.end()) {
    same_event->second.erase(id);
    if (same_event->second.empty()) inner_->listeners.erase(same_event);
  }
  inner_->listener_events.erase(named);
}

std::size_t App::listener_count() const {
  std::lock_guard lock(inner_->listeners_mutex);
  return inner_->listener_events.size();
}

std::size_t App::listener_count(std::string_view event) const {
  std::lock_guard lock(inner_->listeners_mutex);
  const auto same_event = inner_->listeners.find(event);
  return same_event == inner_->listeners.end() ? 0 : same_event->second.size();
}

void App::on_unheard(std::string prefix, UnheardHandler handler) {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->unheard.insert_or_assign(std::move(prefix), std::move(handler));
}

void App::trigger(std::string_view event, const std::string& payload_json) const {
  // Listeners run outside the lock, so they may remove themselves or add others.
  std::vector<std::pair<ListenerId, Listener>> matching;
  UnheardHandler unheard;
  {
    std::lock_guard lock(inner_->listeners_mutex);
    const auto same_event = inner_->listeners.find(event);
    if (same_event != inner_->listeners.end()) {
      matching.assign(same_event->second.begin(), same_event->second.end());
    } else {
      // The handlers are few: the walk keeps the longest prefix that matches.
      std::size_t longest = 0;
      for (const auto& [prefix, handler] : inner_->unheard) {
        if (event.starts_with(prefix) && (!unheard || prefix.size() > longest)) {
          unheard = handler;
          longest = prefix.size();
        }
      }
    }
  }
  for (auto& [id, listener] : matching) listener(id, payload_json);
  if (unheard) unheard(event, payload_json);
}

}  // namespace quib::shell
