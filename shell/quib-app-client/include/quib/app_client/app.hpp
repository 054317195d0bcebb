// The application: program run, the set-up step, the add-ons of the system and the `quib call`
// form. The run registers the add-ons in a fixed order (log, single instance, deep link, the
// window add-on, the models database add-on, the plugins add-on), then the set-up step and the
// command handler, builds the application, starts the IPC server and hands the main thread to
// the shell's loop until SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quib/mac_window/mac_window.hpp"
#include "quib/shell/app.hpp"
#include "quib/shell/call_workspace.hpp"

namespace quib::app_client {

inline constexpr std::string_view kWindowAddon = mac_window::kAddonName;
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kLogEvent = "log://log";

// The window add-on's state: the native title bar flag, copied from the settings at set-up.
using WindowAddonState = mac_window::WindowAddonState;

// The deep-link add-on's state: the schemes it hands on.
struct DeepLinkState {
  std::vector<std::string> schemes;
};

// Starts the application with `args` (deep links), or hands them to the running copy. A start
// while `quib call`s run in-process on the same data directory waits (a while) for them to end.
// `program` is how the user called the program, for the ready banner. Returns the process's
// exit code.
int app_run(std::vector<std::string> args, std::string program = "quib");

// The set-up step: runs after every add-on's set-up hook.
[[nodiscard]] std::expected<void, std::string> app_setup(shell::App& app);
// The same without the start-up maintenance, for a process that shares the data directory with
// others (maintenance would close their open responses and sweep their body files).
[[nodiscard]] std::expected<void, std::string> app_setup_shared(shell::App& app);

// A second start's arguments reach the running copy: deep links first, then a window is focused.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

inline shell::Addon window_addon() { return mac_window::addon(); }
shell::Addon deep_link_addon(std::vector<std::string> schemes);

// The data directory this process uses.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_directory();

struct CallRequest {
  std::string command;
  std::string_view payload_json;  // JSON text, borrowed for the call
  std::string window;        // the calling window's label; empty: the first window
  std::string cwd;           // the caller's working directory (absolute); empty: none given
  shell::CallWorkspace workspace;  // the call runs as a window on it; none: the calling window's
  // The event that stops what the call started (a send), emitted once `interrupt_fd` is readable
  // (a self-pipe the caller's signal handler writes to; never read here), by the call's own
  // wait: on the call's connection to a running copy, or into the call's own application, whose
  // threads never take the ending signals (SIGINT, SIGTERM, SIGHUP). None (or no descriptor): the
  // call is not cancelled.
  std::string cancel_event = {};
  int interrupt_fd = -1;
};

// Why a call gave no reply: the command's error, or (`usage`) a call that cannot be made as
// asked, such as a command only a running copy can keep going when none runs.
struct CallFailure {
  std::string text;
  bool usage = false;
};

// `quib call`: sends one command to the running copy of the data directory, or runs it
// in-process when none runs (beside other in-process calls; the note saying so goes to
// standard error) on `call.payload_json`, which the caller has checked to read as JSON: the
// command reads its request from the text, so that a call holds no value tree of its payload.
// The reply's JSON text, or why there is none.
[[nodiscard]] std::expected<std::string, CallFailure> call_command(const CallRequest& call);

}  // namespace quib::app_client
