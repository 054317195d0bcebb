// The send pool: threads started as sends need them, up to kMaxSendThreads, and kept for the
// next send (a thread start costs more than a small send's transfer). A send waiting on the
// network is parked, on no thread, so the bound holds only the sends' own work. A thread that
// cannot start is logged; the send waits for a running thread, or fails when there is none.
#include "workers.hpp"

#include <system_error>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "quib/send/log.hpp"

namespace quib::send {
namespace detail {

SendPool::~SendPool() { stop(std::nullopt); }

void SendPool::shutdown() { stop(std::nullopt); }

std::optional<std::string> SendPool::start_thread_locked() {
  if (queue_.size() <= idle_ || threads_.size() >= kMaxSendThreads) return std::nullopt;
  try {
    threads_.emplace_back([this] { loop(); });
  } catch (const std::system_error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::expected<void, std::string> SendPool::submit(std::optional<http::CancelSignal> cancel, Step step,
                                                  std::function<bool()> light) {
  std::optional<std::string> not_started;  // logged once the lock is let go
  std::size_t running = 0;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return std::unexpected(std::string("the program is shutting down"));
    auto job = std::make_shared<Job>(Job{std::move(cancel), std::move(step), std::move(light), {}, {}, false, false});
    job->live = live_.insert(live_.end(), job);
    // The wake holds the job weakly: a parked send belongs to the pool, not to its transfer.
    job->again = [this, weak = std::weak_ptr<Job>(job)] {
      if (auto parked = weak.lock()) requeue(parked);
    };
    queue_.push_back(job);
    if (auto error = start_thread_locked()) {
      if (threads_.empty()) {
        queue_.pop_back();
        live_.erase(job->live);
        return std::unexpected("no thread could be started for it: " + *error);
      }
      not_started = std::move(error);
      running = threads_.size();
    }
    changed_.notify_one();
  }
  if (not_started) {
    log().warn("No further send thread could be started ({}); the send waits for one of {}", *not_started, running);
  }
  return {};
}

void SendPool::requeue(const std::shared_ptr<Job>& job) {
  std::optional<std::string> not_started;
  bool mine = false;
  {
    const std::lock_guard lock(mutex_);
    if (job->running) {
      job->rerun = true;
      return;
    }
    if (!job->step) return;  // ended
    // A light step runs on the waking thread; a stopping pool's threads cancel what they take.
    mine = job->light && !stopping_;
    if (mine) {
      job->running = true;
    } else {
      queue_.push_back(job);
      not_started = start_thread_locked();
      changed_.notify_one();
    }
  }
  if (mine) {
    // The job is this thread's alone now: its state may be looked at and its step run.
    const bool here = job->light();
    const bool ended = here && run_step(*job);
    const std::lock_guard lock(mutex_);
    if (!here) job->rerun = true;  // not light after all: the pool's threads take it
    const bool in_line = !ended && job->rerun;
    stepped_locked(job, ended);
    if (in_line) {
      not_started = start_thread_locked();
      changed_.notify_one();
    }
  }
  if (not_started) log().warn("No further send thread could be started ({}); the send waits in line", *not_started);
}

bool SendPool::run_step(Job& job) {
  const bool ended = job.step(job.again);
  if (ended) {
    // What the send owned goes before it counts as ended.
    Step finished = std::move(job.step);
    std::function<bool()> light = std::move(job.light);
  }
  return ended;
}

void SendPool::stepped_locked(std::shared_ptr<Job> job, bool ended) {
  job->running = false;
  if (ended) {
    job->step = nullptr;
    job->light = nullptr;
    live_.erase(job->live);
    // A stopping pool's threads may leave; others are not woken for nothing.
    if (stopping_ && live_.empty()) changed_.notify_all();
    ended_.notify_all();
  } else if (std::exchange(job->rerun, false)) {
    queue_.push_back(std::move(job));
  }
}

void SendPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    // While stopping, a thread stays as long as sends are parked: they come back to end.
    changed_.wait(lock, [&] { return !queue_.empty() || (stopping_ && live_.empty()); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    job->running = true;
    const bool cancel = stopping_ && job->cancel;
    lock.unlock();
    // With no lock held: a cancel calls the wakes that wait on it.
    if (cancel) job->cancel->cancel();
    const bool ended = run_step(*job);
    lock.lock();
    stepped_locked(std::move(job), ended);
  }
}

SendStopReport SendPool::stop(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  SendStopReport report;
  if (!stopping_.exchange(true)) {
    report.cancelled = live_.size();
    std::vector<http::CancelSignal> cancels;
    for (const auto& job : live_) {
      if (job->cancel) cancels.push_back(*job->cancel);
    }
    // A cancel calls the wakes that wait on it, which take this lock.
    lock.unlock();
    for (auto& cancel : cancels) cancel.cancel();
    lock.lock();
  }
  changed_.notify_all();
  const auto ended = [&] { return live_.empty(); };
  if (limit) {
    ended_.wait_for(lock, *limit, ended);
  } else {
    ended_.wait(lock, ended);
  }
  report.unfinished = live_.size();
  if (report.unfinished > 0) return report;
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& thread : threads) thread.join();
  writer_.stop();
  return report;
}

std::size_t SendPool::thread_count() const {
  const std::lock_guard lock(mutex_);
  return threads_.size() + (writer_.running() ? 1 : 0);
}

SendPool& send_pool(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<SendPool>(context);
}

}  // namespace detail

SendStopReport stop_sends(boost::asio::execution_context& context, std::chrono::milliseconds limit) {
  return boost::asio::use_service<detail::SendPool>(context).stop(limit);
}

std::size_t send_thread_count(boost::asio::execution_context& context) {
  return boost::asio::use_service<detail::SendPool>(context).thread_count();
}

TimelineWriter::Hold hold_timeline_writer(boost::asio::execution_context& context) {
  return boost::asio::use_service<detail::SendPool>(context).timelines().hold();
}

}  // namespace quib::send
