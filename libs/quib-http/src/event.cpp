/*
 * Carries a send's events from producers to a consumer, converts them to their stored form, and
 * spreads a cancel to whoever watches for it. The channel is a queue under one mutex with one
 * condition variable; closing it refuses new events but leaves the queued ones to be received. The
 * cancel signal keeps a list of wakes in shared state, and each watch takes its own wake off that
 * list when it is released.
 */
#include "quib/http/event.hpp"

#include <algorithm>
#include <utility>

namespace quib::http {

std::string version_text(HttpVersionSeen version) {
  switch (version) {
    case HttpVersionSeen::Http09: return "HTTP/0.9";
    case HttpVersionSeen::Http10: return "HTTP/1.0";
    case HttpVersionSeen::Http11: return "HTTP/1.1";
    case HttpVersionSeen::Http2: return "HTTP/2";
    case HttpVersionSeen::Http3: return "HTTP/3";
  }
  return "unknown";
}

namespace {

// Visitor over the event variant. The two named overloads win for their types when the event is an
// rvalue; other events go through the template and are wrapped unchanged.
struct Convert {
  models::HttpResponseEventData operator()(RedirectEvent&& e) const {
    return models::HttpResponseEventRedirect{
        std::move(e.url), e.status,
        e.behavior == RedirectBehavior::DropBody ? "drop_body" : "preserve", e.dropped_body,
        std::move(e.dropped_headers)};
  }
  models::HttpResponseEventData operator()(ReceiveUrlEvent&& e) const {
    // The stored form writes HTTP/2 and HTTP/3 with their minor version.
    std::string version = version_text(e.version);
    if (e.version == HttpVersionSeen::Http2 || e.version == HttpVersionSeen::Http3) version += ".0";
    return models::HttpResponseEventReceiveUrl{std::move(version), std::move(e.status)};
  }
  template <class E>
  models::HttpResponseEventData operator()(E&& e) const {
    return models::HttpResponseEventData(std::forward<E>(e));
  }
};

}  // namespace

models::HttpResponseEventData into_response_event_data(HttpEvent event) {
  // The move matters beyond saving a copy: an lvalue could not bind to the named overloads and
  // would go to the template.
  return std::visit(Convert{}, std::move(event));
}

namespace {

// Adds a chunk entry's size to the tail when the tail is a chunk entry of the same kind.
template <class Chunk>
bool merge_chunk(std::deque<HttpEvent>& queue, const HttpEvent& event) {
  const auto* chunk = std::get_if<Chunk>(&event);
  if (!chunk || queue.empty()) return false;
  auto* tail = std::get_if<Chunk>(&queue.back());
  if (!tail) return false;
  tail->bytes += chunk->bytes;
  return true;
}

}  // namespace

// Adds an event without waiting for room; false only once closed. At capacity a chunk entry is
// folded into a tail of its kind, so 4096 bytes followed by 1000 become one entry of 5096.
// Anything else is still queued, past the capacity if need be.
bool EventChannel::send(HttpEvent event) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (queue_.size() >= capacity_ &&
        (merge_chunk<models::HttpResponseEventChunkReceived>(queue_, event) ||
         merge_chunk<models::HttpResponseEventChunkSent>(queue_, event))) {
      return true;  // nothing new to wake the consumer for
    }
    queue_.push_back(std::move(event));
  }
  changed_.notify_all();
  return true;
}

// Unlike send, refuses the event when the queue is full.
bool EventChannel::try_send(HttpEvent event) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(event));
  }
  changed_.notify_all();
  return true;
}

namespace {

// Expects the lock held and releases it before notifying, so that woken threads do not run
// straight into it. An empty queue here means the channel was closed.
std::optional<HttpEvent> pop_front(std::unique_lock<std::mutex>& lock, std::deque<HttpEvent>& queue,
                                   std::condition_variable& changed) {
  if (queue.empty()) return std::nullopt;
  HttpEvent event = std::move(queue.front());
  queue.pop_front();
  lock.unlock();
  changed.notify_all();
  return event;
}

}  // namespace

// No event means either that the time ran out or that the channel is closed and emptied; the
// result does not tell which.
std::optional<HttpEvent> EventChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) return std::nullopt;
  return pop_front(lock, queue_, changed_);
}

std::optional<HttpEvent> EventChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  return pop_front(lock, queue_, changed_);
}

std::vector<HttpEvent> EventChannel::drain() {
  std::vector<HttpEvent> out;
  {
    const std::lock_guard lock(mutex_);
    out.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  changed_.notify_all();
  return out;
}

void EventChannel::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Sets the flag, then takes the whole list, so a wake runs at most once and a second cancel finds
// none of the earlier ones.
void CancelSignal::cancel() {
  state_->canceled.store(true);
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes;
  {
    const std::lock_guard lock(state_->mutex);
    wakes.swap(state_->wakes);
  }
  // Run with no lock held, so a wake may itself add or release a watch. A wake already taken here
  // still runs even if its watch is released meanwhile.
  for (auto& [id, wake] : wakes) wake();
}

// After a cancel the returned watch is empty and the wake is never called, so a caller must check
// the signal itself.
CancelSignal::Watch CancelSignal::watch(std::function<void()> wake) const {
  Watch watch;
  const std::lock_guard lock(state_->mutex);
  // Read under the lock: a cancel that set the flag before takes the wakes after.
  if (state_->canceled.load()) return watch;
  watch.state_ = state_;
  watch.id_ = state_->next_id++;
  state_->wakes.emplace_back(watch.id_, std::move(wake));
  return watch;
}

CancelSignal::Watch::~Watch() { release(); }

CancelSignal::Watch::Watch(Watch&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelSignal::Watch& CancelSignal::Watch::operator=(Watch&& other) noexcept {
  // Without this test a self-assignment would release the watch's own wake.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelSignal::Watch::release() {
  // The watch holds the state weakly: once the signal's state is gone there is nothing to take
  // off.
  const auto state = state_.lock();
  state_.reset();
  if (!state) return;
  std::function<void()> dropped;  // destroyed with no lock held
  const std::lock_guard lock(state->mutex);
  const auto found = std::ranges::find(state->wakes, id_, &std::pair<std::uint64_t, std::function<void()>>::first);
  // Not found when a cancel has already taken the list.
  if (found != state->wakes.end()) {
    dropped = std::move(found->second);
    state->wakes.erase(found);
  }
}

}  // namespace quib::http
