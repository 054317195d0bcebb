// The application's windows by label: opening one (placed, sized within its minimum, focused if
// it is the first to ask), finding them, the handlers that hear every window, and the screens.
#include "quib/shell/app.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_inner.hpp"

namespace quib::shell {

std::expected<Window, ShellError> App::create_window(WindowConfig config) {
  if (config.label.empty()) return std::unexpected(ShellError{"window label is empty"});
  const bool maximized = config.maximized;
  const bool take_focus = config.focus;
  const std::optional<std::pair<double, double>> position = config.position;
  bool focused = false;
  std::shared_ptr<WindowState> state;
  {
    std::lock_guard lock(inner_->windows_mutex);
    if (inner_->windows.contains(config.label)) {
      return std::unexpected(ShellError{"a window with label `" + config.label + "` already exists"});
    }
    state = std::make_shared<WindowState>(std::move(config));
    state->width = std::max(state->width, state->min_width);
    state->height = std::max(state->height, state->min_height);
    if (position) {
      state->x = position->first;
      state->y = position->second;
    } else if (!inner_->monitors.empty()) {
      // Centred on the primary screen.
      const Monitor& screen = inner_->monitors.front();
      const double s = screen.scale_factor;
      state->x = screen.position.x / s + (screen.size.width / s - state->width) / 2;
      state->y = screen.position.y / s + (screen.size.height / s - state->height) / 2;
    }
    state->scale = inner_->scale_at(state->x, state->y);
    inner_->windows.emplace(state->label, state);
    if (take_focus && inner_->focused.empty()) {
      inner_->focused = state->label;
      focused = true;
    }
  }
  Window window(std::move(state), inner_);
  if (maximized) window.maximize();
  if (focused) {
    // Opened with the focus: a focus gain like any other (the checks that start on one).
    WindowEvent gained{WindowEventKind::Focused};
    gained.focused = true;
    window.raise(gained);
  }
  return window;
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

std::optional<Window> App::focused_window() const {
  std::lock_guard lock(inner_->windows_mutex);
  auto found = inner_->windows.find(inner_->focused);
  if (found == inner_->windows.end()) return std::nullopt;
  return Window(found->second, inner_);
}

HandlerId App::on_window_event(WindowEventHandler handler) {
  HandlerId id = inner_->next_handler++;
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->window_handlers.emplace(id, std::move(handler));
  return id;
}

void App::remove_window_event_handler(HandlerId id) {
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->window_handlers.erase(id);
}

void App::set_monitors(std::vector<Monitor> monitors) {
  {
    std::lock_guard lock(inner_->windows_mutex);
    inner_->monitors = std::move(monitors);
  }
  for (auto& [label, window] : windows()) window.changed_geometry(false, false);
}

std::expected<std::vector<Monitor>, ShellError> App::available_monitors() const {
  std::lock_guard lock(inner_->windows_mutex);
  if (inner_->monitors.empty()) return std::unexpected(ShellError{"no monitor is available"});
  return inner_->monitors;
}

}  // namespace quib::shell
