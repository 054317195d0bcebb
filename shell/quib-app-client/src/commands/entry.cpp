// The `rpc` entry and the application's command handler. Each call is a task of its own on the
// runtime, so a slow command never holds up the calls after it; whatever way the task ends, its
// caller gets one reply.
#include <exception>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/app_client/commands.hpp"
#include "quib/shell/runtime.hpp"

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
      spdlog::default_logger()->clone("quib_app_client::rpc_ext");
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

boost::asio::awaitable<rpc::Outcome> rpc(shell::Window window, const Router& router,
                                         std::string cmd, codec::Json payload, std::string cwd,
                                         std::string workspace) {
  log().debug("RPC {}", cmd);
  if (!workspace.empty()) {
    shell::App app = window.app();
    // The label: the pool's result must be default-constructible, which a window is not.
    auto found = co_await shell::run_blocking(app.runtime(), [&]() -> std::expected<std::string, std::string> {
      auto on_it = window_on_workspace(app, workspace);
      if (!on_it) return std::unexpected(std::move(on_it.error()));
      return on_it->label();
    });
    auto opened = found ? app.get_window(*found) : std::nullopt;
    if (!opened) {
      std::string error = found ? "window not found: " + *found : std::move(found.error());
      log().warn("RPC {} failed: {}", cmd, error);
      co_return std::unexpected(std::move(error));
    }
    window = std::move(*opened);
  }
  if (const auto* command = router.find(cmd); command && command->request_schema() && !cwd.empty()) {
    resolve_caller_paths(*command->request_schema(), payload, cwd);
  }
  rpc::Outcome outcome = co_await router.dispatch(cmd, std::move(window), std::move(payload));
  if (!outcome) log().warn("RPC {} failed: {}", cmd, outcome.error());
  co_return outcome;
}

bool handle_invoke(shell::Invocation& invocation) {
  if (invocation.cmd != "rpc") return false;
  codec::Json& args = *invocation.args;
  auto cmd = args.is_object() ? args.find("cmd") : args.end();
  if (cmd == args.end() || !cmd->is_string()) {
    invocation.reply(std::unexpected(json_string("invalid args `cmd` for command `rpc`: expected a text")));
    return true;
  }
  auto payload = args.find("payload");
  if (payload == args.end()) {
    invocation.reply(std::unexpected(
        json_string("invalid args `payload` for command `rpc`: command rpc missing required key payload")));
    return true;
  }
  // Only an absolute directory is a caller's working directory; anything else is ignored.
  std::string cwd;
  if (auto given = args.find("cwd"); given != args.end() && given->is_string() &&
                                     std::filesystem::path(given->get<std::string>()).is_absolute()) {
    cwd = given->get<std::string>();
  }
  std::string workspace;
  if (auto given = args.find("workspace"); given != args.end() && given->is_string()) {
    workspace = given->get<std::string>();
  }
  shell::App app = invocation.window.app();
  const Router& router = app.state<Router>();
  std::string name = cmd->get<std::string>();
  auto call = rpc(invocation.window, router, name, std::move(*payload), std::move(cwd), std::move(workspace));
  // Called once, when the call ends: with its outcome, or with what escaped it.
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
  return true;
}

}  // namespace quib::app_client::app_commands
