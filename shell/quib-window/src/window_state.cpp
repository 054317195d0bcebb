// Saving and restoring windows' size and place. The file is read afresh for every save (another
// window may have saved meanwhile) under one process-wide lock, and replaced through a rename.
#include "quib/window/window_state.hpp"

#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "quib/codec/json.hpp"
#include <spdlog/spdlog.h>

#include "quib/checks/checks.hpp"
#include "quib/files/atomic_write.hpp"
#include "quib/log/log.hpp"

namespace quib::window_state {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

spdlog::logger& log() {
  static const auto logger = quib::log::logger("quib_window::window_state");
  return *logger;
}

// Each read-modify-write of the file is one step, so windows saving at once keep each other's
// entries.
checks::TrackedMutex& file_mutex() {
  static checks::TrackedMutex mutex;
  return mutex;
}

// None means the file could not be opened or read. An empty file gives an empty text instead,
// which then fails to parse, so load treats it as unreadable and not as missing.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A number member; null stands for a value that was not finite when written.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  // NaN keeps the entry readable, and the users of the value test for it: apply_saved_window_state
  // skips a size that is not positive or a position that is not finite, and save_window_state
  // measures those afresh.
  if (value.is_null()) return std::nan("");
  return std::nullopt;
}

// Reads one entry, either an object with the five named members or an array of five in the same
// order, such as [1100, 600, 40, 30, false]. Every member is required, while additional object
// members are ignored. The error text ends up in load's warning for that entry.
std::expected<WindowState, std::string> entry_of(const Json& value) {
  // The order matters three times: it is the array form's order, its first four names pair with
  // the numbers array below, and index 4 is the maximized flag.
  static constexpr const char* kNames[] = {"width", "height", "x", "y", "maximized"};
  std::vector<const Json*> members(5, nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto found = value.find(kNames[i]);
      if (found == value.end()) return std::unexpected(std::string("missing field `") + kNames[i] + "`");
      members[i] = &*found;
    }
  } else if (value.is_array()) {
    if (value.size() != 5) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 5 elements");
    for (std::size_t i = 0; i < 5; ++i) members[i] = &value[i];
  } else {
    return std::unexpected(std::string("invalid type, expected struct WindowState"));
  }
  WindowState state;
  double* numbers[] = {&state.width, &state.height, &state.x, &state.y};
  for (std::size_t i = 0; i < 4; ++i) {
    auto number = number_of(*members[i]);
    if (!number) return std::unexpected(std::string("invalid type for `") + kNames[i] + "`, expected f64");
    *numbers[i] = *number;
  }
  if (!members[4]->is_boolean()) return std::unexpected(std::string("invalid type for `maximized`, expected a boolean"));
  state.maximized = members[4]->get<bool>();
  return state;
}

// What one pass over the file yields. Warnings are collected instead of logged on the spot because
// load runs under the file lock in apply_saved_window_state and save_window_state.
struct Loaded {
  StateMap states;
  bool unreadable = false;  // the file is there but does not parse at all
  // What could not be read, for the caller to log once it holds no lock.
  std::vector<std::string> warnings;
  void log_warnings() const {
    for (const auto& warning : warnings) log().warn("{}", warning);
  }
};

// Takes no lock itself; a caller that writes back what it read must hold file_mutex over both
// steps. A missing file gives an empty result without a warning and with unreadable false, so a
// first save simply creates it.
Loaded load(const fs::path& path) {
  Loaded loaded;
  auto text = read_whole(path);
  if (!text) return loaded;
  // nlohmann keeps the last of a repeated key: the callback notes repeats, which make the entry
  // (or, inside an entry, that entry) unreadable.
  std::vector<std::set<std::string>> open;
  // The latest top-level key, so that a repeat found deeper down can be charged to the entry it
  // lies in.
  std::string entry_key;
  std::set<std::string> repeated_entries;
  std::set<std::string> damaged_entries;
  // Keeps one set of seen keys for each object still open; an insert that adds nothing is a
  // repeat. At depth 1 the key names an entry, deeper it is a member. {"main":{"x":1,"x":2}} marks
  // "main" as damaged, while two "main" entries mark it as repeated.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        const bool repeat = !open.empty() && !open.back().insert(key).second;
        if (depth == 1) {
          entry_key = key;
          if (repeat) repeated_entries.insert(key);
        } else if (repeat) {
          damaged_entries.insert(entry_key);
        }
        break;
      }
      default: break;
    }
    // True keeps the parsed value; the callback observes and filters nothing out.
    return true;
  };
  Json document;
  try {
    document = Json::parse(*text, watch);
  } catch (const Json::exception& error) {
    loaded.warnings.push_back(fmt::format("Failed to read window state {}: {}", path.string(), error.what()));
    loaded.unreadable = true;
    return loaded;
  }
  if (!document.is_object()) {
    loaded.warnings.push_back(
        fmt::format("Failed to read window state {}: {}", path.string(), "invalid type, expected a map"));
    loaded.unreadable = true;
    return loaded;
  }
  for (const auto& [key, value] : document.items()) {
    // A placeholder; each branch below replaces it with the entry or with a real reason.
    std::expected<WindowState, std::string> entry = std::unexpected(std::string());
    if (repeated_entries.contains(key)) {
      entry = std::unexpected("duplicate field `" + key + "`");
    } else if (damaged_entries.contains(key)) {
      entry = std::unexpected(std::string("duplicate field in entry"));
    } else {
      entry = entry_of(value);
    }
    if (!entry) {
      loaded.warnings.push_back(fmt::format("Failed to read window state {} for {}: {}", path.string(), key, entry.error()));
      // One bad entry does not set unreadable, so the file is not moved aside for it and the other
      // entries still load.
      continue;
    }
    loaded.states.emplace(key, *entry);
  }
  return loaded;
}

// Monitors are given in physical pixels and the point in logical ones, so each monitor is scaled
// first: 3840 pixels at scale 2 span 0 to 1920. The right and bottom edges are excluded, so x =
// 1920 falls on a neighbour starting there, not on both. A NaN coordinate fails every comparison
// and lies on no monitor.
bool corner_on(const std::vector<shell::Monitor>& monitors, double px, double py) {
  for (const auto& monitor : monitors) {
    const double s = monitor.scale_factor;
    const double left = monitor.position.x / s;
    const double top = monitor.position.y / s;
    const double right = left + monitor.size.width / s;
    const double bottom = top + monitor.size.height / s;
    if (left <= px && px < right && top <= py && py < bottom) return true;
  }
  return false;
}

// For saves started by an event or a timer, where no caller is waiting for an error: a failure is
// logged and goes no further.
void save_logging(const shell::Window& window, const std::string& key) {
  if (auto saved = save_window_state(window, key); !saved) {
    log().warn("Failed to save window state for {}: {}", key, saved.error().message());
  }
}

}  // namespace

std::expected<fs::path, shell::ShellError> state_file_path(const shell::App& app) {
  // With no data directory, restoring carries on as if nothing were saved, while save_window_state
  // hands this error to its caller.
  if (app.paths().data_dir.empty()) return std::unexpected(shell::ShellError{"unknown path"});
  return fs::path(app.paths().data_dir) / kStateFileName;
}

StateMap read_state_file(const fs::path& path) {
  Loaded loaded = load(path);
  loaded.log_warnings();
  return std::move(loaded.states);
}

// The ordered JSON type keeps members as inserted, width first and maximized last, and the map
// supplies the entries sorted by key, so equal states always give equal text.
std::string state_file_text(const StateMap& states) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [key, state] : states) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // nlohmann writes a number that is not finite as null.
    entry["width"] = state.width;
    entry["height"] = state.height;
    entry["x"] = state.x;
    entry["y"] = state.y;
    entry["maximized"] = state.maximized;
    document[key] = std::move(entry);
  }
  // The replace handler writes a substitute character for invalid UTF-8 in a key; the default
  // handler would throw.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Takes no lock; save_window_state calls it with file_mutex held. A directory that already exists
// is no error.
std::expected<void, shell::ShellError> write_state_file(const fs::path& path, const StateMap& states) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(shell::ShellError{"I/O error: " + ec.message()});
  if (auto written = files::atomic_write(path, state_file_text(states)); !written) {
    return std::unexpected(shell::ShellError{"I/O error: " + written.error().message()});
  }
  return {};
}

void apply_saved_window_state(const shell::App& app, std::string_view key, std::optional<Size>& inner_size,
                              std::optional<Position>& position, bool& maximized, bool restore_position) {
  auto path = state_file_path(app);
  if (path) {
    log().debug("Reading window state for {} from {}", key, path->string());
    Loaded loaded;
    {
      // The lock covers the read alone; the warnings and the monitor query wait until it is
      // released.
      std::lock_guard lock(file_mutex());
      loaded = load(*path);
    }
    loaded.log_warnings();
    const StateMap& states = loaded.states;
    if (auto found = states.find(key); found != states.end()) {
      const WindowState& saved = found->second;
      log().debug(
          "Applying saved window state for {}: width={} height={} x={} y={} maximized={} restore_position={}", key,
          saved.width, saved.height, saved.x, saved.y, saved.maximized, restore_position);
      // Zero, negative and NaN sizes all fail this test and leave the caller's size in place.
      if (saved.width > 0 && saved.height > 0) inner_size = Size{saved.width, saved.height};
      if (restore_position && std::isfinite(saved.x) && std::isfinite(saved.y)) {
        auto monitors = app.available_monitors();
        const double w = saved.width, h = saved.height;
        // One corner on a screen is enough. A 1100 x 600 window saved at (-1000, 50) has its right
        // corners at x = 100, on a 1920 x 1080 screen at the origin, so its place is kept; saved
        // at x = 2500 it would have none there and the caller's position stands. When the monitors
        // cannot be listed, the saved place is trusted.
        const bool on_screen =
            !monitors || corner_on(*monitors, saved.x, saved.y) || corner_on(*monitors, saved.x + w, saved.y) ||
            corner_on(*monitors, saved.x, saved.y + h) || corner_on(*monitors, saved.x + w, saved.y + h);
        if (on_screen) {
          position = Position{saved.x, saved.y};
        } else {
          log().debug("Ignoring saved window position for {} because it is off-screen", key);
        }
      }
      // Applied even when the saved size or position was passed over.
      maximized = saved.maximized;
      return;
    }
  }
  log().debug("No saved window state for {}", key);
}

std::expected<void, shell::ShellError> save_window_state(const shell::Window& window, std::string_view key) {
  auto path = state_file_path(window.app());
  if (!path) return std::unexpected(path.error());
  // The window is asked first, outside the file's lock. A failed query counts as "no" (and as
  // scale 1): the save goes on with what it has; a size or place it needs and cannot get fails it.
  const bool maximized = window.is_maximized().value_or(false);
  const bool minimized = window.is_minimized().value_or(false);
  const double scale = window.scale_factor().value_or(1.0);
  // Placeholder errors for a minimized window, whose geometry is not queried. They are never
  // returned, since the block that reads them is skipped as well.
  std::expected<shell::PhysicalSize, shell::ShellError> size = std::unexpected(shell::ShellError{"minimized"});
  std::expected<shell::PhysicalPosition, shell::ShellError> place = std::unexpected(shell::ShellError{"minimized"});
  if (!minimized) {
    size = window.inner_size();
    place = window.outer_position();
  }

  std::optional<fs::path> kept_aside;
  WindowState entry;
  Loaded loaded;
  std::expected<void, shell::ShellError> saved;
  {
    std::lock_guard lock(file_mutex());
    // The lambda lets each failure return early while its result still lands in saved, so the
    // warnings below are logged after the lock is released whether or not the save worked.
    saved = [&]() -> std::expected<void, shell::ShellError> {
      loaded = load(*path);
      // Starting from the saved entry is what preserves the old geometry of a maximized or
      // minimized window. Without an entry it starts from zeros.
      if (auto found = loaded.states.find(key); found != loaded.states.end()) entry = found->second;
      if (!minimized) {
        // A maximized window saved earlier as 1100 x 600 keeps that size, so it has something to
        // return to. With no positive size on record, the maximized size is stored instead.
        if (!maximized || !(entry.width > 0) || !(entry.height > 0)) {
          if (!size) return std::unexpected(size.error());
          const double width = size->width / scale;
          const double height = size->height / scale;
          // A size that is not positive is never written over the entry's own.
          if (width > 0 && height > 0) {
            entry.width = width;
            entry.height = height;
          }
        }
        // A maximized window keeps its recorded place unless a coordinate was null in the file;
        // then the current place is used.
        if (!maximized || !std::isfinite(entry.x) || !std::isfinite(entry.y)) {
          if (!place) return std::unexpected(place.error());
          entry.x = place->x / scale;
          entry.y = place->y / scale;
        }
      }
      entry.maximized = maximized;
      loaded.states.insert_or_assign(std::string(key), entry);

      if (loaded.unreadable) {
        // The entries in it are not readable, but they are the user's: kept beside, never dropped.
        fs::path aside = *path;
        aside += ".unreadable";
        std::error_code ec;
        // Has to come before the write, which would otherwise replace the only copy. If the rename
        // fails, the save fails too and the file stays as it was.
        fs::rename(*path, aside, ec);
        if (ec) return std::unexpected(shell::ShellError{"I/O error: " + ec.message()});
        kept_aside = std::move(aside);
      }
      return write_state_file(*path, loaded.states);
    }();
  }
  loaded.log_warnings();
  if (kept_aside) log().warn("Kept the unreadable window state file as {}", kept_aside->string());
  if (!saved) return saved;
  log().debug("Saved window state for {} to {}: width={} height={} x={} y={} maximized={} minimized={}", key,
              path->string(), entry.width, entry.height, entry.x, entry.y, maximized, minimized);
  return {};
}

void schedule_debounced_save(const shell::Window& window, std::string key,
                             std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  // Moves at 0.0, 0.3 and 0.6 seconds take generations 1, 2 and 3. The saves due at 1.0 and 1.3
  // find the counter at 3 and do nothing; the one at 1.6 matches and writes.
  const std::uint64_t generation = ++*counter;
  auto scheduled = window.app().run_on_main_thread_after(
      kDebounceDelay, [window, key, counter, generation] {
        // A later event, or the close request, made this save needless.
        if (counter->load() == generation) save_logging(window, key);
      });
  // A save that cannot be scheduled is not retried; the geometry is written by a later resize,
  // move or close request.
  if (!scheduled) log().debug("Failed to dispatch debounced window state save for {}: {}", key, scheduled.error().message());
}

void track_window_state(shell::Window window, std::string key) {
  // One counter per tracked window, shared by its handler and its pending saves. Windows that
  // share a state key, such as the main ones, therefore do not cancel each other's delayed saves.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  window.on_window_event([key = std::move(key), counter](const shell::Window& w, const shell::WindowEvent& event) {
    switch (event.kind) {
      case shell::WindowEventKind::Resized:
      case shell::WindowEventKind::Moved:
        schedule_debounced_save(w, key, counter);
        break;
      case shell::WindowEventKind::CloseRequested:
        // Voids the delayed saves still pending; the window is still there to be asked.
        ++*counter;
        // Saved at once, because a delayed save could come due after the window has gone and can
        // no longer be asked for its geometry.
        save_logging(w, key);
        break;
      default:
        break;
    }
  });
}

}  // namespace quib::window_state
