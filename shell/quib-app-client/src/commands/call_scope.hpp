// What one call tells its own caller while it runs (the warnings its work raises), and what stops
// the work it started when its caller cancels it. The entry makes one for each call and sets it
// on the thread the command's body starts on, just before the body starts: a body takes it with
// this_call() before its first suspension, and the blocking work of a body reaches it through
// the CallOnThread its body set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quib/app_client/caller_cancel.hpp"

namespace quib::app_client::app_commands {

class CallScope : public std::enable_shared_from_this<CallScope> {
 public:
  using Warn = std::function<void(const std::string&)>;
  explicit CallScope(Warn warn = {}) : warn_(std::move(warn)) {}
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // To the caller alone; nothing when it hears no warnings. The log is the raiser's to write.
  void warn(const std::string& warning) const {
    if (warn_) warn_(warning);
  }
  // A call of no window (the front door's windowless `quib call`), whose caller hears the
  // warnings a front end would have shown in its place: work done only to warn is done for it
  // alone. Set before the body starts.
  void set_windowless() { windowless_ = true; }
  bool windowless() const { return windowless_ && warn_; }

  // `stop` runs once when the caller cancels the call (at once when it has already), until the
  // hold given back goes: the work it stops has ended by then.
  [[nodiscard]] std::shared_ptr<void> on_cancel(std::function<void()> stop);
  // Runs every stop registered, each once, outside the lock; any thread.
  void cancel();

  // The cancel for work the call leaves running after its reply (a WebSocket connection, a gRPC
  // call): requested when the caller cancels, in the call or after it, for as long as the work
  // holds it (it keeps this scope, and with it what hears the cancel).
  CallerCancel cancel_of_started();
  // What hears the caller's cancel (its event, the end of its session), kept as long as the scope.
  void keep(std::shared_ptr<void> hearing);

 private:
  Warn warn_;
  bool windowless_ = false;
  std::vector<std::shared_ptr<void>> hearing_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> stops_;
};

// The calls running now: the program's end cancels them all, as their callers' sessions are gone
// by then and what they wait on (a server's reflection, a remote) would hold the end up.
class CallsInFlight {
 public:
  // Holds `scope` as running until the hold goes.
  [[nodiscard]] std::shared_ptr<void> hold(const std::shared_ptr<CallScope>& scope);
  // Cancels every call running now; outside the lock.
  void cancel_all();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::weak_ptr<CallScope>> calls_;
};

// The scope of the call whose body starts on this thread; none outside a call.
std::shared_ptr<CallScope> this_call();

// this_call()'s cancel of the work it leaves running (CallScope::cancel_of_started); none
// outside a call. Taken before the body's first suspension, as this_call() is.
CallerCancel cancel_of_started_work();

// Sets `scope` as this thread's call, for the body about to start here (the entry's).
void set_call_on_thread(std::shared_ptr<CallScope> scope);

// Sets `scope` as this thread's call while it lasts (the entry before a body starts, a body's
// blocking work on its pool thread).
class CallOnThread {
 public:
  explicit CallOnThread(std::shared_ptr<CallScope> scope);
  ~CallOnThread();
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;

 private:
  std::shared_ptr<CallScope> before_;
};

// A warning of the call running on this thread to its caller; nothing outside a call.
void warn_caller(const std::string& warning);

}  // namespace quib::app_client::app_commands
