// The timeline of one send and the one writer that stores the timelines of running sends. The
// transfer reports to the timeline's channel, which never drops an entry; the entries are taken
// from it (keeping the DNS time, offering each to an observer) and stored either by the send
// itself, in the same transaction as its next record write, or by the writer when the send has
// run for a moment without writing. Record writes are the send's own, each when its stage
// happens. One store at a time per timeline orders it all: whoever stores, entries are stored in
// the order they came; the store itself runs outside the timeline's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quib/checks/checks.hpp"
#include "quib/http/event.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/recording.hpp"

namespace quib::send {

using TimelineClock = std::chrono::steady_clock;

// The writer stores a timeline's entries once its send has run this long without writing them,
// and looks again as often: a send that ends sooner stores its whole timeline with its close.
inline constexpr auto kTimelineStoreDelay = std::chrono::milliseconds(25);

// One send's timeline. Thread-safe.
class Timeline {
 public:
  // Without a recorder nothing is stored: entries only give the DNS time and reach `observer`.
  Timeline(std::optional<models::HttpResponseRecorder> recorder, std::string response_id,
           std::string workspace_id, std::optional<http::EventSender> observer,
           std::size_t capacity = 100);
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  const http::EventSender& channel() const { return channel_; }
  bool persisted() const { return recorder_.has_value(); }

  // The DNS time so far in milliseconds (the last lookup's, saturated).
  std::int32_t dns_millis();

  // The send's own write of `record`, with every entry so far, in one transaction. Without a
  // recorder: `record` as it is.
  [[nodiscard]] models::HttpResponseRecorder::Result write(const models::HttpResponse& record);
  // The last write: the channel is closed first, so the record goes with the whole timeline,
  // and the request's history is pruned after it (HttpResponseRecorder::close).
  [[nodiscard]] models::HttpResponseRecorder::Result close(const models::HttpResponse& record);
  // The writer's turn: stores what is due. Returns at once when the send holds the lock, when
  // the send started less than kTimelineStoreDelay ago, and once the timeline is closed.
  void store_due(TimelineClock::time_point now);

 private:
  [[nodiscard]] models::HttpResponseRecorder::Result store(const models::HttpResponse& record, bool last);
  void take(std::unique_lock<checks::TrackedMutex>& lock);
  std::vector<models::HttpResponseEventData> take_pending();
  // Ends the store in progress (`entries` taken for it, `error` when it failed) and logs what
  // failed; called without the lock.
  void end_store(std::size_t entries, const std::optional<models::ModelError>& error);

  std::optional<models::HttpResponseRecorder> recorder_;
  std::string response_id_;
  std::string workspace_id_;
  std::optional<http::EventSender> observer_;
  http::EventSender channel_;
  const TimelineClock::time_point started_ = TimelineClock::now();

  checks::TrackedMutex mutex_;
  std::vector<models::HttpResponseEventData> pending_;
  std::int32_t dns_ = 0;
  bool closed_ = false;
  bool gone_ = false;  // the response was deleted during the send: nothing more is stored
  // A store runs (outside the lock, which no database write or log line is made under); the
  // next waits for it, so entries are stored in the order they were taken.
  bool storing_ = false;
  std::condition_variable_any stored_;
};

// One thread for the timelines of every running send, started with the first. Thread-safe.
class TimelineWriter {
 public:
  TimelineWriter() = default;
  ~TimelineWriter() { stop(); }
  TimelineWriter(const TimelineWriter&) = delete;
  TimelineWriter& operator=(const TimelineWriter&) = delete;

  // False when the writer's thread cannot run (stopped, or it could not start): the send then
  // stores its timeline with its own record writes.
  bool add(std::shared_ptr<Timeline> timeline);
  void remove(const std::shared_ptr<Timeline>& timeline);

  // While a hold lives the writer stores nothing (the queues fill; sends store their entries
  // with their own writes).
  class Hold {
   public:
    explicit Hold(TimelineWriter* writer) : writer_(writer) {}
    Hold(Hold&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    TimelineWriter* writer_;
  };
  [[nodiscard]] Hold hold();

  // Joins the thread; later adds are refused.
  void stop();
  bool running() const;

 private:
  void loop();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Timeline>> timelines_;
  std::thread thread_;
  std::size_t holds_ = 0;
  bool idle_ = false;  // the writer waits for a timeline to look after
  bool stopped_ = false;
};

}  // namespace quib::send
