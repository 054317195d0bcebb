// The timeline events of one send (`HttpEvent`), the bounded channel they travel on, and the
// cancel signal of a send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/models/http_response.hpp"

namespace quib::http {

enum class RedirectBehavior : std::uint8_t { Preserve, DropBody };
enum class HttpVersionSeen : std::uint8_t { Http09, Http10, Http11, Http2, Http3 };

struct RedirectEvent {
  std::string url;
  std::uint16_t status = 0;
  RedirectBehavior behavior = RedirectBehavior::Preserve;
  bool dropped_body = false;
  std::vector<std::string> dropped_headers;
  bool operator==(const RedirectEvent&) const = default;
};

struct ReceiveUrlEvent {
  HttpVersionSeen version = HttpVersionSeen::Http11;
  std::string status;
  bool operator==(const ReceiveUrlEvent&) const = default;
};

// The stored entry kinds, in their order; only `Redirect` and `ReceiveUrl` differ from the
// stored form (an enum where the record keeps text).
using HttpEvent = std::variant<models::HttpResponseEventSetting, models::HttpResponseEventInfo,
                               RedirectEvent, models::HttpResponseEventSendUrl, ReceiveUrlEvent,
                               models::HttpResponseEventHeaderUp, models::HttpResponseEventHeaderDown,
                               models::HttpResponseEventChunkSent,
                               models::HttpResponseEventChunkReceived,
                               models::HttpResponseEventDnsResolved>;

models::HttpResponseEventData into_response_event_data(HttpEvent event);

// "HTTP/1.1"-style text as the response's version field gives it ("HTTP/2", not "HTTP/2.0").
std::string version_text(HttpVersionSeen version);

// A many-producer queue of events. The transfer's own entries go through `send`, which never
// loses one: past `capacity` queued entries, a chunk entry is added to the chunk entry of its
// kind at the tail (one entry with the summed size) instead of queueing another, and every other
// entry is queued beyond the capacity (their number is bounded by the header and redirect
// limits), so a producer never waits for a slow consumer. `try_send` offers and drops the entry
// when full or closed (for observers that may not keep up). The consumer receives until it
// closes the channel. Thread-safe.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = 100) : capacity_(capacity) {}

  // False only when the channel is closed.
  bool send(HttpEvent event);
  bool try_send(HttpEvent event);
  // The next event, waiting at most `timeout`; none on time-out or when closed and empty.
  std::optional<HttpEvent> receive(std::chrono::milliseconds timeout);
  // The next event, waiting as long as it takes; none only when closed and empty.
  std::optional<HttpEvent> receive();
  std::vector<HttpEvent> drain();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HttpEvent> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

using EventSender = std::shared_ptr<EventChannel>;

// Queues an event on an optional channel; see EventChannel::send.
inline void emit(const EventSender& events, HttpEvent event) {
  if (events) events->send(std::move(event));
}

// The cancel signal of one send: set once by the canceller, watched by the transaction and the
// exchange it runs. Copies share the flag. Thread-safe.
class CancelSignal {
  struct State;

 public:
  // A wake kept until the signal is cancelled or the watch is let go.
  class Watch {
   public:
    Watch() = default;
    ~Watch();
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class CancelSignal;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
    void release();
  };

  CancelSignal() : state_(std::make_shared<State>()) {}
  // Sets the flag, then calls the watches' wakes on this thread: so never with a lock held that
  // a wake may take.
  void cancel();
  bool is_canceled() const { return state_->canceled.load(); }
  // Keeps `wake` to be called once, from `cancel`, for a waiter the transfer loop does not watch.
  // An empty watch, and `wake` dropped, when the signal is cancelled already.
  [[nodiscard]] Watch watch(std::function<void()> wake) const;

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quib::http
