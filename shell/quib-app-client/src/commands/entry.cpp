// The `rpc` entry and the application's command handler. Each call is a task of its own on the
// runtime, so a slow command never holds up the calls after it; whatever way the task ends, its
// caller gets one reply.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "call_scope.hpp"
#include "front_choices.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::app_commands {
namespace {

std::string json_string(std::string_view text) {
  return codec::Json(text).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

// What escaped a command (its body or the reading of its request), as the error its caller gets.
std::string escaped_failure(std::string_view name, const std::exception_ptr& escaped) {
  std::string what;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    what = "unknown exception";
  }
  log().error("RPC {} raised an exception: {}", name, what);
  return fmt::format("command {} failed: {}", name, what);
}

}  // namespace

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::rpc_ext");
  return *logger;
}

void resolve_caller_paths(const codec::Schema& schema, codec::Json& payload,
                          const std::string& cwd) {
  const std::filesystem::path base(cwd);
  if (!payload.is_object() || !base.is_absolute()) return;
  auto resolve = [&base](codec::Json& value) {
    if (!value.is_string()) return;
    const std::filesystem::path path(value.get_ref<const std::string&>());
    if (!path.empty() && path.is_relative()) value = (base / path).lexically_normal().string();
  };
  for (const codec::FieldDesc& field : schema.fields) {
    if (!field.caller_path) continue;
    auto found = payload.find(field.key);
    if (found == payload.end()) continue;
    if (found->is_array()) {
      for (auto& element : *found) resolve(element);
    } else {
      resolve(*found);
    }
  }
}

namespace {

// The command's call, its request's relative caller paths made absolute first.
Router::Future dispatch_to(const Router& router, std::string cmd, shell::Window window, codec::Json payload,
                           const std::string& cwd) {
  if (const auto* command = router.find(cmd); command && command->request_schema() && !cwd.empty()) {
    resolve_caller_paths(*command->request_schema(), payload, cwd);
  }
  return router.dispatch(std::move(cmd), std::move(window), std::move(payload));
}

// The same for a payload that came as text: read by the command from its text, unless it has
// caller paths to resolve, which is done on its value.
Router::Future dispatch_to(const Router& router, std::string cmd, shell::Window window, rpc::JsonText payload,
                           const std::string& cwd) {
  const auto* command = router.find(cmd);
  const codec::Schema* schema = command ? command->request_schema() : nullptr;
  const bool has_caller_paths =
      schema && std::any_of(schema->fields.begin(), schema->fields.end(),
                            [](const codec::FieldDesc& field) { return field.caller_path; });
  if (cwd.empty() || !has_caller_paths) return router.dispatch(std::move(cmd), std::move(window), std::move(payload));
  return dispatch_to(router, std::move(cmd), std::move(window), codec::Json::parse(payload.text, nullptr, false), cwd);
}

std::string_view text_of(const rpc::JsonText& payload, std::string&) { return payload.text; }
std::string_view text_of(const codec::Json& payload, std::string& kept) {
  kept = payload.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  return kept;
}

// Told each warning of a call, for its caller alone.
using Warn = std::function<void(const std::string&)>;

// Each member the command does not read, as a warning to the caller.
template <class Payload>
void warn_of_unknown_members(const Warn& warn, const Router& router, const std::string& cmd, const Payload& payload) {
  if (!warn) return;
  std::string kept;
  for (const auto& warning : unknown_members(router, cmd, text_of(payload, kept))) warn(warning);
}

// The choices read the payload's text as it came, at any size: each walk passes over the values
// it does not need with the reader's skip, which builds and keeps nothing.
NamedRecords named_in(const codec::Json& payload) { return named_records(payload); }
NamedRecords named_in(const rpc::JsonText& payload) { return named_records(payload.text); }

// The payload with one more top-level member (it is an object: the member was looked for).
void add_member(codec::Json& payload, std::string_view key, const std::string& value) {
  payload[std::string(key)] = value;
}
void add_member(rpc::JsonText& payload, std::string_view key, const std::string& value) {
  const std::size_t open = payload.text.find('{');
  const std::size_t next = payload.text.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next == std::string_view::npos || payload.text[next] == '}';
  auto text = std::make_shared<std::string>();
  *text = std::string(payload.text.substr(0, open + 1)) + json_string(key) + ":" + json_string(value) +
          (empty ? "" : ",") + std::string(payload.text.substr(open + 1));
  payload = rpc::JsonText{text, *text};
}

// For a caller with no window of its own: the workspace of the record the payload names (none:
// the calling window's), and the jar a send keeps its cookies in, as a front end open on that
// workspace would call. A jar to make is made only for a request that reads and whose records
// the command will find: a call its command refuses writes nothing.
template <class Payload>
boost::asio::awaitable<std::string> choose_as_front_end(shell::App app, const Router& router, const std::string& cmd,
                                                        Payload& payload, const NamedRecords& named, const Warn& warn) {
  const auto* command = router.find(cmd);
  if (command == nullptr) co_return std::string();
  if (named.workspace_id.empty() && named.request_id.empty() && named.folder_id.empty() &&
      named.connection_id.empty()) {
    co_return std::string();
  }
  const codec::Schema* schema = command->request_schema();
  FrontChoices choices = co_await shell::run_blocking(app.runtime(), [&] {
    FrontChoices chosen = front_choices(app, cmd, named, schema);
    std::string kept;
    if (chosen.make_cookie_jar && !command->refusal(text_of(payload, kept))) {
      chosen.cookie_jar_id = made_cookie_jar(app, chosen.workspace_id);
    }
    return chosen;
  });
  if (!choices.cookie_jar_id.empty()) add_member(payload, "cookieJarId", choices.cookie_jar_id);
  if (warn) {
    for (const auto& slip : choices.body_slips) warn(slip);
  }
  co_return std::move(choices.workspace_id);
}

// The database's word for a record whose workspace is not stored, with the workspace named.
boost::asio::awaitable<std::string> explained(shell::App app, const NamedRecords& named, std::string error) {
  if (error.find("FOREIGN KEY constraint failed") == std::string::npos) co_return error;
  co_return co_await shell::run_blocking(app.runtime(), [&] {
    return error + missing_workspaces(app, named);
  });
}

// The caller's cancel event, heard for as long as its call's scope lasts (past the reply while
// work the call started holds it). The listener does not keep the application.
class CancelHeard {
 public:
  CancelHeard(shell::App app, const std::string& event, const std::shared_ptr<CallScope>& scope)
      : app_(app), id_(app.listen(event, [weak = std::weak_ptr<CallScope>(scope)](shell::ListenerId, const std::string&) {
          if (auto call = weak.lock()) call->cancel();
        })) {}
  CancelHeard(const CancelHeard&) = delete;
  CancelHeard& operator=(const CancelHeard&) = delete;
  ~CancelHeard() {
    if (auto app = app_.lock()) app->unlisten(id_);
  }

 private:
  shell::WeakApp app_;
  shell::ListenerId id_;
};

// Cancels `scope` once `caller_end` is stopped (nobody is left to cancel it), as its caller's own
// cancel would, for as long as the hold given back lives.
std::shared_ptr<void> cancel_when_gone(const std::shared_ptr<CallScope>& scope, std::stop_token caller_end) {
  if (!caller_end.stop_possible()) return nullptr;
  using CancelWhenGone = std::stop_callback<std::function<void()>>;
  return std::make_shared<CancelWhenGone>(std::move(caller_end), [weak = std::weak_ptr<CallScope>(scope)] {
    if (auto call = weak.lock()) call->cancel();
  });
}

// The scope of one call, hearing its caller's cancel from now on, before the call's task starts
// (a cancel written just after the call still finds it), for as long as the scope lasts: the
// event `cancel_event` names, and `caller_session`, stopped when the caller's session ends.
std::shared_ptr<CallScope> call_scope(const shell::App& app, Warn warn, const std::string& cancel_event,
                                      std::stop_token caller_session = {}) {
  auto scope = std::make_shared<CallScope>(std::move(warn));
  if (!cancel_event.empty()) scope->keep(std::make_shared<CancelHeard>(app, cancel_event, scope));
  if (auto gone = cancel_when_gone(scope, std::move(caller_session))) scope->keep(std::move(gone));
  return scope;
}

// `until_answered` is held while the call runs, and let go of with its end.
template <class Payload>
boost::asio::awaitable<rpc::Outcome> call_command(shell::Window window, const Router& router, std::string cmd,
                                                  Payload payload, std::string cwd, shell::CallWorkspace called_in,
                                                  Warn warn, std::shared_ptr<CallScope> scope,
                                                  std::shared_ptr<void> until_answered = nullptr) {
  (void)until_answered;
  log().debug("RPC {}", cmd);
  shell::App app_of_call = window.app();
  const auto in_flight = app_of_call.try_state<CallsInFlight>();
  const auto running = in_flight ? in_flight->hold(scope) : nullptr;
  std::optional<NamedRecords> named;
  std::string workspace = std::move(called_in.id);
  if (called_in.of_record) {
    scope->set_windowless();
    warn_of_unknown_members(warn, router, cmd, payload);
    named = named_in(payload);
    workspace = co_await choose_as_front_end(window.app(), router, cmd, payload, *named, warn);
  }
  // Held until the command ends: its window is not closed under it.
  std::shared_ptr<void> window_hold;
  if (!workspace.empty()) {
    shell::App app = window.app();
    // The label and the hold: the pool's result must be default-constructible, which a window is not.
    struct Found {
      std::string label;
      std::shared_ptr<void> hold;
    };
    auto found = co_await shell::run_blocking(app.runtime(), [&]() -> std::expected<Found, std::string> {
      auto on_it = call_window_on_workspace(app, workspace);
      if (!on_it) return std::unexpected(std::move(on_it.error()));
      return Found{on_it->window.label(), std::move(on_it->hold)};
    });
    auto opened = found ? app.get_window(found->label) : std::nullopt;
    if (!opened) {
      std::string error = found ? "window not found: " + found->label : std::move(found.error());
      log().warn("RPC {} failed: {}", cmd, error);
      co_return std::unexpected(std::move(error));
    }
    window = std::move(*opened);
    window_hold = std::move(found->hold);
  }
  auto dispatching = dispatch_to(router, cmd, std::move(window), std::move(payload), cwd);
  // The body starts on this thread within the co_await, before anything else runs here.
  set_call_on_thread(scope);
  rpc::Outcome outcome = co_await std::move(dispatching);
  set_call_on_thread(nullptr);
  // Let go where blocking work may run: the windows it leaves idle beyond the limit close. A
  // connection or a watch the command left open does not hold its window.
  if (window_hold) co_await shell::run_blocking(app_of_call.runtime(), [&] { window_hold.reset(); });
  if (!outcome && named) outcome = std::unexpected(co_await explained(app_of_call, *named, std::move(outcome.error())));
  if (!outcome) log().warn("RPC {} failed: {}", cmd, outcome.error());
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<rpc::Outcome> rpc(shell::Window window, const Router& router, std::string cmd,
                                         codec::Json payload, std::string cwd, shell::CallWorkspace workspace,
                                         std::function<void(const std::string&)> warn, std::string cancel_event) {
  auto scope = call_scope(window.app(), warn, cancel_event);
  return call_command(std::move(window), router, std::move(cmd), std::move(payload), std::move(cwd),
                      std::move(workspace), std::move(warn), std::move(scope));
}

boost::asio::awaitable<rpc::Outcome> rpc(shell::Window window, const Router& router, std::string cmd,
                                         rpc::JsonText payload, std::string cwd, shell::CallWorkspace workspace,
                                         std::function<void(const std::string&)> warn, std::string cancel_event) {
  auto scope = call_scope(window.app(), warn, cancel_event);
  return call_command(std::move(window), router, std::move(cmd), std::move(payload), std::move(cwd),
                      std::move(workspace), std::move(warn), std::move(scope));
}

namespace {

// The stored request `id` as its record's JSON, read by its id on a read connection.
boost::asio::awaitable<rpc::Outcome> stored_request(shell::App app, std::string id) {
  co_return co_await shell::run_blocking(app.runtime(), [&]() -> rpc::Outcome {
    auto db = query_manager_db(app);
    if (!db) return std::unexpected(db.error().message());
    auto found = models::get_any_request(*db, id);
    if (!found) return std::unexpected("no request " + id + " is stored");
    return std::visit([](const auto& request) { return codec::to_json_text(request); }, *found);
  });
}

// The member `key` of a call's arguments. Arguments that came as text are read member by member,
// so only the small members asked for are parsed.
std::optional<codec::Json> small_member(shell::CallArgs& args, std::string_view key) {
  if (args.is_text()) {
    auto text = args.member(key);
    if (!text) return std::nullopt;
    return codec::Json::parse(*text, nullptr, false);
  }
  auto found = args->is_object() ? args->find(key) : args->end();
  if (found == args->end()) return std::nullopt;
  return *found;
}

// Replies with what `call` gives, or with what escaped it.
void reply_when_done(shell::App& app, std::string name, boost::asio::awaitable<rpc::Outcome> call,
                     shell::Invocation& invocation) {
  boost::asio::co_spawn(app.runtime().executor(), std::move(call),
                        [name = std::move(name), reply = std::move(invocation.reply)](
                            std::exception_ptr escaped, rpc::Outcome outcome) {
                          if (escaped) outcome = std::unexpected(escaped_failure(name, escaped));
                          if (outcome) {
                            reply(std::move(*outcome));
                          } else {
                            reply(std::unexpected(json_string(outcome.error())));
                          }
                        });
}

}  // namespace

bool handle_invoke(shell::Invocation& invocation) {
  if (invocation.cmd == shell::kStoredRequestCommand) {
    auto id = small_member(invocation.args, "id");
    if (!id || !id->is_string()) {
      invocation.reply(std::unexpected(json_string("invalid args `id` for command stored_request: expected a text")));
      return true;
    }
    shell::App app = invocation.window.app();
    reply_when_done(app, invocation.cmd, stored_request(app, id->get<std::string>()), invocation);
    return true;
  }
  if (invocation.cmd != "rpc") return false;
  shell::CallArgs& args = invocation.args;
  auto cmd = small_member(args, "cmd");
  if (!cmd || !cmd->is_string()) {
    invocation.reply(std::unexpected(json_string("invalid args `cmd` for command `rpc`: expected a text")));
    return true;
  }
  const bool has_payload = args.is_text() ? args.member("payload").has_value()
                                          : args->is_object() && args->contains("payload");
  if (!has_payload) {
    invocation.reply(std::unexpected(
        json_string("invalid args `payload` for command `rpc`: command rpc missing required key payload")));
    return true;
  }
  // Only an absolute directory is a caller's working directory; anything else is ignored.
  std::string cwd;
  if (auto given = small_member(args, "cwd"); given && given->is_string() &&
                                        std::filesystem::path(given->get<std::string>()).is_absolute()) {
    cwd = given->get<std::string>();
  }
  shell::CallWorkspace workspace;
  if (auto given = small_member(args, "workspace"); given && given->is_string()) {
    workspace = given->get<std::string>();
  } else if (auto of_record = small_member(args, "workspaceOfRecord"); of_record && *of_record == true) {
    workspace = shell::kWorkspaceOfRecord;
  }
  // The event its caller emits to cancel what the call started (a name of the event rule).
  std::string cancel_event;
  if (auto given = small_member(args, "cancel");
      given && given->is_string() && shell::check_event_name(given->get<std::string>())) {
    cancel_event = given->get<std::string>();
  }
  shell::App app = invocation.window.app();
  const Router& router = app.state<Router>();
  std::string name = cmd->get<std::string>();
  // Warnings go to the caller's own connection: two calls on one window hear only their own.
  Warn warn;
  if (invocation.tell_caller) {
    warn = [tell = invocation.tell_caller](const std::string& warning) {
      tell(shell::kCallWarningEvent, json_string(warning));
    };
  }
  // Only a call that names its cancel (the front door's) is cancelled when its caller goes before
  // its reply: a window's calls keep running as they always have. One that asks for it has what
  // it leaves running ended with its caller's session too, whenever that ends (`quib ws`, `quib
  // grpc`): `quib call` of a connect leaves its connection open for the calls after it, however
  // soon after the reply its session ends.
  std::stop_token caller_session;
  std::stop_token caller_gone;
  if (!cancel_event.empty()) {
    if (const auto with_caller = small_member(args, "endWithCaller"); with_caller && *with_caller == true) {
      caller_session = invocation.caller_session;
    } else {
      caller_gone = invocation.caller_gone;
    }
  }
  auto scope = call_scope(app, warn, cancel_event, std::move(caller_session));
  auto until_answered = cancel_when_gone(scope, std::move(caller_gone));
  auto call = args.is_text()
                  ? call_command(invocation.window, router, name, rpc::JsonText{args.owner(), *args.member("payload")},
                                 std::move(cwd), std::move(workspace), std::move(warn), std::move(scope),
                                 std::move(until_answered))
                  : call_command(invocation.window, router, name, std::move((*args)["payload"]), std::move(cwd),
                                 std::move(workspace), std::move(warn), std::move(scope), std::move(until_answered));
  // Called once, when the call ends: with its outcome, or with what escaped it.
  reply_when_done(app, std::move(name), std::move(call), invocation);
  return true;
}

void track_calls_in_flight(shell::App& app) { (void)app.manage_shared(std::make_shared<CallsInFlight>()); }

void cancel_calls_in_flight(const shell::App& app) {
  if (auto calls = app.try_state<CallsInFlight>()) calls->cancel_all();
}

}  // namespace quib::app_client::app_commands
