// The send pool of one execution context (see quib/send/workers.hpp) and the await of a send's
// blocking work on it. A send is run in steps: a step that would wait on the network parks the
// send (it holds no thread) until the transfer loop wakes it into the line again. A finished
// send resumes its coroutine on the coroutine's own executor; the pool is joined before the
// context's scheduler goes, so it never posts into a destroyed one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "quib/checks/checks.hpp"
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quib/http/event.hpp"
#include "quib/send/timeline.hpp"
#include "quib/send/workers.hpp"

namespace quib::send::detail {

class SendPool final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit SendPool(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  ~SendPool() override;

  // One step of a send: true once the send has ended; false when it is parked, having armed
  // `again` (which puts it back in line; safe to call from any thread, at any time).
  using Step = std::function<bool(const std::function<void()>& again)>;

  // Queues the send's first step for the next free thread, starting one when none is free and
  // the pool is below kMaxSendThreads. Refused with the reason once the pool is stopping, or when
  // it has no thread and none can start; a thread that cannot start while others run leaves the
  // work in line.
  // `light` (may be empty) says whether the parked send's next step may run on the thread that
  // wakes it, the transfer loop's: a step that touches no file, store or network and waits for
  // nothing, so its result reaches the caller without another thread's wake.
  [[nodiscard]] std::expected<void, std::string> submit(std::optional<http::CancelSignal> cancel, Step step,
                                                        std::function<bool()> light = {});
  // Whether a stop has begun (its sends were cancelled by it, not by their users).
  bool stopping() const { return stopping_.load(); }
  TimelineWriter& timelines() { return writer_; }
  // Waits as long as it takes when `limit` is none.
  SendStopReport stop(std::optional<std::chrono::milliseconds> limit);
  std::size_t thread_count() const;

 private:
  struct Job {
    std::optional<http::CancelSignal> cancel;
    Step step;
    std::function<bool()> light;
    std::function<void()> again;
    std::list<std::shared_ptr<Job>>::iterator live;
    bool running = false;
    bool rerun = false;  // woken while its step ran
  };

  void shutdown() override;
  void loop();
  // Puts a parked send back in line, or runs its step here when it is light.
  void requeue(const std::shared_ptr<Job>& job);
  // Runs a job's step on this thread, its lock not held; whether the send has ended.
  static bool run_step(Job& job);
  // After a step: an ended send leaves, one woken while it ran goes back in line.
  void stepped_locked(std::shared_ptr<Job> job, bool ended);
  // Starts a thread when the line is longer than the idle threads; the error when none could.
  std::optional<std::string> start_thread_locked();

  mutable checks::TrackedMutex mutex_;
  // The threads wait on `changed_` alone (work in line, or the stop's end), so a wake meant for
  // a thread never goes to a stop waiting on `ended_`.
  std::condition_variable_any changed_;
  std::condition_variable_any ended_;  // a send has ended
  std::deque<std::shared_ptr<Job>> queue_;
  // Every send not yet ended: in line, on a thread, or parked on the network.
  std::list<std::shared_ptr<Job>> live_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
  TimelineWriter writer_;
};

SendPool& send_pool(const boost::asio::any_io_executor& executor);

// Runs `work()` on the pool of the awaiting coroutine's context and resumes the caller on its
// executor with the result; `refused(reason)` is the result when the pool will not take it.
// `cancel` is set when the pool stops before the work ends.
// `step(again)` gives the result, or none when it has armed `again` to be run once more.
template <class R>
boost::asio::awaitable<R> run_on_send_pool(std::function<std::optional<R>(const std::function<void()>& again)> step,
                                           std::optional<http::CancelSignal> cancel,
                                           std::function<R(std::string)> refused,
                                           std::function<bool()> light = {}) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    using Handler = decltype(handler);
    // std::function needs a copyable closure; the handler itself is moved out into the posted
    // completion, so the pool never shares a live handler with the coroutine's executor.
    auto owned = std::make_shared<Handler>(std::move(handler));
    auto complete = [owned](R result) {
      auto target = boost::asio::get_associated_executor(*owned);
      boost::asio::post(target, [done = std::move(*owned), result = std::move(result)]() mutable {
        std::move(done)(std::move(result));
      });
    };
    auto submitted = send_pool(executor).submit(
        std::move(cancel), [complete, step = std::move(step)](const std::function<void()>& again) mutable {
          auto result = step(again);
          if (!result) return false;
          complete(std::move(*result));
          return true;
        },
        std::move(light));
    if (!submitted) complete(refused(std::move(submitted.error())));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      initiation, boost::asio::use_awaitable);
}

}  // namespace quib::send::detail
