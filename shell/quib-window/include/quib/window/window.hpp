// Creating the application's windows: one operation for every kind (main, child, plugin-opened)
// that restores the saved size and place, gives the window its own web-data directory when
// asked, reports navigations and close requests to the caller, and never opens a second window
// under a label already open (it focuses that one instead); and the two builders of the main and
// child windows' records. Log target quib_window::window.
//
// May be called from any thread; the shell keeps its windows thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quib/shell/app.hpp"

namespace quib::window {

inline constexpr std::string_view kMainLabelPrefix = "main_";
inline constexpr std::string_view kChildLabelPrefix = "other_";
// Every window can be shrunk this far and no further.
inline constexpr double kMinInnerSize = 300;

struct CreateWindowConfig {
  std::optional<std::pair<double, double>> inner_size;  // logical (width, height)
  std::optional<std::pair<double, double>> position;    // logical outer (x, y)
  std::optional<std::string> state_key;                 // none: the label
  std::optional<std::string> data_dir_key;              // a web-data directory of its own
  std::optional<std::string> initialization_script;
  std::string url;
  std::string label;
  std::string title;
  // Each navigation of the page, before it happens (it is always allowed). Called on the thread
  // that navigates; it must not wait long.
  std::function<void(std::string url)> on_navigation;
  // Each close request; the close itself is not held back.
  std::function<void()> on_close_requested;
  bool hidden = false;
  bool custom_titlebar = false;
  bool use_native_titlebar = false;
  std::optional<bool> restore_position;  // none counts as true
};

// The new window, or the open window of the same label (focused), or the first error met.
[[nodiscard]] std::expected<shell::Window, shell::ShellError> create_window(shell::App app,
                                                                            CreateWindowConfig config);

// "main_" and the first free index, titled with the product name, 1100 x 600, hidden, saved
// under "main"; only index 0 restores its saved position.
[[nodiscard]] std::expected<shell::Window, shell::ShellError> create_main_window(
    shell::App app, std::string_view url, std::optional<std::string> initialization_script,
    bool use_native_titlebar);

// "other_" followed by `label`, centred over `parent`, saved under `label`; closed with its
// parent and brought forward when the parent gains focus.
[[nodiscard]] std::expected<shell::Window, shell::ShellError> create_child_window(
    const shell::Window& parent, std::string_view url, std::string_view label, std::string_view title,
    std::pair<double, double> inner_size, std::optional<std::string> initialization_script,
    bool use_native_titlebar);

// "main_" followed by the first index from 0 that no open window uses.
std::string free_main_label(const shell::App& app);

// The web-data directory of `key`: <data>/window-sessions/<md5 of key>.
std::string session_directory(const shell::App& app, std::string_view key);

}  // namespace quib::window
