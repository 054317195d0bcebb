// A window's size, place and scale: kept in logical units, reported in physical pixels at the scale
// of the screen the window is on, with maximize and minimize as the platform that sets the rules
// has them.
#include "quib/shell/app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "app_inner.hpp"

namespace quib::shell {

namespace {

std::uint32_t to_physical(double logical, double scale) {
  const double value = std::round(logical * scale);
  return value <= 0 ? 0 : static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}

std::int32_t to_physical_signed(double logical, double scale) {
  return static_cast<std::int32_t>(std::clamp(std::round(logical * scale), -2147483648.0, 2147483647.0));
}

// Where a minimized window reports itself, as the platform that sets the rules does.
constexpr std::int32_t kMinimizedPosition = -32000;

}  // namespace

// After a change of size or place: the scale factor follows the screen the window is on, and
// the handlers hear what changed, in physical pixels.
void Window::changed_geometry(bool resized, bool moved) const {
  double x = 0, y = 0, old_scale = 1.0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    x = state_->x;
    y = state_->y;
    old_scale = state_->scale;
  }
  double scale = old_scale;
  if (auto app = app_.lock()) {
    std::lock_guard lock(app->windows_mutex);
    scale = app->scale_at(x, y);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->scale = scale;
  }
  if (resized) {
    WindowEvent event{WindowEventKind::Resized};
    event.size = inner_size().value_or(PhysicalSize{});
    raise(event);
  }
  if (moved) {
    WindowEvent event{WindowEventKind::Moved};
    event.position = outer_position().value_or(PhysicalPosition{});
    raise(event);
  }
  if (scale != old_scale) {
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    event.scale_factor = scale;
    raise(event);
  }
}

void Window::set_size(double width, double height) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->width = std::max(width, state_->min_width);
    state_->height = std::max(height, state_->min_height);
  }
  changed_geometry(true, false);
}

void Window::set_physical_size(std::uint32_t width, std::uint32_t height) {
  double scale = 1.0;
  {
    std::lock_guard lock(state_->mutex);
    scale = state_->scale;
  }
  set_size(width / scale, height / scale);
}

void Window::set_position(double x, double y) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->x = x;
    state_->y = y;
  }
  changed_geometry(false, true);
}

void Window::maximize() {
  std::optional<Monitor> monitor;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->maximized) return;
  }
  WindowInfo now = info();
  if (auto app = app_.lock()) {
    std::lock_guard lock(app->windows_mutex);
    if (const Monitor* found = app->monitor_at(now.x, now.y)) monitor = *found;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->restore_width = state_->width;
    state_->restore_height = state_->height;
    state_->restore_x = state_->x;
    state_->restore_y = state_->y;
    state_->maximized = true;
    if (monitor) {
      const double s = monitor->scale_factor;
      state_->x = monitor->position.x / s;
      state_->y = monitor->position.y / s;
      state_->width = monitor->size.width / s;
      state_->height = monitor->size.height / s;
    }
  }
  changed_geometry(true, true);
}

void Window::unmaximize() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->maximized) return;
    state_->maximized = false;
    state_->width = state_->restore_width;
    state_->height = state_->restore_height;
    state_->x = state_->restore_x;
    state_->y = state_->restore_y;
  }
  changed_geometry(true, true);
}

void Window::minimize() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->minimized) return;
    state_->minimized = true;
  }
  changed_geometry(true, true);
}

void Window::unminimize() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->minimized) return;
    state_->minimized = false;
  }
  changed_geometry(true, true);
}

std::expected<double, ShellError> Window::scale_factor() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  return state_->scale;
}

std::expected<PhysicalSize, ShellError> Window::inner_size() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  if (state_->minimized) return PhysicalSize{};
  return PhysicalSize{to_physical(state_->width, state_->scale), to_physical(state_->height, state_->scale)};
}

std::expected<PhysicalPosition, ShellError> Window::outer_position() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  if (state_->minimized) return PhysicalPosition{kMinimizedPosition, kMinimizedPosition};
  return PhysicalPosition{to_physical_signed(state_->x, state_->scale), to_physical_signed(state_->y, state_->scale)};
}

// There is no frame around the page here: the inner area starts where the window does.
std::expected<PhysicalPosition, ShellError> Window::inner_position() const { return outer_position(); }

std::expected<bool, ShellError> Window::is_maximized() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  return state_->maximized;
}

std::expected<bool, ShellError> Window::is_minimized() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(window_closed());
  return state_->minimized;
}

}  // namespace quib::shell
