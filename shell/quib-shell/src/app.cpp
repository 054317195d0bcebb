// The application handle: registry, windows, events, add-ons and the main-thread loop. Windows
// are records here; a window's front end is whatever the FrontEnd (the IPC server) attaches to
// its label.
#include "quib/shell/app.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core_addons.hpp"
#include "quib/shell/permissions.hpp"
#include "quib/shell/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quib::shell {

namespace asio = boost::asio;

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
  std::optional<asio::strand<asio::io_context::executor_type>> event_loop;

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
  // cost however many listen for others (a send's cancel listener stays for the whole run).
  using EventListeners = std::map<std::string, std::map<ListenerId, Listener>, std::less<>>;
  EventListeners listeners;
  std::map<ListenerId, std::string> listener_events;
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

  // The scale factor of the screen a logical point lies on: each screen's own logical rectangle,
  // the primary's factor when the point lies on none. Under windows_mutex.
  double scale_at(double x, double y) const {
    for (const auto& monitor : monitors) {
      const double s = monitor.scale_factor;
      const double left = monitor.position.x / s, top = monitor.position.y / s;
      if (x >= left && x < left + monitor.size.width / s && y >= top && y < top + monitor.size.height / s) {
        return s;
      }
    }
    return monitors.empty() ? 1.0 : monitors.front().scale_factor;
  }
  // The screen a logical point lies on, else the primary. Under windows_mutex.
  std::optional<Monitor> monitor_at(double x, double y) const {
    for (const auto& monitor : monitors) {
      const double s = monitor.scale_factor;
      const double left = monitor.position.x / s, top = monitor.position.y / s;
      if (x >= left && x < left + monitor.size.width / s && y >= top && y < top + monitor.size.height / s) {
        return monitor;
      }
    }
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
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

std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint32_t to_physical(double logical, double scale) {
  const double value = std::round(logical * scale);
  return value <= 0 ? 0 : static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}
std::int32_t to_physical_signed(double logical, double scale) {
  return static_cast<std::int32_t>(std::clamp(std::round(logical * scale), -2147483648.0, 2147483647.0));
}

// Where a minimized window reports itself, as the platform that sets the rules does.
constexpr std::int32_t kMinimizedPosition = -32000;

// "CmdOrCtrl+=" and "ctrl + =" name the same keys here.
std::string normal_accelerator(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view alias : {"cmdorctrl", "commandorcontrol", "cmdorcontrol", "commandorctrl"}) {
    if (out.starts_with(alias)) out = "ctrl" + out.substr(alias.size());
  }
  return out;
}

}  // namespace

std::string ShellError::debug() const { return "ShellError(" + json_text(text) + ")"; }

void missing_state(const std::type_info& type) {
  std::fprintf(stderr, "state not managed for type %s\n", demangle(type.name()).c_str());
  std::fflush(stderr);
  std::abort();
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"event":)";
  out += json_text(event);
  out += R"(,"payload":)";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

MenuItem predefined_item(PredefinedMenuItem kind, std::optional<AboutMetadata> about) {
  struct Entry {
    const char* text;
    const char* accelerator;
  };
  static constexpr Entry kEntries[] = {
      {"Close Window", "Ctrl+W"}, {"Quit", "Ctrl+Q"},   {"Undo", "Ctrl+Z"},
      {"Redo", "Ctrl+Y"},         {"Cut", "Ctrl+X"},    {"Copy", "Ctrl+C"},
      {"Paste", "Ctrl+V"},        {"Select All", "Ctrl+A"}, {"Minimize", ""},
      {"Maximize", ""},           {"About", ""},
  };
  const Entry& entry = kEntries[static_cast<std::size_t>(kind)];
  MenuItem item;
  item.text = entry.text;
  if (kind == PredefinedMenuItem::About && about) item.text = "About " + about->name;
  item.accelerator = entry.accelerator;
  item.predefined = kind;
  item.about = std::move(about);
  return item;
}

// ---- Window ----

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
    (void)App(std::move(app)).deliver(state_->label, name, payload, false);
  }
}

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
    monitor = app->monitor_at(now.x, now.y);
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
  return App(std::move(app)).deliver(state_->label, event, payload_json, false);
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

// ---- App ----

App App::create(AppPaths paths, std::size_t worker_threads, std::size_t blocking_threads) {
  auto inner = std::make_shared<AppInner>();
  inner->paths = std::move(paths);
  inner->runtime = std::make_unique<Runtime>(worker_threads, blocking_threads);
  inner->event_loop.emplace(asio::make_strand(inner->runtime->context().get_executor()));
  App app(std::move(inner));
  app.listen_to_front_ends();
  return app;
}

// What front ends report about their windows reaches the windows as the platform's own events.
// Payloads that do not read, or name no open window, are ignored.
void App::listen_to_front_ends() {
  auto on = [this](std::string_view event, auto act) {
    listen(std::string(event), [weak = std::weak_ptr<AppInner>(inner_), act](ListenerId, const std::string& payload) {
      auto inner = weak.lock();
      if (!inner) return;
      auto body = nlohmann::json::parse(payload, nullptr, false);
      if (!body.is_object()) return;
      act(App(std::move(inner)), body);
    });
  };
  auto window_of = [](const App& app, const nlohmann::json& body) -> std::optional<Window> {
    auto label = body.find("label");
    if (label == body.end() || !label->is_string()) return std::nullopt;
    return app.get_window(label->get<std::string>());
  };
  on(kFrontEndFocusEvent, [window_of](App app, const nlohmann::json& body) {
    if (auto window = window_of(app, body)) window->focus_gained();
  });
  on(kFrontEndNavigateEvent, [window_of](App app, const nlohmann::json& body) {
    auto window = window_of(app, body);
    auto url = body.find("url");
    if (window && url != body.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
      window->set_url(url->get<std::string>());
    }
  });
  on(kFrontEndResizeEvent, [window_of](App app, const nlohmann::json& body) {
    auto window = window_of(app, body);
    auto width = body.find("width");
    auto height = body.find("height");
    if (window && width != body.end() && width->is_number() && height != body.end() && height->is_number()) {
      window->set_size(width->get<double>(), height->get<double>());
    }
  });
  on(kFrontEndThemeEvent, [window_of](App app, const nlohmann::json& body) {
    auto window = window_of(app, body);
    auto theme = body.find("theme");
    if (window && theme != body.end() && theme->is_string()) window->set_theme(theme->get<std::string>());
  });
  on(kFrontEndMenuEvent, [](App app, const nlohmann::json& body) {
    auto id = body.find("id");
    if (id != body.end() && id->is_string()) app.menu_event(id->get<std::string>());
  });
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

void App::set_menu_handler(const std::string& label, MenuHandler handler) {
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->menu_handlers.insert_or_assign(label, std::move(handler));
}

void App::menu_event(const std::string& item_id) const {
  std::vector<MenuHandler> handlers;
  {
    std::lock_guard lock(inner_->handlers_mutex);
    for (const auto& [label, handler] : inner_->menu_handlers) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler(item_id);
}

bool App::press_accelerator(std::string_view label, std::string_view accelerator) {
  auto window = get_window(label);
  if (!window) return false;
  auto menu = window->menu();
  if (!menu) return false;
  const std::string wanted = normal_accelerator(accelerator);
  for (const auto& submenu : menu->submenus) {
    for (const auto& item : submenu.items) {
      if (item.separator || !item.enabled || item.accelerator.empty() ||
          normal_accelerator(item.accelerator) != wanted) {
        continue;
      }
      if (!item.predefined) {
        menu_event(item.id);
        return true;
      }
      switch (*item.predefined) {
        case PredefinedMenuItem::CloseWindow: window->close(); break;
        case PredefinedMenuItem::Quit: request_exit(0); break;
        case PredefinedMenuItem::Minimize: window->minimize(); break;
        case PredefinedMenuItem::Maximize:
          if (window->is_maximized().value_or(false)) {
            window->unmaximize();
          } else {
            window->maximize();
          }
          break;
        default: break;  // editing happens in the page
      }
      return true;
    }
  }
  return false;
}

void App::set_dialog_presenter(DialogPresenter presenter) {
  std::lock_guard lock(inner_->handlers_mutex);
  inner_->dialog_presenter = std::move(presenter);
}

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

}  // namespace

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
  auto finish = [weak = std::weak_ptr<AppInner>(inner_)](const std::shared_ptr<PendingDialog>& dialog_state, bool answer) {
    auto answer_once = dialog_state->take();
    if (!answer_once) return;
    if (auto app = weak.lock()) App(app).unlisten(dialog_state->listener);
    answer_once(answer);
  };
  const ListenerId listener = listen(id, [pending, finish](ListenerId, const std::string& payload) {
    finish(pending, payload == "true");
  });
  {
    std::lock_guard lock(pending->mutex);
    pending->listener = listener;
  }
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
  (void)deliver(std::nullopt, kDialogEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), false);

  // Looks again now and then: a dialog whose front ends all went away is closed unanswered. A
  // timer, not a thread: nothing is held while the user decides.
  auto watch = [](std::shared_ptr<PendingDialog> dialog_state, auto close, std::shared_ptr<FrontEnd> ends,
                  std::weak_ptr<AppInner> app) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (dialog_state->waiting()) {
      timer.expires_after(std::chrono::milliseconds(500));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      auto inner = app.lock();
      if (!inner || inner->shutting_down || !ends->has_clients()) close(dialog_state, false);
    }
  };
  asio::co_spawn(inner_->runtime->context(), watch(pending, finish, front_end, inner_), asio::detached);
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

void App::restart() {
  inner_->restart = true;
  request_exit(0);
}

bool App::restart_requested() const { return inner_->restart; }

bool App::is_shutting_down() const { return inner_->shutting_down; }

std::expected<void, ShellError> App::emit_all(std::string_view event,
                                               std::string payload_json) const {
  return deliver(std::nullopt, event, payload_json, true);
}

std::expected<void, ShellError> App::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) const {
  if (!get_window(label)) return std::unexpected(ShellError{"window not found: " + std::string(label)});
  return deliver(label, event, payload_json, true);
}

std::expected<void, ShellError> App::deliver(std::optional<std::string_view> label, std::string_view event,
                                             const std::string& payload_json, bool in_process) const {
  if (auto named = check_event_name(event); !named) return named;
  if (in_process) trigger(event, payload_json);
  auto front_end = inner_->current_front_end();
  if (!front_end) return {};
  if (!label) {
    front_end->send_event("", event_message(event, payload_json));
    return {};
  }
  // The window's own front ends, and those that listen for this event aimed at it or at any.
  std::set<std::string, std::less<>> labels{std::string(*label)};
  {
    std::lock_guard lock(inner_->listeners_mutex);
    for (const auto& [id, listener] : inner_->front_end_listeners) {
      if (listener.event == event && (!listener.target || *listener.target == *label)) labels.insert(listener.label);
    }
  }
  const std::string message = event_message(event, payload_json);
  for (const auto& to : labels) front_end->send_event(to, message);
  return {};
}

std::expected<ListenerId, ShellError> App::listen_front_end(std::string label, std::string event,
                                                            std::optional<std::string> target) {
  if (auto named = check_event_name(event); !named) return std::unexpected(named.error());
  std::lock_guard lock(inner_->listeners_mutex);
  const ListenerId id = inner_->next_listener++;
  inner_->front_end_listeners.emplace(id, AppInner::FrontEndListener{std::move(label), std::move(event), std::move(target)});
  return id;
}

void App::unlisten_front_end(ListenerId id) {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->front_end_listeners.erase(id);
}

ListenerId App::listen(std::string event, Listener listener) {
  std::lock_guard lock(inner_->listeners_mutex);
  ListenerId id = inner_->next_listener++;
  inner_->listener_events.emplace(id, event);
  inner_->listeners[std::move(event)].emplace(id, std::move(listener));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(inner_->listeners_mutex);
  const auto named = inner_->listener_events.find(id);
  if (named == inner_->listener_events.end()) return;
  const auto same_event = inner_->listeners.find(named->second);
  if (same_event != inner_->listeners.end()) {
    same_event->second.erase(id);
    if (same_event->second.empty()) inner_->listeners.erase(same_event);
  }
  inner_->listener_events.erase(named);
}

void App::trigger(std::string_view event, const std::string& payload_json) const {
  // Listeners run outside the lock, so they may remove themselves or add others.
  std::vector<std::pair<ListenerId, Listener>> matching;
  {
    std::lock_guard lock(inner_->listeners_mutex);
    const auto same_event = inner_->listeners.find(event);
    if (same_event != inner_->listeners.end()) {
      matching.assign(same_event->second.begin(), same_event->second.end());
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

CallArgs::CallArgs(std::shared_ptr<nlohmann::json> value) : value_(std::move(value)) {
  if (!value_) value_ = std::make_shared<nlohmann::json>();
}

CallArgs::CallArgs(std::shared_ptr<const void> owner, std::string_view text, std::vector<Member> members)
    : owner_(std::move(owner)), text_(text), members_(std::move(members)) {}

std::optional<std::string_view> CallArgs::member(std::string_view key) const {
  if (value_) return std::nullopt;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

nlohmann::json& CallArgs::operator*() { return *shared(); }

const std::shared_ptr<nlohmann::json>& CallArgs::shared() {
  if (!value_) {
    // The server checked the text; a parse that fails anyway gives null, as no arguments would.
    auto parsed = nlohmann::json::parse(text_, nullptr, false);
    value_ = std::make_shared<nlohmann::json>(parsed.is_discarded() ? nlohmann::json() : std::move(parsed));
    owner_.reset();
    members_.clear();
  }
  return value_;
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
      const std::vector<Addon>* lists[] = {&inner_->addons, &inner_->core_addons};
      for (const auto* addons : lists) {
        for (const auto& addon : *addons) {
          if (addon.name != addon_name) continue;
          if (auto found = addon.commands.find(command); found != addon.commands.end()) {
            invocation.reply(found->second(invocation.window, *invocation.args));
            return;
          }
          if (auto found = addon.async_commands.find(command); found != addon.async_commands.end()) {
            found->second(invocation.window, invocation.args.shared(), std::move(invocation.reply));
            return;
          }
        }
      }
    }
  } else if (inner_->invoke_handler && inner_->invoke_handler(invocation)) {
    return;
  }
  invocation.reply(std::unexpected(json_text("command " + invocation.cmd + " not found")));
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
  {
    std::lock_guard lock(inner_->listeners_mutex);
    listeners.swap(inner_->listeners);
    inner_->listener_events.clear();
  }
}

}  // namespace quib::shell
