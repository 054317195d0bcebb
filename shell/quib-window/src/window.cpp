// Window creation: the record of each kind, the saved state applied, the window built and
// tracked, and the child's coupling to its parent.
#include "quib/window/window.hpp"

#include <filesystem>
#include <random>

#include "quib/codec/json.hpp"
#include <spdlog/spdlog.h>

#include "quib/digest/digest.hpp"
#include "quib/window/window_state.hpp"
#include "quib/log/log.hpp"

namespace quib::window {
namespace {

spdlog::logger& log() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const auto logger = quib::log::logger("quib_window::window");
  return *logger;
}

constexpr std::string_view kProductName = "Quib";
constexpr double kDefaultSize = 600;

// A uniform draw in [0, 1): 53 random bits scaled by 2^-53.
double unit_random() {
  // One generator per thread, seeded on that thread's first draw, so drawing needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace

// Hashing turns any key, even one with slashes, into a single directory name of fixed length.
// Equal keys give the same directory, so windows created with the same data_dir_key share their
// web data. An empty data directory would make the path relative; create_window rules that out
// before calling.
std::string session_directory(const shell::App& app, std::string_view key) {
  return (std::filesystem::path(app.paths().data_dir) / "window-sessions" /
          digest::hex_digest(key, digest::Algorithm::md5))
      .string();
}

// Gaps are filled first: with main_0 and main_2 open the result is "main_1". Nothing is reserved
// by the call; the label counts as used once a window is open under it.
std::string free_main_label(const shell::App& app) {
  for (std::size_t n = 0;; ++n) {
    std::string label = std::string(kMainLabelPrefix) + std::to_string(n);
    if (!app.get_window(label)) return label;
  }
}

std::expected<shell::Window, shell::ShellError> create_window(shell::App app, CreateWindowConfig config) {
  log().info("Create new window label={}", config.label);
  const std::string state_key = config.state_key.value_or(config.label);
  bool maximized = false;
  // Must run before the record is filled in: it overwrites inner_size, position and maximized with
  // the saved values, and the lines below read them.
  window_state::apply_saved_window_state(app, state_key, config.inner_size, config.position, maximized,
                                         config.restore_position.value_or(true));

  shell::WindowConfig built;
  built.label = config.label;
  built.url = config.url;
  built.title = config.title;
  built.maximized = maximized;
  built.visible = !config.hidden;
  built.min_width = kMinInnerSize;
  built.min_height = kMinInnerSize;
  if (config.initialization_script) built.initialization_scripts.push_back(*config.initialization_script);
  if (config.data_dir_key) {
    // Checked before the directory is built and created, so a missing data directory ends the call
    // with an error and no window.
    if (app.paths().data_dir.empty()) return std::unexpected(shell::ShellError{"unknown path"});
    built.data_directory = session_directory(app, *config.data_dir_key);
    std::error_code ec;
    std::filesystem::create_directories(built.data_directory, ec);
    if (ec) return std::unexpected(shell::ShellError{"I/O error: " + ec.message()});
  }
  // Reached with no size when the caller asked for none and no usable one was saved; the window
  // then opens at 600 x 600.
  const auto size = config.inner_size.value_or(std::pair{kDefaultSize, kDefaultSize});
  built.width = size.first;
  built.height = size.second;
  built.position = config.position;  // none: centred
  // The platform's frame is dropped in one case: a custom title bar is wanted and the native one
  // is not. With both flags set the native frame stays.
  built.decorations = !(config.custom_titlebar && !config.use_native_titlebar);

  // Returning here, before any handler is attached, keeps the open window from being tracked or
  // listened to twice. The callbacks in this call's config are dropped, and the saved geometry
  // read above is not applied to it.
  if (auto existing = app.get_window(config.label)) {
    log().info("Webview with label {} already exists. Focusing existing", config.label);
    if (auto focused = existing->focus(); !focused) return std::unexpected(focused.error());
    return *existing;
  }
  auto window = app.create_window(std::move(built));
  if (!window) return window;

  // Saves go under the same key the state was read from, which can differ from the label: main_1
  // is saved under "main".
  window_state::track_window_state(*window, state_key);
  if (config.on_navigation) {
    // The shell tells every navigation to its in-process listeners; this one keeps to its window
    // and goes with it.
    auto on_navigation = std::move(config.on_navigation);
    const std::string label = window->label();
    const shell::ListenerId listener = app.listen(
        std::string(shell::kWindowNavigatedEvent), [on_navigation, label](shell::ListenerId, const std::string& text) {
          // Parsing with exceptions off turns malformed text into a discarded value, which is not
          // an object, so it is ignored like a navigation of another window.
          auto moved = nlohmann::json::parse(text, nullptr, false);
          if (!moved.is_object() || moved.value("label", "") != label) return;
          on_navigation(moved.value("url", ""));
        });
    window->on_window_event([listener](const shell::Window& w, const shell::WindowEvent& event) {
      // The listener is registered with the app, not the window, so it has to be removed by id
      // when the window is destroyed; otherwise it would go on being called for other windows'
      // navigations.
      if (event.kind == shell::WindowEventKind::Destroyed) w.app().unlisten(listener);
    });
  }
  if (config.on_close_requested) {
    window->on_window_event([on_close = std::move(config.on_close_requested)](const shell::Window&,
                                                                              const shell::WindowEvent& event) {
      if (event.kind == shell::WindowEventKind::CloseRequested) on_close();
    });
  }
  return window;
}

std::expected<shell::Window, shell::ShellError> create_main_window(shell::App app, std::string_view url,
                                                                   std::optional<std::string> initialization_script,
                                                                   bool use_native_titlebar) {
  const std::string label = free_main_label(app);
  CreateWindowConfig config;
  config.inner_size = std::pair{1100.0, 600.0};
  // The random offset places a window between 100 and 120 on each axis, so several main windows
  // seldom cover each other exactly. For main_0 a usable saved position replaces it.
  config.position = std::pair{100 + 20 * unit_random(), 100 + 20 * unit_random()};
  config.state_key = "main";
  config.initialization_script = std::move(initialization_script);
  config.url = std::string(url);
  config.label = label;
  config.title = std::string(kProductName);
  config.hidden = true;
  config.custom_titlebar = true;
  config.use_native_titlebar = use_native_titlebar;
  // All main windows share the state key "main", so restoring the position for each would stack
  // them on one spot. Later ones still take the saved size and maximized flag.
  config.restore_position = label == std::string(kMainLabelPrefix) + "0";
  return create_window(std::move(app), std::move(config));
}

std::expected<shell::Window, shell::ShellError> create_child_window(
    const shell::Window& parent, std::string_view url, std::string_view label, std::string_view title,
    std::pair<double, double> inner_size, std::optional<std::string> initialization_script,
    bool use_native_titlebar) {
  auto scale = parent.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  auto parent_position = parent.inner_position();
  if (!parent_position) return std::unexpected(parent_position.error());
  auto parent_size = parent.inner_size();
  if (!parent_size) return std::unexpected(parent_size.error());
  // Parent geometry is in physical pixels and the child's size in logical ones, so the parent is
  // divided by its scale first. At scale 1.5 a parent at x 300, 1650 wide, becomes 200 and 1100; a
  // child 400 wide then starts at 200 + 550 - 200 = 550.
  const double x = parent_position->x / *scale + (parent_size->width / *scale) / 2 - inner_size.first / 2;
  const double y = parent_position->y / *scale + (parent_size->height / *scale) / 2 - inner_size.second / 2;

  const std::string child_label = std::string(kChildLabelPrefix) + std::string(label);
  CreateWindowConfig config;
  config.inner_size = inner_size;
  config.position = std::pair{x, y};
  // The key leaves out the prefix: label "settings" opens window "other_settings" and is saved
  // under "settings". A saved position there takes precedence over the centring above.
  config.state_key = std::string(label);
  config.initialization_script = std::move(initialization_script);
  config.url = std::string(url);
  config.label = child_label;
  config.title = std::string(title);
  config.hidden = true;
  config.custom_titlebar = true;
  config.use_native_titlebar = use_native_titlebar;
  shell::App app = parent.app();
  // Has to be asked before create_window, since afterwards the label is open in either case. A
  // child that was already open has its coupling from the call that made it, and a second one
  // would stay on the parent.
  const bool existed = app.get_window(child_label).has_value();
  auto child = create_window(app, std::move(config));
  if (!child || existed) return child;

  // The parent takes its child along when it closes and brings it forward when focused.
  shell::Window parent_handle = parent;
  const shell::HandlerId coupling = parent_handle.on_window_event(
      [child_label](const shell::Window& w, const shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::CloseRequested) {
          // The child is looked up by label at each event, so one that has already gone is simply
          // passed over.
          if (auto open = w.app().get_window(child_label)) open->close();
        } else if (event.kind == shell::WindowEventKind::Focused && event.focused) {
          if (auto open = w.app().get_window(child_label)) (void)open->focus();
        }
      });
  // When the child goes, its coupling goes with it. The focus is left to the platform.
  child->on_window_event([parent_handle, coupling](const shell::Window&, const shell::WindowEvent& event) mutable {
    // Without this the parent would gather one more handler each time the same child is closed and
    // opened again.
    if (event.kind == shell::WindowEventKind::Destroyed) parent_handle.remove_window_event_handler(coupling);
  });
  return child;
}

}  // namespace quib::window
