// The plugin manager's channels and locks for coroutines on a multi-threaded runtime: a bounded
// queue whose receiving end ends once every sending end is gone, a latest-value channel, an
// asynchronous mutex, a deadline race, and the one way tasks are started here. Every waiter
// parks on a one-slot concurrent channel of its own (a "bell"), registered under the state's
// lock before it waits, so no wake-up is lost between the check and the wait. Asio's own
// channels drop buffered items when closed and cannot tell that their senders are gone, which
// the manager's protocol relies on.
//
// Who is woken: the mutex and a queue's senders waiting for room are served one at a time in
// the order they came. An unlock hands the lock straight to the first waiter, and a slot freed
// by the receiver is kept for the first waiting sender; nobody arriving later takes either
// first. A waiter handed its turn but cancelled or destroyed before taking it passes the turn
// to the next, so the lock never stays free (nor a slot unused) while others sleep. So a burst
// of N waiters costs O(N), not O(N^2) wake-ups. Receivers (of a queue, of the latest value) and
// condition waiters are woken together: each looks again at state that stays until taken.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace quib::plugins {
namespace asio = boost::asio;
}

namespace quib::plugins::async {

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Whether the runtime behind `executor` has stopped: nothing may complete on it any more (its
// tasks are being destroyed, and their destructors may still wake others).
inline bool runtime_stopped(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return io->context().stopped();
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor().context().stopped();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return runtime_stopped(strand->get_inner_executor());
  }
  return false;
}

// The waiters of one condition, woken together; each looks again at the condition. Guarded by
// its owner's mutex. Only the waiter owns its bell: a waiter whose task is gone (cancelled, or
// destroyed with its runtime) is skipped, so waking never reaches into a runtime that has shut
// down.
class WaitList {
 public:
  std::shared_ptr<Bell> add(const asio::any_io_executor& executor) {
    auto bell = std::make_shared<Bell>(executor, 1);
    bells_.push_back(bell);
    return bell;
  }
  void wake_all() {
    for (auto& weak : bells_) {
      auto bell = weak.lock();
      if (bell && !runtime_stopped(bell->get_executor())) (void)bell->try_send(boost::system::error_code{});
    }
    bells_.clear();
  }

 private:
  std::vector<std::weak_ptr<Bell>> bells_;
};

inline asio::awaitable<void> wait_for(std::shared_ptr<Bell> bell) {
  auto [ignored] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ignored;
}

// Waits until `ready()` holds, checked under `mutex` and looked at again each time `waiters`
// (guarded by that mutex) is woken.
template <class Mutex, class Ready>
asio::awaitable<void> wait_until(Mutex& mutex, WaitList& waiters, Ready ready) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<Bell> bell;
    {
      const std::lock_guard lock(mutex);
      if (ready()) co_return;
      bell = waiters.add(executor);
    }
    co_await wait_for(std::move(bell));
  }
}

// Waiters served one at a time in the order they came: the first is handed its turn (the lock,
// or a slot of a queue) and rung. Guarded by its owner's mutex, as are each waiter's flags.
// Only the waiting task owns its waiter, as with WaitList; one whose task is gone is passed over.
class WaitLine {
 public:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : bell(executor, 1) {}
    Bell bell;
    bool handed = false;  // its turn came: it takes it, or passes it on when it leaves
    bool left = false;    // its task gave up before its turn came
  };

  std::shared_ptr<Waiter> join(const asio::any_io_executor& executor) {
    // Waiters that left are dropped as they reach the front; a long line sheds them at once, so
    // a lock held long under many time-outs does not grow it without bound.
    if (line_.size() >= shed_at_) {
      std::erase_if(line_, [](const std::weak_ptr<Waiter>& weak) {
        auto waiter = weak.lock();
        return !waiter || waiter->left;
      });
      shed_at_ = std::max<std::size_t>(64, 2 * line_.size());
    }
    auto waiter = std::make_shared<Waiter>(executor);
    line_.push_back(waiter);
    return waiter;
  }

  // Hands the first waiter still waiting its turn and rings it: false when nobody waits.
  bool hand_on() {
    while (!line_.empty()) {
      auto waiter = line_.front().lock();
      line_.pop_front();
      if (!waiter || waiter->left || runtime_stopped(waiter->bell.get_executor())) continue;
      waiter->handed = true;
      (void)waiter->bell.try_send(boost::system::error_code{});
      return true;
    }
    return false;
  }

  // Rings every waiter without a turn (they look again: the owner has closed) and empties the line.
  void ring_all() {
    for (auto& weak : line_) {
      auto waiter = weak.lock();
      if (waiter && !runtime_stopped(waiter->bell.get_executor())) {
        (void)waiter->bell.try_send(boost::system::error_code{});
      }
    }
    line_.clear();
  }

 private:
  std::deque<std::weak_ptr<Waiter>> line_;
  std::size_t shed_at_ = 64;
};

// A task's place in a WaitLine, left however the task ends unless it took its turn; a turn it
// was handed goes on (the owner's `pass_on_turn`, under the owner's mutex).
template <class Owner>
class Place {
 public:
  Place(Owner owner, std::shared_ptr<WaitLine::Waiter> waiter) : owner_(std::move(owner)), waiter_(std::move(waiter)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (!waiter_) return;
    {
      std::lock_guard lock(owner_->mutex);
      if (waiter_->handed) {
        owner_->pass_on_turn();
      } else {
        waiter_->left = true;
      }
    }
    waiter_.reset();
  }

  // The next ring: its turn, or a look again (the owner closed). A cancelled wait throws
  // operation_aborted, and the place, left, passes on a turn that came meanwhile.
  asio::awaitable<void> ring() {
    auto [error] = co_await waiter_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) throw boost::system::system_error(error);
  }
  // Under the owner's mutex.
  bool handed() const { return waiter_->handed; }
  void took_turn() { waiter_.reset(); }

 private:
  Owner owner_;
  std::shared_ptr<WaitLine::Waiter> waiter_;
};

// ---- bounded queue ----

template <class T>
struct QueueState {
  explicit QueueState(std::size_t room) : capacity(room) {}
  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t kept = 0;  // free slots handed to waiting senders that have not filled them yet
  std::size_t senders = 0;
  bool receiver_open = true;
  WaitList readers;  // the receiver, waiting for an item or for the last sender to go
  WaitLine writers;  // senders waiting for room, in order

  // Under the mutex: room for a sender that comes now (none while a slot is kept for another).
  bool has_room() const { return items.size() + kept < capacity; }
  // Under the mutex: a free slot goes to the first sender waiting for room.
  void pass_on() {
    if (receiver_open && has_room() && writers.hand_on()) ++kept;
  }
  // Under the mutex: the slot kept for a sender that left goes to the next.
  void pass_on_turn() {
    --kept;
    pass_on();
  }
  void push(T value) {
    items.push_back(std::move(value));
    readers.wake_all();
  }
};

enum class Offer : std::uint8_t { Sent, Full, Closed };

// A sending end. Copies count as further senders; the queue ends for the receiver (after the
// items already queued) once every sending end is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Without waiting: Full when the queue holds its capacity (or senders wait for room),
  // Closed when the receiver is gone.
  Offer try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return Offer::Closed;
    if (!state_->has_room()) return Offer::Full;
    state_->push(std::move(value));
    return Offer::Sent;
  }

  // Waits for room, after the senders that waited first; false (the value dropped) when the
  // receiver is gone.
  asio::awaitable<bool> send(T value) const {
    auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<WaitLine::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_open) co_return false;
      if (state->has_room()) {
        state->push(std::move(value));
        co_return true;
      }
      waiter = state->writers.join(executor);
    }
    Place<std::shared_ptr<QueueState<T>>> place(state, std::move(waiter));
    while (true) {
      co_await place.ring();
      std::lock_guard lock(state->mutex);
      if (!state->receiver_open) co_return false;
      if (place.handed()) {
        --state->kept;
        place.took_turn();
        state->push(std::move(value));
        co_return true;
      }
    }
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readers.wake_all();
    }
    state_.reset();
  }
  std::shared_ptr<QueueState<T>> state_;
};

// The one receiving end. Dropping it (or close()) makes every send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The next item; none once the queue is empty and every sender is gone.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Bell> bell;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          T value = std::move(state->items.front());
          state->items.pop_front();
          state->pass_on();
          co_return std::optional<T>(std::move(value));
        }
        if (state->senders == 0) co_return std::nullopt;
        bell = state->readers.add(executor);
      }
      co_await wait_for(std::move(bell));
    }
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    state_->items.clear();
    state_->writers.ring_all();
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- latest-value channel ----

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  WaitList waiters;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  explicit operator bool() const { return state_ != nullptr; }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_sender() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders > 0;
  }
  // Waits for a value newer than the last one this receiver saw: true, or false once every
  // sender is gone without one.
  asio::awaitable<bool> changed() {
    auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
      std::shared_ptr<Bell> bell;
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (state->senders == 0) co_return false;
        bell = state->waiters.add(executor);
      }
      co_await wait_for(std::move(bell));
    }
  }

 private:
  std::shared_ptr<WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(T initial) : state_(std::make_shared<WatchState<T>>(std::move(initial))) {
    attach();
  }
  WatchSender(const WatchSender& other) : state_(other.state_) { attach(); }
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { reset(); }

  void send(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  // This sending end goes; receivers learn it once no sender is left.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiters.wake_all();
    }
    state_.reset();
  }

 private:
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<WatchState<T>> state_;
};

// ---- asynchronous mutex ----

// Held across suspensions (unlike std::mutex). Taken in the order the lockers came: an unlock
// hands the lock straight to the first waiter, and a waiter cancelled or destroyed after being
// handed it hands it on.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<WaitLine::Waiter> waiter;
    {
      std::lock_guard lock(state_.mutex);
      if (!state_.locked) {
        state_.locked = true;
        co_return Guard(this);
      }
      waiter = state_.waiters.join(executor);
    }
    Place<State*> place(&state_, std::move(waiter));
    while (true) {
      co_await place.ring();
      std::lock_guard lock(state_.mutex);
      if (place.handed()) {
        place.took_turn();
        co_return Guard(this);
      }
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool locked = false;
    WaitLine waiters;
    // Under the mutex: the lock goes to the first waiter, or is free when none waits.
    void pass_on() {
      if (!waiters.hand_on()) locked = false;
    }
    void pass_on_turn() { pass_on(); }
  };

  void unlock() {
    std::lock_guard lock(state_.mutex);
    state_.pass_on();
  }
  State state_;
};

// ---- deadlines and tasks ----

// Runs `body` on a strand of the calling task's executor. Asio's awaitable operators (`||`,
// `&&`) keep one cancellation state for their branches, which is not safe across threads: every
// race here runs on a strand, so its branches never run at once on the runtime's workers.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> body) {
  const auto executor = co_await asio::this_coro::executor;
  auto running = asio::co_spawn(asio::make_strand(executor), std::move(body), asio::use_awaitable);
  auto result = co_await std::move(running);
  co_return result;
}

// The operation's result, or none when `deadline` comes first (the operation is cancelled).
template <class T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> operation,
                                        std::chrono::steady_clock::time_point deadline) {
  auto race = [](asio::awaitable<T> op,
                 std::chrono::steady_clock::time_point when) -> asio::awaitable<std::optional<T>> {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, when);
    auto both = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(both);
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
  };
  auto raced = on_strand(race(std::move(operation), deadline));
  auto result = co_await std::move(raced);
  co_return result;
}

inline asio::awaitable<bool> until(asio::awaitable<void> operation,
                                   std::chrono::steady_clock::time_point deadline) {
  auto race = [](asio::awaitable<void> op,
                 std::chrono::steady_clock::time_point when) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, when);
    auto both = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(both);
    co_return result.index() == 0;
  };
  auto raced = on_strand(race(std::move(operation), deadline));
  const bool done = co_await std::move(raced);
  co_return done;
}

// A deadline `timeout` from now; a time-out too large to add never expires.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Starts a task of the manager. What escapes it is logged on `log` with the task's name, never
// dropped; the tasks end when their channels do.
template <class Task>
void spawn(const asio::any_io_executor& executor, spdlog::logger& log, std::string name,
           Task task) {
  asio::co_spawn(executor, std::move(task),
                 [&log, name = std::move(name)](std::exception_ptr escaped, auto&&...) {
                   if (!escaped) return;
                   try {
                     std::rethrow_exception(escaped);
                   } catch (const boost::system::system_error& error) {
                     // Cancelled at shutdown: the runtime is going away with the task.
                     if (error.code() == asio::error::operation_aborted) return;
                     log.error("Task {} failed: {}", name, error.what());
                   } catch (const std::exception& error) {
                     log.error("Task {} failed: {}", name, error.what());
                   } catch (...) {
                     log.error("Task {} failed", name);
                   }
                 });
}

}  // namespace quib::plugins::async
