// The application handle's life: made with its runtime and event loop, asked to restart, shut
// down. Shutdown empties the registry and the handlers, which hold handles to the application, so
// that nothing keeps it alive after. Each other concern of the handle has a source of its own.
#include "quib/shell/app.hpp"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quib/codec/json.hpp"

#include <boost/asio/strand.hpp>

#include "app_inner.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::shell {

namespace asio = boost::asio;

std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ShellError::debug() const { return "ShellError(" + json_text(text) + ")"; }

App App::create(AppPaths paths, std::size_t worker_threads, std::size_t blocking_threads) {
  auto inner = std::make_shared<AppInner>();
  inner->paths = std::move(paths);
  inner->runtime = std::make_unique<Runtime>(worker_threads, blocking_threads);
  inner->event_loop.emplace(asio::make_strand(inner->runtime->context().get_executor()));
  App app(std::move(inner));
  app.listen_to_front_ends();
  return app;
}

const AppPaths& App::paths() const { return inner_->paths; }

Runtime& App::runtime() const { return *inner_->runtime; }

void App::set_front_end(std::shared_ptr<FrontEnd> front_end) {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->front_end = std::move(front_end);
}

void App::restart() {
  inner_->restart = true;
  request_exit(0);
}

bool App::restart_requested() const { return inner_->restart; }

bool App::is_shutting_down() const { return inner_->shutting_down; }

void App::shutdown() {
  {
    std::lock_guard lock(inner_->dialogs_mutex);
    inner_->shutting_down = true;
  }
  inner_->runtime->stop();
  set_front_end(nullptr);
  // Services may hold the handle (event sinks), so the registry is emptied to end those cycles;
  // window handlers and menu handlers hold handles too.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(inner_->state_mutex);
    states.swap(inner_->states);
  }
  std::map<HandlerId, WindowEventHandler> handlers;
  std::map<std::string, MenuHandler, std::less<>> menus;
  DialogPresenter presenter;
  {
    std::lock_guard lock(inner_->handlers_mutex);
    handlers.swap(inner_->window_handlers);
    menus.swap(inner_->menu_handlers);
    presenter.swap(inner_->dialog_presenter);
  }
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(inner_->windows_mutex);
    for (const auto& [label, state] : inner_->windows) windows.push_back(state);
  }
  std::vector<std::map<HandlerId, WindowEventHandler>> window_handlers;
  for (const auto& state : windows) {
    std::lock_guard lock(state->mutex);
    window_handlers.push_back(std::move(state->handlers));
    state->handlers.clear();
  }
  // Destroyed outside the lock: a listener's captures may wake tasks that use the shell.
  AppInner::EventListeners listeners;
  std::map<std::string, UnheardHandler, std::less<>> unheard;
  {
    std::lock_guard lock(inner_->listeners_mutex);
    listeners.swap(inner_->listeners);
    unheard.swap(inner_->unheard);
    inner_->listener_events.clear();
  }
}

}  // namespace quib::shell
