// The send pool of one execution context (see quib/send/workers.hpp) and the await of a send's
// blocking work on it. A finished send resumes its coroutine on the coroutine's own executor;
// the pool is joined before the context's scheduler goes, so it never posts into a destroyed one.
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

  // Queues `work` for the next free thread, starting one when none is free and the pool is below
  // kMaxSendThreads. Refused with the reason once the pool is stopping, or when it has no thread
  // and none can start; a thread that cannot start while others run leaves the work in line.
  [[nodiscard]] std::expected<void, std::string> submit(std::optional<http::CancelSignal> cancel,
                                                        std::function<void()> work);
  // Whether a stop has begun (its sends were cancelled by it, not by their users).
  bool stopping() const { return stopping_.load(); }
  TimelineWriter& timelines() { return writer_; }
  // Waits as long as it takes when `limit` is none.
  SendStopReport stop(std::optional<std::chrono::milliseconds> limit);
  std::size_t thread_count() const;

 private:
  struct Job {
    std::optional<http::CancelSignal> cancel;
    std::function<void()> work;
  };

  void shutdown() override;
  void loop();

  mutable checks::TrackedMutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::list<std::shared_ptr<Job>> running_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
  TimelineWriter writer_;
};

SendPool& send_pool(const boost::asio::any_io_executor& executor);

// Runs `work()` on the pool of the awaiting coroutine's context and resumes the caller on its
// executor with the result; `refused(reason)` is the result when the pool will not take it.
// `cancel` is set when the pool stops before the work ends.
template <class R>
boost::asio::awaitable<R> run_on_send_pool(std::function<R()> work,
                                           std::optional<http::CancelSignal> cancel,
                                           std::function<R(std::string)> refused) {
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
        std::move(cancel), [complete, work = std::move(work)]() mutable { complete(work()); });
    if (!submitted) complete(refused(std::move(submitted.error())));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      initiation, boost::asio::use_awaitable);
}

}  // namespace quib::send::detail
