// A send's timeline and the writer that stores running sends' timelines. A failed store is
// logged ("Failed to persist HTTP response event: {}" once per entry lost) and the send goes on;
// a response found gone stores nothing more.
#include "quib/send/timeline.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "quib/send/log.hpp"

namespace quib::send {
namespace {

// Clamps before narrowing: a plain cast would turn 2147483648 into a negative number, while this
// gives 2147483647.
std::int32_t saturated_millis(std::uint64_t millis) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(millis, kMax));
}

}  // namespace

Timeline::Timeline(std::optional<models::HttpResponseRecorder> recorder, std::string response_id,
                   std::string workspace_id, std::optional<http::EventSender> observer,
                   std::size_t capacity)
    : recorder_(std::move(recorder)),
      response_id_(std::move(response_id)),
      workspace_id_(std::move(workspace_id)),
      observer_(std::move(observer)),
      channel_(std::make_shared<http::EventChannel>(capacity)) {
  // The optional can hold a sender that is itself empty. Resetting it here lets take() test the
  // optional alone before it dereferences twice.
  if (observer_ && !*observer_) observer_.reset();
}

// The unused lock parameter makes each caller show that it holds mutex_, which guards dns_ and
// pending_. Events are drained even with no recorder, since the observer and dns_ need them too.
void Timeline::take(std::unique_lock<checks::TrackedMutex>&) {
  for (auto& event : channel_->drain()) {
    if (const auto* resolved = std::get_if<models::HttpResponseEventDnsResolved>(&event)) {
      dns_ = saturated_millis(resolved->duration);
    }
    // The observer comes first because the next line moves the event out.
    if (observer_) (*observer_)->try_send(event);
    if (recorder_ && !gone_) pending_.push_back(http::into_response_event_data(std::move(event)));
  }
}

std::vector<models::HttpResponseEventData> Timeline::take_pending() {
  return std::exchange(pending_, {});
}

// Ends what store() or store_due() began by setting storing_. Call it with mutex_ released, since
// it takes the lock itself.
void Timeline::end_store(std::size_t entries, const std::optional<models::ModelError>& error) {
  const bool not_found = error && error->kind() == models::ModelErrorKind::ModelNotFound;
  bool first_gone = false;
  {
    const std::lock_guard lock(mutex_);
    storing_ = false;
    if (not_found) {
      // Read before gone_ is set, so a second not-found result logs nothing more.
      first_gone = !gone_;
      gone_ = true;
      pending_.clear();
    }
  }
  // Runs before the early returns below, so a store() waiting its turn wakes after a failure as
  // well.
  stored_.notify_all();
  if (!error) return;
  if (not_found) {
    if (first_gone) log().info("Response {} was deleted during the send; its later events are not stored", response_id_);
    return;
  }
  // These entries had already left pending_ and are not put back: a failed batch of three gives
  // three warnings.
  for (std::size_t i = 0; i < entries; ++i) {
    log().warn("Failed to persist HTTP response event: {}", error->message());
  }
}

std::int32_t Timeline::dns_millis() {
  std::unique_lock lock(mutex_);
  take(lock);
  return dns_;
}

models::HttpResponseRecorder::Result Timeline::write(const models::HttpResponse& record) {
  return store(record, false);
}

models::HttpResponseRecorder::Result Timeline::store(const models::HttpResponse& record, bool last) {
  std::unique_lock lock(mutex_);
  // Lets a store in progress finish first, so batches reach the recorder in the order they were
  // taken and one at a time.
  stored_.wait(lock, [this] { return !storing_; });
  take(lock);
  if (!recorder_) return record;
  auto events = take_pending();
  const std::size_t count = events.size();
  // The flag, not the lock, covers the recorder call: dns_millis() can still take the lock
  // meanwhile, and store_due() sees the flag and leaves.
  storing_ = true;
  lock.unlock();
  auto stored = last ? recorder_->close(record, std::move(events)) : recorder_->update(record, std::move(events));
  end_store(count, stored ? std::nullopt : std::optional(stored.error()));
  return stored;
}

models::HttpResponseRecorder::Result Timeline::close(const models::HttpResponse& record) {
  {
    const std::lock_guard lock(mutex_);
    // Set before the channel closes and the last drain, so store_due() starts no new batch. The
    // lock must be let go before store(), which takes it again.
    closed_ = true;
  }
  channel_->close();
  return store(record, true);
}

void Timeline::store_due(TimelineClock::time_point now) {
  // A timeline that is busy is skipped rather than waited for, so it does not hold up the others
  // in the writer's pass. Its events stay for a later look or for the send's own write.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock || storing_ || closed_ || gone_ || !recorder_ || now - started_ < kTimelineStoreDelay) return;
  take(lock);
  if (pending_.empty()) return;
  auto events = take_pending();
  const std::size_t count = events.size();
  storing_ = true;
  lock.unlock();
  auto gone = recorder_->append_timelines({{response_id_, workspace_id_, std::move(events)}});
  if (!gone) {
    end_store(count, gone.error());
  } else if (!gone->empty()) {
    // One timeline was passed, so a non-empty answer means this one. Turned into an error, it
    // takes the same path in end_store() as a not-found from store().
    end_store(count, models::ModelError::model_not_found(response_id_));
  } else {
    end_store(count, std::nullopt);
  }
}

// ---- the writer ----

bool TimelineWriter::add(std::shared_ptr<Timeline> timeline) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& error) {
      log().warn("Timelines are stored with their sends' own writes: {}", error.what());
      return false;
    }
  }
  timelines_.push_back(std::move(timeline));
  // Only a writer with nothing to look after waits for this; one in its pause between looks
  // finds it at the next look (waking it for each send cost a thread switch and futex calls).
  if (idle_) changed_.notify_all();
  return true;
}

void TimelineWriter::remove(const std::shared_ptr<Timeline>& timeline) {
  const std::lock_guard lock(mutex_);
  std::erase(timelines_, timeline);
}

TimelineWriter::Hold TimelineWriter::hold() {
  const std::lock_guard lock(mutex_);
  ++holds_;
  return Hold(this);
}

TimelineWriter::Hold::~Hold() {
  if (!writer_) return;
  const std::lock_guard lock(writer_->mutex_);
  --writer_->holds_;
  writer_->changed_.notify_all();
}

bool TimelineWriter::running() const {
  const std::lock_guard lock(mutex_);
  return thread_.joinable() && !stopped_;
}

void TimelineWriter::stop() {
  std::thread thread;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // Taken out under the lock but joined without it, because loop() needs the mutex to see
    // stopped_. A second stop() finds no thread to join.
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

void TimelineWriter::loop() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (timelines_.empty() || holds_ > 0) {
      idle_ = true;
      changed_.wait(lock, [&] { return stopped_ || (!timelines_.empty() && holds_ == 0); });
      idle_ = false;
      continue;
    }
    changed_.wait_for(lock, kTimelineStoreDelay, [&] { return stopped_; });
    if (stopped_ || holds_ > 0) continue;
    // The pass works on a copy, so add() and remove() need not wait for the stores. A timeline
    // removed meanwhile may still get one store_due(), and the copied pointer keeps it alive for
    // that.
    const auto due = timelines_;
    lock.unlock();
    const auto now = TimelineClock::now();
    for (const auto& timeline : due) timeline->store_due(now);
    lock.lock();
  }
}

}  // namespace quib::send
