/*
 * Passes log lines to the application's windows through a strand that exists only while an
 * application is attached. The mutex guards the weak application handle and the strand; both are
 * copied out under it and used after it is released. Lines and follow-up work go onto the same
 * strand, which is what gives them their order.
 */
#include "window_log.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "quib/app_client/app.hpp"
#include "quib/codec/json.hpp"
#include "quib/plugins/async.hpp"

namespace quib::app_client {

namespace asio = boost::asio;

struct WindowLogOutput::State {
  using Strand = asio::strand<asio::any_io_executor>;
  std::mutex mutex;
  std::optional<shell::WeakApp> app;  // guarded by mutex
  std::optional<Strand> strand;       // guarded by mutex
};

WindowLogOutput::WindowLogOutput() : state_(std::make_unique<State>()) {}
WindowLogOutput::~WindowLogOutput() = default;

void WindowLogOutput::attach(shell::App app) {
  const std::lock_guard lock(state_->mutex);
  state_->strand.emplace(asio::make_strand(app.runtime().executor()));
  state_->app.emplace(app);
}

// Stops later lines only. A line already posted carries its own weak handle and is still sent if
// the application is alive when its turn comes.
void WindowLogOutput::detach() {
  const std::lock_guard lock(state_->mutex);
  state_->app.reset();
  state_->strand.reset();
}

void WindowLogOutput::deliver(std::string_view level, std::string_view line) {
  std::optional<shell::WeakApp> app;
  std::optional<State::Strand> strand;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->app) return;
    app = state_->app;
    strand = state_->strand;
  }
  codec::Json payload{{"level", level}, {"message", line}};
  // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
  // handler would throw out of the logging call.
  asio::post(*strand, [app = std::move(*app),
                       text = payload.dump(-1, ' ', false, codec::Json::error_handler_t::replace)] {
    // Cannot fail, and a log line has nowhere to report a failure to.
    if (auto running = app.lock()) (void)running->emit_all(kLogEvent, text);
  });
}

void WindowLogOutput::after_lines(std::move_only_function<void()> then) {
  std::optional<State::Strand> strand;
  {
    const std::lock_guard lock(state_->mutex);
    strand = state_->strand;
  }
  if (!strand) {
    then();
    return;
  }
  // Behind every line posted so far: the strand runs its work in the order it was posted.
  asio::post(*strand, std::move(then));
}

asio::awaitable<void> log_lines_sent(shell::WeakApp weak) {
  std::shared_ptr<WindowLogOutput> output;
  if (auto app = weak.lock()) output = app->try_state<WindowLogOutput>();
  if (!output) co_return;
  auto sent = std::make_shared<plugins::async::Bell>(co_await asio::this_coro::executor, 1);
  output->after_lines([sent] { (void)sent->try_send(boost::system::error_code{}); });
  // Gives up this coroutine's share of the output before it suspends, so the wait does not keep
  // the output alive.
  output.reset();
  co_await plugins::async::wait_for(std::move(sent));
}

}  // namespace quib::app_client
