// The state behind App and Window, shared by the shell's sources and seen by none of its users:
// the registry, the windows' records, the handlers and listeners, the add-ons, and the flags that
// exit and shutdown set. Each group has its own lock; none is held while a handler runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core_addons.hpp"
#include "quib/shell/app.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::shell {

struct WindowState {
  explicit WindowState(WindowConfig config)
      : label(std::move(config.label)),
        url(std::move(config.url)),
        title(std::move(config.title)),
        width(config.width),
        height(config.height),
        visible(config.visible),
        decorations(config.decorations),
        min_width(config.min_width),
        min_height(config.min_height),
        initialization_scripts(std::move(config.initialization_scripts)),
        data_directory(std::move(config.data_directory)) {}
  const std::string label;
  mutable std::mutex mutex;
  std::string url;
  std::string title;
  double width, height;
  double x = 0, y = 0;
  bool visible;
  bool maximized = false;
  bool minimized = false;
  bool decorations;
  bool devtools_open = false;
  double scale = 1.0;
  double zoom = 1.0;
  std::string theme = "light";
  const double min_width, min_height;
  const std::vector<std::string> initialization_scripts;
  const std::string data_directory;
  // The geometry a maximized window goes back to.
  double restore_width = 0, restore_height = 0, restore_x = 0, restore_y = 0;
  std::optional<Menu> menu;
  bool closed = false;
  std::map<HandlerId, WindowEventHandler> handlers;
};

struct AppInner {
  AppPaths paths;
  std::unique_ptr<Runtime> runtime;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> event_loop;

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  std::string focused;
  std::vector<Monitor> monitors{Monitor{"primary", {0, 0}, {1920, 1080}, 1.0}};

  mutable std::mutex handlers_mutex;
  std::map<HandlerId, WindowEventHandler> window_handlers;
  std::map<std::string, MenuHandler, std::less<>> menu_handlers;
  DialogPresenter dialog_presenter;
  std::atomic<HandlerId> next_handler{1};

  mutable std::mutex listeners_mutex;
  // The application's listeners by event name, so that an event costs what its own listeners
  // cost however many listen for others.
  using EventListeners = std::map<std::string, std::map<ListenerId, Listener>, std::less<>>;
  EventListeners listeners;
  std::map<ListenerId, std::string> listener_events;
  // What hears the events no listener heard, by name prefix.
  std::map<std::string, UnheardHandler, std::less<>> unheard;
  ListenerId next_listener = 1;
  // The front ends' listeners: which window wants which event aimed at which window (none: any).
  struct FrontEndListener {
    std::string label;
    std::string event;
    std::optional<std::string> target;
  };
  std::map<ListenerId, FrontEndListener> front_end_listeners;

  std::vector<Addon> addons;
  const std::vector<Addon> core_addons = shell::core_addons();
  std::function<std::expected<void, std::string>(App&)> setup;
  InvokeHandler invoke_handler;
  std::shared_ptr<FrontEnd> front_end;

  std::mutex exit_mutex;
  std::condition_variable exit_wake;
  std::optional<int> exit_code;
  std::atomic<bool> restart{false};
  // Set first thing by shutdown: no more event-loop tasks, and waiting dialogs give up.
  std::atomic<bool> shutting_down{false};
  std::mutex dialogs_mutex;
  std::uint64_t next_dialog = 1;

  std::shared_ptr<FrontEnd> current_front_end() const {
    std::lock_guard lock(listeners_mutex);
    return front_end;
  }

  // The screen a logical point lies on (each screen's own logical rectangle), else the primary;
  // none when there is no screen. Under windows_mutex.
  const Monitor* monitor_at(double x, double y) const {
    for (const auto& monitor : monitors) {
      const double s = monitor.scale_factor;
      const double left = monitor.position.x / s, top = monitor.position.y / s;
      if (x >= left && x < left + monitor.size.width / s && y >= top && y < top + monitor.size.height / s) {
        return &monitor;
      }
    }
    return monitors.empty() ? nullptr : &monitors.front();
  }
  // The scale factor of that screen, 1 with no screen at all. Under windows_mutex.
  double scale_at(double x, double y) const {
    const Monitor* monitor = monitor_at(x, y);
    return monitor ? monitor->scale_factor : 1.0;
  }
};

// A text as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_text(std::string_view text);

// What a closed window's calls answer.
ShellError window_closed();

}  // namespace quib::shell
