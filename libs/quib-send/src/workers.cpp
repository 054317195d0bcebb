// The send pool: threads started as sends need them, up to kMaxSendThreads, and kept for the
// next send (a thread start costs more than a small send's transfer). A thread that cannot start
// is logged; the send waits for a running thread, or fails when there is none.
#include "workers.hpp"

#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "quib/send/log.hpp"

namespace quib::send {
namespace detail {

SendPool::~SendPool() { stop(std::nullopt); }

void SendPool::shutdown() { stop(std::nullopt); }

std::expected<void, std::string> SendPool::submit(std::optional<http::CancelSignal> cancel,
                                                  std::function<void()> work) {
  std::optional<std::string> not_started;  // logged once the lock is let go
  std::size_t running = 0;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return std::unexpected(std::string("the program is shutting down"));
    queue_.push_back(std::make_shared<Job>(Job{std::move(cancel), std::move(work)}));
    if (queue_.size() > idle_ && threads_.size() < kMaxSendThreads) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error& error) {
        if (threads_.empty()) {
          queue_.pop_back();
          return std::unexpected("no thread could be started for it: " + std::string(error.what()));
        }
        not_started = error.what();
        running = threads_.size();
      }
    }
    changed_.notify_one();
  }
  if (not_started) {
    log().warn("No further send thread could be started ({}); the send waits for one of {}", *not_started, running);
  }
  return {};
}

void SendPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left in line
    auto job = std::move(queue_.front());
    queue_.pop_front();
    const auto entry = running_.insert(running_.end(), job);
    if (stopping_ && job->cancel) job->cancel->cancel();
    lock.unlock();
    job->work();
    job->work = nullptr;  // what the send owned goes before it counts as ended
    lock.lock();
    running_.erase(entry);
    changed_.notify_all();
  }
}

SendStopReport SendPool::stop(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  SendStopReport report;
  if (!stopping_.exchange(true)) {
    report.cancelled = queue_.size() + running_.size();
    for (const auto& job : queue_) {
      if (job->cancel) job->cancel->cancel();
    }
    for (const auto& job : running_) {
      if (job->cancel) job->cancel->cancel();
    }
  }
  changed_.notify_all();
  const auto ended = [&] { return queue_.empty() && running_.empty(); };
  if (limit) {
    changed_.wait_for(lock, *limit, ended);
  } else {
    changed_.wait(lock, ended);
  }
  report.unfinished = queue_.size() + running_.size();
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
