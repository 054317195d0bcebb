// The asynchronous runtime: one io_context run by a few worker threads (coroutines, sockets,
// timers), a thread pool for blocking work (database, files), and threads for blocking work that
// waits on the outside (the network, another program), and threads for lookups of the system
// resolver: a slow server never holds a thread that database work needs, nor one that another
// server's caller waits for. Includes Asio: only the
// few sources that start tasks include this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quib::shell {

// Threads for tasks that wait on the outside: each task runs on a thread free at once, or on one
// started for it, so a server that never answers holds only the thread of its own task. The
// `kept` threads start with it; at most `most` run at once (tasks past that wait their turn),
// and a thread beyond the kept ones ends once it has had no task for `idle_end`.
class OutsideThreads {
 public:
  OutsideThreads(std::size_t kept, std::size_t most, std::chrono::milliseconds idle_end = std::chrono::minutes(1));
  ~OutsideThreads();
  OutsideThreads(const OutsideThreads&) = delete;
  OutsideThreads& operator=(const OutsideThreads&) = delete;

  // Once stopped, the task is kept unrun for drop_pending.
  void post(std::move_only_function<void()> task);
  // Lets the running tasks end and joins every thread; the tasks still waiting stay, unrun.
  void stop();
  // Destroys the tasks a stop left unrun.
  void drop_pending();
  // The threads that run or wait for a task.
  std::size_t threads() const;

 private:
  // Under the lock.
  void start_thread();
  void run(std::list<std::thread>::iterator self);

  const std::size_t kept_;
  const std::size_t most_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // ended for want of work, not joined yet
  std::size_t idle_ = 0;  // threads without a task: started and not yet waiting, or waiting
  bool stopping_ = false;
};

// Threads for lookups of the system resolver, which nothing can stop: getaddrinfo returns when
// the name server answers or its time runs out (10 s and more with the defaults). Each lookup
// runs on a thread of its own, up to `most` at once (lookups past that wait their turn), as many
// as the outside threads may run; a thread ends when no lookup waits. A lookup touches only the answer it shares with its asker,
// and wakes the asker only while it waits: so at the stop, a lookup still running is let go to
// end on its thread, unjoined, instead of holding up the program's end.
class LookupThreads {
 public:
  explicit LookupThreads(std::size_t most);
  ~LookupThreads();
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;

  // Once stopped, or when no thread can start for it and none runs, the lookup is destroyed
  // unrun (its asker hears so from its destructor).
  void post(std::move_only_function<void()> lookup);
  // Destroys the lookups still waiting, waits up to `limit` for the running ones and joins their
  // threads; the threads still in a lookup then are let go. Returns how many.
  std::size_t stop(std::chrono::milliseconds limit);
  // The threads in a lookup now, let go ones included.
  std::size_t running() const;
  // `post` as the runner the libraries take (http::LookupRunner, ws::ManagerOptions::lookups);
  // it must not outlive these threads.
  std::function<void(std::move_only_function<void()>)> runner();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking, std::size_t outside = kOutsideThreads);
  // The outside threads kept while none waits, and the most that run at once.
  static constexpr std::size_t kOutsideThreads = 16;
  static constexpr std::size_t kOutsideThreadsMost = 256;
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::thread_pool& blocking() { return blocking_; }
  OutsideThreads& outside() { return outside_; }
  LookupThreads& lookups() { return lookups_; }
  // How long the stop leaves running lookups to end before it lets them go.
  static constexpr std::chrono::milliseconds kLookupStopLimit{100};

  // Ends the workers once running handlers return; pending work is dropped. Idempotent.
  void stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  OutsideThreads outside_;
  LookupThreads lookups_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// Runs `task()` on `pool` and resumes the caller once it has returned, or rethrows what it threw.
// The one place that spawns onto a pool: Asio's co_spawn is compiled once, not once per caller.
boost::asio::awaitable<void> run_task(boost::asio::thread_pool& pool, std::move_only_function<void()> task);
// The same on the outside threads.
boost::asio::awaitable<void> run_task(OutsideThreads& threads, std::move_only_function<void()> task);
// The same for a task that can stop where it waits: a cancel of the caller requests the stop of
// the token it is given, and the caller still resumes only once the task has returned. A caller
// that can be cancelled runs on a strand (the cancel and the task's end meet there).
boost::asio::awaitable<void> run_stoppable(OutsideThreads& threads,
                                           std::move_only_function<void(std::stop_token)> task);

// A task's trip to `pool` (run_task).
struct PoolTrip {
  boost::asio::thread_pool* pool;
  boost::asio::awaitable<void> operator()(std::move_only_function<void()> task) const;
};

// A task's trip to the outside threads.
struct OutsideTrip {
  OutsideThreads* threads;
  boost::asio::awaitable<void> operator()(std::move_only_function<void()> task) const;
};

// `work()` handed as a task to `trip` (a call that gives an awaitable<void>, ending once the task
// has run), and its result. `work` goes with the task and ends where the task does; the result is
// handed back in the caller's frame, and `trip` is kept until then. One coroutine for each result
// type, not for each piece of work.
template <class R, class Trip>
boost::asio::awaitable<R> run_returning(Trip trip, std::move_only_function<R()> work) {
  // Each awaitable is named first: g++ 12 mishandles the lifetime of temporaries in a co_await.
  if constexpr (std::is_void_v<R>) {
    auto running = trip(std::move(work));
    co_await std::move(running);
  } else {
    std::optional<R> result;
    auto running = trip(std::move_only_function<void()>([&result, work = std::move(work)]() mutable { result.emplace(work()); }));
    co_await std::move(running);
    co_return std::move(*result);
  }
}

template <class Trip, class F>
auto run_through(Trip trip, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return run_returning<R>(std::move(trip), std::move_only_function<R()>(std::move(work)));
}

// Runs `work()` on `pool` and resumes the caller with its result.
template <class F>
auto run_on(boost::asio::thread_pool& pool, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_through(PoolTrip{&pool}, std::move(work));
}

// On the blocking pool.
template <class F>
auto run_blocking(Runtime& runtime, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_on(runtime.blocking(), std::move(work));
}

// On the threads for work that waits on the outside.
template <class F>
auto run_outside(Runtime& runtime, F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_through(OutsideTrip{&runtime.outside()}, std::move(work));
}

class App;
struct MessageDialog;

// Asks the user (App::ask_message_dialog) from a coroutine: the coroutine waits, no thread does.
boost::asio::awaitable<bool> ask_dialog(App app, MessageDialog dialog);

}  // namespace quib::shell
