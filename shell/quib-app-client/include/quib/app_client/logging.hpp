// The one log: outputs, the level filter per target and the line layout, set up once before any
// logger is made (every library's logger clones the default logger and so shares its sinks).
//
// Line: "[2024-05-01][12:30:05][INFO][quib_app_client] message", date and time in UTC, the
// level's upper-case name wrapped in terminal colour codes (error red, warning yellow, the others
// white) on standard output when it is a terminal (and NO_COLOR is not set) and in the windows;
// the file and a redirected standard output get plain text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace spdlog {
class formatter;
class logger;
}

namespace quib::app_client {

struct LogFilter {
  std::string_view target;
  spdlog::level::level_enum level;
};

inline constexpr spdlog::level::level_enum kDefaultLogLevel = spdlog::level::info;

// The per-target levels, in order. A filter covers its target and every target below it
// ("a" covers "a::b", not "ab").
std::span<const LogFilter> log_filters();
// The lowest level a record of `target` is written at.
spdlog::level::level_enum level_for_target(std::string_view target);

// The line layout, with or without colour codes around the level.
std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour);

struct LogOutputs {
  bool to_stdout = true;
  // The log file (its directory is created); none: no file. A file that cannot be written is
  // reported once on standard error and the other outputs, then tried again each minute.
  std::optional<std::filesystem::path> file;
  // Every written line, level name first, for the front end. Must not log.
  std::function<void(std::string_view level, std::string_view line)> to_webview;
};

// Installs the default logger "quib_app_client" with these outputs and filters. Call before
// anything logs.
void setup_logging(LogOutputs outputs);

// Whether standard output, a terminal, gets only warnings and errors (the file keeps every
// line): a start's few dozen lines would scroll the ready banner away. QUIB_CONSOLE_LOG=all
// shows every line there too.
bool quiet_console();

// The application's logger (target "quib_app_client").
spdlog::logger& app_log();

}  // namespace quib::app_client
