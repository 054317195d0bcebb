// The main-thread loop: tasks posted to the event loop's strand (now or after a delay), and the
// run that reports Ready, waits for an exit request, then reports the exit.
#include "quib/shell/app.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app_inner.hpp"

namespace quib::shell {

namespace asio = boost::asio;

std::expected<void, ShellError> App::run_on_main_thread(std::function<void()> task) const {
  if (inner_->shutting_down) return std::unexpected(ShellError{"the event loop has stopped"});
  asio::post(*inner_->event_loop, std::move(task));
  return {};
}

std::expected<void, ShellError> App::run_on_main_thread_after(std::chrono::milliseconds delay,
                                                             std::function<void()> task) const {
  if (inner_->shutting_down) return std::unexpected(ShellError{"the event loop has stopped"});
  auto timer = std::make_shared<asio::steady_timer>(*inner_->event_loop, delay);
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& error) {
    if (!error) task();
  });
  return {};
}

int App::run(std::function<void(App&, RunEvent)> on_event) {
  on_event(*this, RunEvent::Ready);
  int code = 0;
  {
    std::unique_lock lock(inner_->exit_mutex);
    inner_->exit_wake.wait(lock, [&] { return inner_->exit_code.has_value(); });
    code = *inner_->exit_code;
  }
  on_event(*this, RunEvent::ExitRequested);
  on_event(*this, RunEvent::Exit);
  return code;
}

void App::request_exit(int code) {
  std::lock_guard lock(inner_->exit_mutex);
  if (!inner_->exit_code) inner_->exit_code = code;
  inner_->exit_wake.notify_all();
}

}  // namespace quib::shell
