// Worker threads of the runtime and its blocking pool.
#include "quib/shell/runtime.hpp"

#include <exception>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace quib::shell {
namespace {

// Destroys the handlers that a stopped io_context or thread pool still holds, as its destructor
// would. Asio keeps that step protected; a pointer to the member formed here may be applied to
// any execution context.
struct PendingWork : boost::asio::io_context {
  static void destroy_in(boost::asio::execution_context& context) {
    void (boost::asio::execution_context::*shut_down)() = &PendingWork::shutdown;
    (context.*shut_down)();
  }
};

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::size_t outside)
    : guard_(boost::asio::make_work_guard(context_)),
      blocking_(blocking == 0 ? 1 : blocking),
      outside_(outside, kOutsideThreadsMost),
      lookups_(kOutsideThreadsMost) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::awaitable<void> run_task(boost::asio::thread_pool& pool, std::move_only_function<void()> task) {
  // A cancel of the caller is not passed on: the task is a plain function that runs to its end
  // anyway, and Asio 1.81's co_spawn stops the program when a cancel reaches a coroutine that has
  // finished its work and is on its way back.
  auto running = boost::asio::co_spawn(
      pool, [task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        task();
        co_return;
      },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_await std::move(running);
}

namespace {

// A task on the outside threads. It runs on its thread; the caller resumes on its own executor,
// which its handler keeps busy until then. A `stoppable` task hears its caller's cancel through
// its stop alone (Asio 1.81's co_spawn stops the program when a cancel reaches a coroutine on its
// way back): the slot's handler only requests the stop, and is taken off the slot on the caller's
// executor just before the caller resumes, so no cancel comes after the operation has ended.
// Otherwise a cancel is not passed on, as with the pool.
boost::asio::awaitable<void> run_outside_task(OutsideThreads& threads,
                                              std::move_only_function<void(std::stop_token)> task, bool stoppable) {
  auto initiate = [&threads, stoppable](auto handler, std::move_only_function<void(std::stop_token)> work) {
    auto busy = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (!stoppable) slot = {};
    // A stop state only where a cancel can reach the task.
    std::stop_source stop = slot.is_connected() ? std::stop_source() : std::stop_source(std::nostopstate);
    if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) mutable { stop.request_stop(); });
    threads.post([handler = std::move(handler), busy = std::move(busy), work = std::move(work), slot,
                  token = stop.get_token()]() mutable {
      std::exception_ptr failure;
      try {
        work(token);
      } catch (...) {
        failure = std::current_exception();
      }
      work = nullptr;
      auto executor = busy.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), failure, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(failure);
      });
      busy.reset();
    });
  };
  auto running = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      initiate, boost::asio::use_awaitable, std::move(task));
  co_await std::move(running);
}

}  // namespace

boost::asio::awaitable<void> run_task(OutsideThreads& threads, std::move_only_function<void()> task) {
  return run_outside_task(threads, [task = std::move(task)](std::stop_token) mutable { task(); }, false);
}

boost::asio::awaitable<void> run_stoppable(OutsideThreads& threads,
                                           std::move_only_function<void(std::stop_token)> task) {
  return run_outside_task(threads, std::move(task), true);
}

boost::asio::awaitable<void> OutsideTrip::operator()(std::move_only_function<void()> task) const {
  return run_task(*threads, std::move(task));
}

boost::asio::awaitable<void> PoolTrip::operator()(std::move_only_function<void()> task) const {
  return run_task(*pool, std::move(task));
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  context_.stop();
  bool all_joined = true;
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.detach();
      all_joined = false;
    }
  }
  blocking_.stop();
  (void)lookups_.stop(kLookupStopLimit);
  outside_.stop();
  blocking_.join();
  // The dropped work goes now, not with the contexts: a task parked on a timer, a socket, a
  // channel or a pool's queue holds what it uses (the application among them), and the
  // application owns this runtime, so only this ends that circle. Not from a worker, which may
  // still be inside run().
  // A task let go of this way may post work as it goes (a token handed back, a waiter woken):
  // a second round takes that too.
  if (all_joined) {
    for (int round = 0; round < 2; ++round) {
      PendingWork::destroy_in(context_);
      PendingWork::destroy_in(blocking_);
      outside_.drop_pending();
    }
  }
}

}  // namespace quib::shell
