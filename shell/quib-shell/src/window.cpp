// A window: its record (title, URL, theme, visibility, menu), its focus, its close, and its events,
// which its handlers, the application's handlers and the window's front ends hear. Size, place and
// scale are window_geometry.cpp's.
#include "quib/shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quib/codec/json.hpp"

#include "app_inner.hpp"

namespace quib::shell {

namespace {

// A window event as the window's front ends hear it: the event's name and payload.
std::pair<std::string_view, std::string> front_end_form(const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Resized:
      return {kResizedEvent, nlohmann::json{{"width", event.size.width}, {"height", event.size.height}}.dump()};
    case WindowEventKind::Moved:
      return {kMovedEvent, nlohmann::json{{"x", event.position.x}, {"y", event.position.y}}.dump()};
    case WindowEventKind::CloseRequested: return {kCloseRequestedEvent, "null"};
    case WindowEventKind::Destroyed: return {kDestroyedEvent, "null"};
    case WindowEventKind::Focused: return {kFocusChangedEvent, event.focused ? "true" : "false"};
    case WindowEventKind::ScaleFactorChanged:
      return {kScaleChangedEvent, nlohmann::json{{"scaleFactor", event.scale_factor}}.dump()};
    case WindowEventKind::ThemeChanged: return {kThemeChangedEvent, json_text(event.theme)};
  }
  return {};
}

}  // namespace

ShellError window_closed() { return {"window closed"}; }

const std::string& Window::label() const { return state_->label; }

WindowInfo Window::info() const {
  WindowInfo info;
  {
    std::lock_guard lock(state_->mutex);
    info.label = state_->label;
    info.url = state_->url;
    info.title = state_->title;
    info.width = state_->width;
    info.height = state_->height;
    info.x = state_->x;
    info.y = state_->y;
    info.closed = state_->closed;
    info.visible = state_->visible;
    info.maximized = state_->maximized;
    info.minimized = state_->minimized;
    info.decorations = state_->decorations;
    info.devtools_open = state_->devtools_open;
    info.scale_factor = state_->scale;
    info.zoom = state_->zoom;
    info.theme = state_->theme;
    info.min_width = state_->min_width;
    info.min_height = state_->min_height;
    info.initialization_scripts = state_->initialization_scripts;
    info.data_directory = state_->data_directory;
  }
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
    if (state_->closed || state_->url == url) return;
    state_->url = url;
  }
  if (auto app = app_.lock()) {
    const nlohmann::json moved{{"label", state_->label}, {"url", url}};
    App running(std::move(app));
    running.trigger(kWindowNavigatedEvent, moved.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const nlohmann::json seen{{"url", std::move(url)}};
    (void)running.deliver(state_->label, kNavigatedEvent,
                          seen.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);
  }
}

void Window::set_title(std::string title) {
  std::lock_guard lock(state_->mutex);
  state_->title = std::move(title);
}

void Window::set_decorations(bool decorations) {
  std::lock_guard lock(state_->mutex);
  state_->decorations = decorations;
}

void Window::set_zoom(double zoom) {
  std::lock_guard lock(state_->mutex);
  state_->zoom = zoom;
}

void Window::raise(const WindowEvent& event) const {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, handler] : state_->handlers) handlers.push_back(handler);
  }
  auto app = app_.lock();
  if (app) {
    std::lock_guard lock(app->handlers_mutex);
    for (const auto& [id, handler] : app->window_handlers) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler(*this, event);
  if (app) {
    // The window's page hears it too; a closed window's front ends still get its Destroyed.
    auto [name, payload] = front_end_form(event);
    (void)App(std::move(app)).deliver(state_->label, name, std::move(payload), false);
  }
}

void Window::show() {
  std::lock_guard lock(state_->mutex);
  state_->visible = true;
}

void Window::hide() {
  std::lock_guard lock(state_->mutex);
  state_->visible = false;
}

void Window::set_theme(std::string theme) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->theme = theme;
  }
  WindowEvent event{WindowEventKind::ThemeChanged};
  event.theme = std::move(theme);
  raise(event);
}

bool Window::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::expected<void, ShellError> Window::focus() {
  if (!app_.lock() || is_closed()) return std::unexpected(window_closed());
  take_focus(false);
  return {};
}

void Window::focus_gained() { take_focus(true); }

void Window::take_focus(bool reported) const {
  auto app = app_.lock();
  if (!app || is_closed()) return;
  std::shared_ptr<WindowState> previous;
  {
    std::lock_guard lock(app->windows_mutex);
    if (app->focused == state_->label) {
      if (!reported) return;
    } else {
      if (auto found = app->windows.find(app->focused); found != app->windows.end()) previous = found->second;
      app->focused = state_->label;
    }
  }
  if (previous) {
    WindowEvent lost{WindowEventKind::Focused};
    Window(previous, app_).raise(lost);
  }
  WindowEvent gained{WindowEventKind::Focused};
  gained.focused = true;
  raise(gained);
}

void Window::close() {
  if (is_closed()) return;
  raise(WindowEvent{WindowEventKind::CloseRequested});
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  auto app = app_.lock();
  if (app) {
    {
      std::lock_guard lock(app->windows_mutex);
      auto found = app->windows.find(state_->label);
      if (found != app->windows.end() && found->second == state_) app->windows.erase(found);
      if (app->focused == state_->label) app->focused.clear();
    }
    {
      std::lock_guard lock(app->listeners_mutex);
      std::erase_if(app->front_end_listeners, [&](const auto& entry) { return entry.second.label == state_->label; });
    }
    std::lock_guard lock(app->handlers_mutex);
    app->menu_handlers.erase(state_->label);
  }
  raise(WindowEvent{WindowEventKind::Destroyed});
  {
    // Handlers hold handles to windows and services; they go with their window.
    std::lock_guard lock(state_->mutex);
    state_->handlers.clear();
  }
  if (app) App(std::move(app)).trigger(kWindowClosedEvent, json_text(state_->label));
}

std::expected<bool, ShellError> Window::is_focused() const {
  auto app = app_.lock();
  if (!app || is_closed()) return std::unexpected(window_closed());
  std::lock_guard lock(app->windows_mutex);
  return app->focused == state_->label;
}

std::expected<bool, ShellError> Window::is_visible() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  return state_->visible;
}

std::expected<void, ShellError> Window::eval(std::string_view script) const {
  return emit("quib://eval", json_text(script));
}

void Window::open_devtools() {
  std::lock_guard lock(state_->mutex);
  state_->devtools_open = true;
}

void Window::close_devtools() {
  std::lock_guard lock(state_->mutex);
  state_->devtools_open = false;
}

bool Window::is_devtools_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->devtools_open;
}

std::expected<void, ShellError> Window::set_menu(Menu menu) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  state_->menu = std::move(menu);
  return {};
}

std::optional<Menu> Window::menu() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu;
}

HandlerId Window::on_window_event(WindowEventHandler handler) {
  HandlerId id = 0;
  if (auto app = app_.lock()) id = app->next_handler++;
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return id;
  state_->handlers.emplace(id, std::move(handler));
  return id;
}

void Window::remove_window_event_handler(HandlerId id) {
  std::lock_guard lock(state_->mutex);
  state_->handlers.erase(id);
}

std::expected<void, ShellError> Window::emit(std::string_view event,
                                              std::string payload_json) const {
  auto app = app_.lock();
  if (!app || is_closed()) return std::unexpected(window_closed());
  return App(std::move(app)).deliver(state_->label, event, std::move(payload_json), false);
}

App Window::app() const {
  auto app = app_.lock();
  if (!app) {
    std::fprintf(stderr, "window %s outlived its application\n", state_->label.c_str());
    std::abort();
  }
  return App(std::move(app));
}

std::optional<App> Window::live_app() const {
  auto app = app_.lock();
  if (!app || app->shutting_down) return std::nullopt;
  return App(std::move(app));
}

}  // namespace quib::shell
