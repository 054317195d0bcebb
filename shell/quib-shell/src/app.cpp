// The application handle: registry, windows, events, add-ons and the main-thread loop. Windows
// are records here; a window's front end is whatever the FrontEnd (the IPC server) attaches to
// its label.
#include "quib/shell/app.hpp"

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "quib/shell/permissions.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::shell {

struct WindowState {
  explicit WindowState(WindowConfig config)
      : label(std::move(config.label)),
        url(std::move(config.url)),
        title(std::move(config.title)),
        width(config.width),
        height(config.height),
        x(config.x),
        y(config.y) {}
  const std::string label;
  mutable std::mutex mutex;
  std::string url;
  std::string title;
  double width, height, x, y;
  bool closed = false;
};

struct AppInner {
  AppPaths paths;
  std::unique_ptr<Runtime> runtime;

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  std::string focused;

  mutable std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, Listener>> listeners;
  ListenerId next_listener = 1;

  std::vector<Addon> addons;
  std::function<std::expected<void, std::string>(App&)> setup;
  InvokeHandler invoke_handler;
  std::shared_ptr<FrontEnd> front_end;

  std::mutex exit_mutex;
  std::condition_variable exit_wake;
  std::optional<int> exit_code;

  std::shared_ptr<FrontEnd> current_front_end() const {
    std::lock_guard lock(listeners_mutex);
    return front_end;
  }
};

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

ShellError window_closed() { return {"window closed"}; }

}  // namespace

std::string ShellError::debug() const {
  return "ShellError(" +
         nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

void missing_state(const std::type_info& type) {
  std::fprintf(stderr, "state not managed for type %s\n", demangle(type.name()).c_str());
  std::fflush(stderr);
  std::abort();
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"event":)";
  out += nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += R"(,"payload":)";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

// ---- Window ----

const std::string& Window::label() const { return state_->label; }

WindowInfo Window::info() const {
  std::lock_guard lock(state_->mutex);
  WindowInfo info{state_->label, state_->url,    state_->title, state_->width,
                  state_->height, state_->x,     state_->y,     false,
                  state_->closed};
  if (auto app = app_.lock()) {
    std::lock_guard windows_lock(app->windows_mutex);
    info.focused = app->focused == state_->label;
  }
  return info;
}

std::string Window::url() const {
  std::lock_guard lock(state_->mutex);
  return state_->url;
}

void Window::set_url(std::string url) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->url == url) return;
    state_->url = url;
  }
  if (auto app = app_.lock()) {
    const nlohmann::json payload{{"label", state_->label}, {"url", std::move(url)}};
    App(std::move(app))
        .trigger(kWindowNavigatedEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void Window::set_title(std::string title) {
  std::lock_guard lock(state_->mutex);
  state_->title = std::move(title);
}

void Window::set_size(double width, double height) {
  std::lock_guard lock(state_->mutex);
  state_->width = width;
  state_->height = height;
}

bool Window::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::expected<void, ShellError> Window::focus() {
  auto app = app_.lock();
  if (!app || is_closed()) return std::unexpected(window_closed());
  std::lock_guard lock(app->windows_mutex);
  app->focused = state_->label;
  return {};
}

void Window::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  if (auto app = app_.lock()) {
    std::lock_guard lock(app->windows_mutex);
    auto found = app->windows.find(state_->label);
    if (found != app->windows.end() && found->second == state_) app->windows.erase(found);
    if (app->focused == state_->label) app->focused.clear();
  }
  if (auto app = app_.lock()) {
    App(std::move(app))
        .trigger(kWindowClosedEvent,
                 nlohmann::json(state_->label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

std::expected<void, ShellError> Window::emit(std::string_view event,
                                              std::string payload_json) const {
  auto app = app_.lock();
  if (!app || is_closed()) return std::unexpected(window_closed());
  if (auto front_end = app->current_front_end()) {
    front_end->send_event(state_->label, event_message(event, payload_json));
  }
  return {};
}

App Window::app() const {
  auto app = app_.lock();
  if (!app) {
    std::fprintf(stderr, "window %s outlived its application\n", state_->label.c_str());
    std::abort();
  }
  return App(std::move(app));
}

// ---- App ----

App App::create(AppPaths paths, std::size_t worker_threads, std::size_t blocking_threads) {
  auto inner = std::make_shared<AppInner>();
  inner->paths = std::move(paths);
  inner->runtime = std::make_unique<Runtime>(worker_threads, blocking_threads);
  return App(std::move(inner));
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->states.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::find_state(const std::type_info& type, bool required) const {
  {
    std::lock_guard lock(inner_->state_mutex);
    auto found = inner_->states.find(std::type_index(type));
    if (found != inner_->states.end()) return found->second;
  }
  if (required) missing_state(type);
  return nullptr;
}

std::expected<Window, ShellError> App::create_window(WindowConfig config) {
  if (config.label.empty()) return std::unexpected(ShellError{"window label is empty"});
  std::lock_guard lock(inner_->windows_mutex);
  if (inner_->windows.contains(config.label)) {
    return std::unexpected(ShellError{"a window with label `" + config.label + "` already exists"});
  }
  auto state = std::make_shared<WindowState>(std::move(config));
  inner_->windows.emplace(state->label, state);
  if (inner_->focused.empty()) inner_->focused = state->label;
  return Window(std::move(state), inner_);
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(inner_->windows_mutex);
  auto found = inner_->windows.find(label);
  if (found == inner_->windows.end()) return std::nullopt;
  return Window(found->second, inner_);
}

std::map<std::string, Window> App::windows() const {
  std::lock_guard lock(inner_->windows_mutex);
  std::map<std::string, Window> out;
  for (const auto& [label, state] : inner_->windows) out.emplace(label, Window(state, inner_));
  return out;
}

std::expected<void, ShellError> App::emit_all(std::string_view event,
                                               std::string payload_json) const {
  trigger(event, payload_json);
  if (auto front_end = inner_->current_front_end()) {
    front_end->send_event("", event_message(event, payload_json));
  }
  return {};
}

std::expected<void, ShellError> App::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) const {
  auto window = get_window(label);
  if (!window) return std::unexpected(ShellError{"window not found: " + std::string(label)});
  trigger(event, payload_json);
  return window->emit(event, std::move(payload_json));
}

ListenerId App::listen(std::string event, Listener listener) {
  std::lock_guard lock(inner_->listeners_mutex);
  ListenerId id = inner_->next_listener++;
  inner_->listeners.emplace(id, std::pair{std::move(event), std::move(listener)});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->listeners.erase(id);
}

void App::trigger(std::string_view event, const std::string& payload_json) const {
  // Listeners run outside the lock, so they may remove themselves or add others.
  std::vector<std::pair<ListenerId, Listener>> matching;
  {
    std::lock_guard lock(inner_->listeners_mutex);
    for (const auto& [id, entry] : inner_->listeners) {
      if (entry.first == event) matching.emplace_back(id, entry.second);
    }
  }
  for (auto& [id, listener] : matching) listener(id, payload_json);
}

void App::add_addon(Addon addon) { inner_->addons.push_back(std::move(addon)); }

void App::set_setup(std::function<std::expected<void, std::string>(App&)> setup) {
  inner_->setup = std::move(setup);
}

void App::set_invoke_handler(InvokeHandler handler) { inner_->invoke_handler = std::move(handler); }

void App::set_front_end(std::shared_ptr<FrontEnd> front_end) {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->front_end = std::move(front_end);
}

std::expected<void, std::string> App::build() {
  for (auto& addon : inner_->addons) {
    if (!addon.setup) continue;
    if (auto done = addon.setup(*this); !done) return done;
  }
  if (inner_->setup) return inner_->setup(*this);
  return {};
}

std::vector<std::string> App::addon_names() const {
  std::vector<std::string> names;
  for (const auto& addon : inner_->addons) names.push_back(addon.name);
  return names;
}

void App::invoke(Invocation invocation) const {
  constexpr std::string_view kAddonPrefix = "plugin:";
  std::string_view cmd = invocation.cmd;
  if (cmd.starts_with(kAddonPrefix)) {
    cmd.remove_prefix(kAddonPrefix.size());
    auto bar = cmd.find('|');
    if (bar != std::string_view::npos) {
      std::string_view addon_name = cmd.substr(0, bar);
      std::string_view command = cmd.substr(bar + 1);
      // The one place where the front end's grants are enforced, before any add-on code runs.
      if (auto allowed = check_addon_call(*this, invocation.window, invocation.cmd); !allowed) {
        invocation.reply(std::unexpected(nlohmann::json(allowed.error().message())
                                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        return;
      }
      for (const auto& addon : inner_->addons) {
        if (addon.name != addon_name) continue;
        auto found = addon.commands.find(command);
        if (found == addon.commands.end()) break;
        invocation.reply(found->second(invocation.window, *invocation.args));
        return;
      }
    }
  } else if (inner_->invoke_handler && inner_->invoke_handler(invocation)) {
    return;
  }
  invocation.reply(std::unexpected(
      nlohmann::json("command " + invocation.cmd + " not found")
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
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

const AppPaths& App::paths() const { return inner_->paths; }

Runtime& App::runtime() const { return *inner_->runtime; }

void App::shutdown() {
  inner_->runtime->stop();
  set_front_end(nullptr);
  // Services may hold the handle (event sinks), so the registry is emptied to end those cycles.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(inner_->state_mutex);
    states.swap(inner_->states);
  }
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->listeners.clear();
}

}  // namespace quib::shell
