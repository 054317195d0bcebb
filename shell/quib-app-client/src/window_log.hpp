// The log's output to the windows. A line is handed to a strand of the runtime and sent from
// there, never on the logging thread: code may log while it holds a lock that sending an event
// takes too (the IPC server's), and the strand keeps the lines in order.
//
// Kept in the application's state while attached, so that a task can send an event after the
// lines logged before it: a front end that tells what happened by a warning (a WebSocket
// connection that ended without a close frame) must hear the warning before the record it
// explains.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/shell/app.hpp"

namespace quib::app_client {

class WindowLogOutput {
 public:
  WindowLogOutput();
  ~WindowLogOutput();
  WindowLogOutput(const WindowLogOutput&) = delete;
  WindowLogOutput& operator=(const WindowLogOutput&) = delete;

  // From here lines go to `app`'s windows; before it, and after detach(), nowhere.
  void attach(shell::App app);
  void detach();
  // One line, level name first. Never logs, never waits.
  void deliver(std::string_view level, std::string_view line);
  // `then` once every line delivered before this call has been sent to the windows: what `then`
  // sends reaches each window after those lines. At once when detached. `then` must not wait.
  void after_lines(std::move_only_function<void()> then);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Completes once the lines logged so far have been sent to the windows of `weak` (at once
// without a window output or an application).
boost::asio::awaitable<void> log_lines_sent(shell::WeakApp weak);

}  // namespace quib::app_client
