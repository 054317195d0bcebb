// The command entry `rpc` and the command table. Every front-end command travels through the
// one shell command `rpc` {cmd, payload}: the entry looks the name up in the table, awaits the
// command's body and answers with its JSON value or its error text. The entry logs "RPC {}" at
// debug and "RPC {} failed: {}" at warning (target "quib_app_client::rpc_ext"); parameters and
// results are never logged. An exception escaping a command is answered at once with
// "command {} failed: {}" and logged at error.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quib/codec/json.hpp"
#include "quib/codec/schema.hpp"
#include "quib/rpc/router.hpp"
#include "quib/shell/app.hpp"
#include "quib/shell/call_workspace.hpp"

namespace spdlog {
class logger;
}

namespace quib::app_client::app_commands {

using Router = rpc::RpcRouter<shell::Window>;

spdlog::logger& log();

// The one table: every command whose body exists, with its request record, in the table's order.
Router build_router();

// The answer to a cancel event that comes after its send ended (a send listens only while it
// runs): the warning, once for each such event. Registered once at set-up.
void answer_late_cancels(shell::App& app);

// Keeps the calls that run, for cancel_calls_in_flight. Registered once at set-up.
void track_calls_in_flight(shell::App& app);
// Cancels every call still running, as their callers' cancels would: the program is ending.
void cancel_calls_in_flight(const shell::App& app);

struct CommandGroup {
  std::string_view purpose;  // one line
  std::vector<std::string> commands;
};
// The table's commands by group, in the table's order.
std::vector<CommandGroup> command_groups();

// What a command does that outlives its call (a connection or a watch kept open after it
// answers, or the use of one), which a call run in-process would end with its process; none for
// the other commands.
std::optional<std::string_view> needs_running_copy(std::string_view command);

// One call: lookup, body, log lines. The window is the calling one. `cwd`, when given, is the
// caller's working directory (absolute): the request's relative caller paths (fields marked
// `caller_path` in its table) are resolved against it before the body runs. `workspace`, when
// given, names the workspace to call in: the call runs as the workspace's call window
// (call_window_on_workspace); shell::kWorkspaceOfRecord: as a front end open on the workspace
// of the record the payload names would, the members the command does not read told to
// `warn`, one warning each. The warnings the command's own work raises about what the caller
// handed over (a record or a file it names) go to `warn` too. `cancel_event`, when given, is an
// in-process event heard while the call runs: it stops what the call started (a send, a
// connection being made), as the stop of each such command says.
boost::asio::awaitable<rpc::Outcome> rpc(shell::Window window, const Router& router,
                                         std::string cmd, codec::Json payload,
                                         std::string cwd = {}, shell::CallWorkspace workspace = {},
                                         std::function<void(const std::string&)> warn = {},
                                         std::string cancel_event = {});
// The same on the payload's JSON text (checked to read), which the command reads itself.
boost::asio::awaitable<rpc::Outcome> rpc(shell::Window window, const Router& router,
                                         std::string cmd, rpc::JsonText payload,
                                         std::string cwd = {}, shell::CallWorkspace workspace = {},
                                         std::function<void(const std::string&)> warn = {},
                                         std::string cancel_event = {});

// The windows of the calls that name no window (`quib call` with --workspace, or naming a stored
// record): one per workspace, labelled with this prefix and the workspace's id, never a main
// window's label (`main_N` stays what cmd_new_main_window opens). The prefix sorts after
// "main_": a caller that names no window is attached to the first label, main_0.
inline constexpr std::string_view kCallWindowPrefix = "workspace_";
// At most this many stay open: the least recently used idle one closes for another.
inline constexpr std::size_t kCallWindowLimit = 16;

// A call's hold on its workspace's window: the window stays open while the hold lasts.
struct CallWindow {
  shell::Window window;
  std::shared_ptr<void> hold;
};
// The call window of `workspace_id` (a stored workspace), opened as cmd_new_main_window opens a
// window when it is not open, closing the least recently used idle ones beyond the limit.
// Blocking (it reads the database, opens and closes windows).
[[nodiscard]] std::expected<CallWindow, std::string> call_window_on_workspace(shell::App& app,
                                                                            std::string_view workspace_id);

// Makes the payload's relative caller paths (top-level strings and lists of strings) absolute
// against `cwd`; an empty or relative `cwd` leaves them as they are.
void resolve_caller_paths(const codec::Schema& schema, codec::Json& payload,
                          const std::string& cwd);

// The members of `payload` (JSON text) that `command`'s request does not read, followed into
// the records nested in it (a stored record's by its `model` tag; a record written as the array
// of its members by position), one warning each:
// "unknown member `methd` of http_request; did you mean `method`?". None for text that does not
// read: the command's own error says why.
std::vector<std::string> unknown_members(const Router& router, std::string_view command, std::string_view payload);

// The application's command handler: accepts exactly "rpc" (its args: "cmd", "payload" and the
// optional "cwd", "workspace", "workspaceOfRecord" and "cancel", the event that cancels it) and starts each call as a task of its
// own on the runtime, whose end replies once, whether the call returned or threw; declines every
// other name (the shell answers it).
bool handle_invoke(shell::Invocation& invocation);

}  // namespace quib::app_client::app_commands
