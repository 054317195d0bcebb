// Message dialogs: shown by the embedder's presenter when it has one, else asked of the front ends
// as a request that an event of the request's own name answers. A dialog nobody is left to answer,
// or one still open at shutdown, answers false.
#include "quib/shell/app.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quib/codec/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_inner.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::shell {

namespace asio = boost::asio;

namespace {

// One dialog waiting for its answer: answered once, by the front end's event, or with false when
// no front end is left to answer or the application shuts down.
struct PendingDialog {
  std::mutex mutex;
  std::function<void(bool)> answered;
  ListenerId listener = 0;

  bool waiting() {
    std::lock_guard lock(mutex);
    return answered != nullptr;
  }
  // Takes the answer function; empty when the dialog was answered already.
  std::function<void(bool)> take() {
    std::lock_guard lock(mutex);
    return std::exchange(answered, nullptr);
  }
};

// Answers once, with the first of the front end's answer and the watch's giving up.
void answer_dialog(const WeakApp& app, const std::shared_ptr<PendingDialog>& dialog, bool answer) {
  auto answer_once = dialog->take();
  if (!answer_once) return;
  if (auto live = app.lock()) live->unlisten(dialog->listener);
  answer_once(answer);
}

// Looks again now and then: a dialog whose front ends all went away is closed unanswered. A
// timer, not a thread: nothing is held while the user decides.
asio::awaitable<void> watch_dialog(std::shared_ptr<PendingDialog> dialog, std::shared_ptr<FrontEnd> ends,
                                   WeakApp app) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (dialog->waiting()) {
    timer.expires_after(std::chrono::milliseconds(500));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto live = app.lock();
    if (!live || live->is_shutting_down() || !ends->has_clients()) answer_dialog(app, dialog, false);
  }
}

// The request the front ends show: its id, title, message, kind and buttons.
std::string dialog_request(const std::string& id, const MessageDialog& dialog) {
  static constexpr const char* kKinds[] = {"info", "warning", "error"};
  nlohmann::json buttons = nlohmann::json::array();
  if (dialog.buttons) {
    buttons = {dialog.buttons->first, dialog.buttons->second};
  } else {
    buttons = {"OK"};
  }
  const nlohmann::json payload{{"id", id},
                               {"title", dialog.title},
                               {"message", dialog.message},
                               {"kind", kKinds[static_cast<std::size_t>(dialog.kind)]},
                               {"buttons", std::move(buttons)}};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void App::set_dialog_presenter(DialogPresenter presenter) {
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->dialog_presenter = std::move(presenter);
}

void App::ask_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered) {
  DialogPresenter presenter;
  {
    std::lock_guard lock(inner_->handlers_mutex);
    presenter = inner_->dialog_presenter;
  }
  if (presenter) {
    // A presenter of the embedder's own is a blocking function.
    asio::post(inner_->runtime->blocking(), [presenter = std::move(presenter), dialog, answered = std::move(answered)] {
      answered(presenter(dialog));
    });
    return;
  }

  // The default: a request to the front ends, answered by an event of the request's own name.
  auto front_end = inner_->current_front_end();
  if (!front_end || !front_end->has_clients() || inner_->shutting_down) {
    asio::post(inner_->runtime->context(), [answered = std::move(answered)] { answered(false); });
    return;
  }
  std::string id;
  {
    std::lock_guard lock(inner_->dialogs_mutex);
    id = "dialog-" + std::to_string(inner_->next_dialog++);
  }
  auto pending = std::make_shared<PendingDialog>();
  pending->answered = std::move(answered);
  const ListenerId listener = listen(id, [pending, app = WeakApp(*this)](ListenerId, const std::string& payload) {
    answer_dialog(app, pending, payload == "true");
  });
  {
    std::lock_guard lock(pending->mutex);
    pending->listener = listener;
  }
  (void)deliver(std::nullopt, kDialogEvent, dialog_request(id, dialog), false);
  asio::co_spawn(inner_->runtime->context(), watch_dialog(pending, front_end, WeakApp(*this)), asio::detached);
}

asio::awaitable<bool> ask_dialog(App app, MessageDialog dialog) {
  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  app.ask_message_dialog(dialog, [answer](bool confirmed) { (void)answer->try_send(boost::system::error_code{}, confirmed); });
  auto [error, confirmed] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !error && confirmed;
}

bool App::show_message_dialog(const MessageDialog& dialog) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> value;
  };
  auto answer = std::make_shared<Answer>();
  ask_message_dialog(dialog, [answer](bool confirmed) {
    std::lock_guard lock(answer->mutex);
    answer->value = confirmed;
    answer->ready.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  while (!answer->value) {
    // The runtime stops at shutdown and drops the dialog unanswered.
    if (answer->ready.wait_for(lock, std::chrono::milliseconds(500), [&] { return answer->value.has_value(); })) break;
    if (inner_->shutting_down) return false;
  }
  return *answer->value;
}

}  // namespace quib::shell
