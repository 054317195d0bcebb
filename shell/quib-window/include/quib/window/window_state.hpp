// Where windows reopen: the last inner size, outer position and maximized flag of every window,
// under a state key, in "window-state.json" in the data directory. A saved entry is applied to a
// window about to be built; a built window is saved one second after its last resize or move,
// and at once when it is asked to close. Log target quib_window::window_state.
//
// The file is written whole through a temporary file and a rename, under one process-wide lock
// that covers each read-modify-write. Reading is lenient per entry: an entry that does not read
// is passed over with a warning and the others are kept; a file that does not parse at all is
// set aside as "window-state.json.unreadable" before a save replaces it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quib/shell/app.hpp"

namespace quib::window_state {

inline constexpr std::string_view kStateFileName = "window-state.json";

// One saved entry, logical pixels.
struct WindowState {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// By state key; the file lists them in this order.
using StateMap = std::map<std::string, WindowState, std::less<>>;

using Size = std::pair<double, double>;
using Position = std::pair<double, double>;

// The data directory joined with "window-state.json".
[[nodiscard]] std::expected<std::filesystem::path, shell::ShellError> state_file_path(const shell::App& app);

// The entries of the file; empty when it is missing or does not parse (a warning then).
StateMap read_state_file(const std::filesystem::path& path);
// The file's text: an object of entries {width, height, x, y, maximized}, two spaces of indent,
// numbers in their shortest form, a number that is not finite as null.
std::string state_file_text(const StateMap& states);
// Creates the directory and replaces the file whole.
[[nodiscard]] std::expected<void, shell::ShellError> write_state_file(const std::filesystem::path& path,
                                                                      const StateMap& states);

// Before a window is built: the saved entry of `key`, when there is one, replaces the requested
// size (when its own is positive) and position (when `restore_position`, its corners lie on a
// screen or no screen is known); `maximized` becomes its flag. Never fails.
void apply_saved_window_state(const shell::App& app, std::string_view key, std::optional<Size>& inner_size,
                              std::optional<Position>& position, bool& maximized, bool restore_position);

// Saves `window`'s geometry under `key` now: a maximized window keeps the size and place it had
// before, a minimized one keeps its entry's.
[[nodiscard]] std::expected<void, shell::ShellError> save_window_state(const shell::Window& window,
                                                                       std::string_view key);

inline constexpr std::chrono::seconds kDebounceDelay{1};

// Saves one second (kDebounceDelay) after the last of a burst of calls: each call takes the next
// generation of `counter`, and only the save whose generation is still current when its time
// comes runs, on the shell's event loop.
void schedule_debounced_save(const shell::Window& window, std::string key,
                             std::shared_ptr<std::atomic<std::uint64_t>> counter);

// Attaches the handler that saves `window` under `key`: delayed after a resize or move, at once
// on a close request (which voids every delayed save still pending).
void track_window_state(shell::Window window, std::string key);

}  // namespace quib::window_state
