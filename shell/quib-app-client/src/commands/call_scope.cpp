/*
 * Keeps the call a thread is working for in a thread-local, and passes a cancel on to the work
 * that call started. Stops are registered under a lock but run outside it, so a stop may call back
 * into its scope. Registrations end when their returned hold is released.
 */
#include "call_scope.hpp"

#include <utility>
#include <vector>

namespace quib::app_client::app_commands {
namespace {
thread_local std::shared_ptr<CallScope> current;
}  // namespace

std::shared_ptr<void> CallScope::on_cancel(std::function<void()> stop) {
  std::uint64_t id = 0;
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      id = next_++;
      stops_.emplace(id, std::move(stop));
      registered = true;
    }
  }
  // A cancel that came first has already emptied the map, so a stop stored now would never run.
  if (!registered) {
    stop();
    return nullptr;
  }
  // The pointer is null, yet its deleter still runs when the last copy goes; testing the hold as a
  // bool says nothing about registration.
  return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), id](void*) {
    if (auto scope = weak.lock()) {
      std::lock_guard lock(scope->mutex_);
      scope->stops_.erase(id);
    }
  });
}

void CallScope::cancel() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Moving the stops out means a second cancel finds none, and a hold released later erases an
    // absent id harmlessly.
    for (auto& [id, stop] : stops_) stops.push_back(std::move(stop));
    stops_.clear();
  }
  for (auto& stop : stops) stop();
}

CallerCancel CallScope::cancel_of_started() {
  auto source = std::make_shared<std::stop_source>();
  auto registered = on_cancel([source] { source->request_stop(); });
  // Owns the scope, because the stop registered above is lost once the scope dies.
  std::shared_ptr<void> hearing(nullptr, [scope = shared_from_this(), registered = std::move(registered)](void*) {});
  return CallerCancel(source->get_token(), std::move(hearing));
}

void CallScope::keep(std::shared_ptr<void> hearing) {
  const std::lock_guard lock(mutex_);
  hearing_.push_back(std::move(hearing));
}

std::shared_ptr<void> CallsInFlight::hold(const std::shared_ptr<CallScope>& scope) {
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    id = next_++;
    calls_.emplace(id, scope);
  }
  // Captures a plain `this`: the registry must outlive its holds.
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    const std::lock_guard lock(mutex_);
    calls_.erase(id);
  });
}

void CallsInFlight::cancel_all() {
  std::vector<std::shared_ptr<CallScope>> running;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, call] : calls_) {
      if (auto scope = call.lock()) running.push_back(std::move(scope));
    }
  }
  for (const auto& scope : running) scope->cancel();
}

std::shared_ptr<CallScope> this_call() { return current; }

CallerCancel cancel_of_started_work() { return current ? current->cancel_of_started() : CallerCancel(); }

void set_call_on_thread(std::shared_ptr<CallScope> scope) { current = std::move(scope); }

// Keeping the previous scope lets these nest.
CallOnThread::CallOnThread(std::shared_ptr<CallScope> scope) : before_(std::exchange(current, std::move(scope))) {}
CallOnThread::~CallOnThread() { current = std::move(before_); }

void warn_caller(const std::string& warning) {
  if (current) current->warn(warning);
}

}  // namespace quib::app_client::app_commands
