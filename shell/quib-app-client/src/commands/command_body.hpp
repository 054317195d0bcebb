// What every command body shares: the request arrives read (the table reads it), the work runs
// on the blocking pool, and the answer is the result's JSON text or the AppError's message. Each
// group of commands adds itself to the table through its register function.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "../service_work.hpp"
#include "quib/app_client/app_error.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/commands/error.hpp"
#include "quib/models/init.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::app_client::app_commands {

using Future = Router::Future;

using app_client::lift;
using app_client::no_connection;
using app_client::on_outside;
using app_client::on_pool;
using app_client::read_db;
using app_client::Result;
using app_client::view;
using app_client::window_source;

namespace body_detail {
template <class Work>
struct RequestOf;
// `Req&` also matches `const Req&`; a body that moves out of its request takes it non-const.
template <class R, class Req>
struct RequestOf<R (*)(const shell::Window&, Req&)> {
  using type = std::remove_const_t<Req>;
};
}  // namespace body_detail

// The request record that `work` takes.
template <auto work>
using RequestOf = typename body_detail::RequestOf<decltype(work)>::type;

// A result the work has written as JSON text itself, answered as it stands.
struct JsonText {
  std::string text;
};

// The largest reply's text: one message of a running copy's, less its envelope.
inline constexpr std::size_t kLargestReply = shell::kMaxMessageBytes - 64;

// "256 MiB one reply may hold", for the texts of the commands that refuse what no reply carries.
inline std::string reply_bound_text() { return std::to_string(shell::kMaxMessageBytes >> 20) + " MiB one reply may hold"; }

namespace body_detail {
// A body's work bound to its request: it runs on a pool and gives the answer's JSON text.
using TextWork = std::move_only_function<Result<std::string>(const shell::Window&)>;
enum class Pool { blocking, outside };
// `work(window)` on `pool`, answered as its text or its AppError's message. Not a template: the
// commands share one coroutine and one trip to a pool, and each adds only its work.
Future run_work(shell::Window window, TextWork work, Pool pool);

// `work(window, request)` with the writing of its JSON text.
template <auto work>
Result<std::string> text_of(const shell::Window& window, app_commands::RequestOf<work>& request) {
  auto result = work(window, request);
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, JsonText>) {
    return std::move(result->text);
  } else {
    return codec::to_json_text(*result);
  }
}

template <auto work>
Future run_body(shell::Window window, app_commands::RequestOf<work> request, Pool pool) {
  return run_work(
      std::move(window),
      [request = std::move(request)](const shell::Window& w) mutable { return text_of<work>(w, request); },
      pool);
}
}  // namespace body_detail

// The body of a command that is one piece of blocking work: `work(window, request)` gives a
// Result<T>, and it runs on the blocking pool, where the writing of its JSON text runs too.
template <auto work>
Future blocking(shell::Window window, RequestOf<work> request) {
  return body_detail::run_body<work>(std::move(window), std::move(request), body_detail::Pool::blocking);
}

// The same for work that waits on the network or another program, on the threads for outside work.
template <auto work>
Future outside(shell::Window window, RequestOf<work> request) {
  return body_detail::run_body<work>(std::move(window), std::move(request), body_detail::Pool::outside);
}

// The command groups.
void register_record_commands(Router& router);
void register_workspace_model_commands(Router& router);
void register_history_commands(Router& router);
void register_window_commands(Router& router);
void register_notification_commands(Router& router);
void register_template_commands(Router& router);
void register_http_send_commands(Router& router);
void register_response_body_commands(Router& router);
void register_plugin_commands(Router& router);
void register_encryption_commands(Router& router);
void register_git_commands(Router& router);
void register_sync_commands(Router& router);
void register_websocket_commands(Router& router);
void register_grpc_commands(Router& router);
void register_import_export_commands(Router& router);

void register_response_commands(Router& router);
void register_plugin_feature_commands(Router& router);
void register_app_shell_commands(Router& router);

}  // namespace quib::app_client::app_commands
