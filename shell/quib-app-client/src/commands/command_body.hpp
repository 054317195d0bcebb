// What every command body shares: the request arrives read (the table reads it), the work runs
// on the blocking pool, and the answer is the result's JSON text or the AppError's message. Each
// group of commands adds itself to the table through its register function.
#pragma once

#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/codec.hpp"
#include "quib/commands/error.hpp"
#include "quib/models/init.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::app_client::app_commands {

using Future = Router::Future;

template <class T>
using Result = std::expected<T, AppError>;

template <class T>
[[nodiscard]] Result<T> lift(std::expected<T, models::ModelError> result) {
  if (!result) return std::unexpected(AppError(result.error()));
  return std::move(*result);
}
template <class T>
[[nodiscard]] Result<T> lift(std::expected<T, commands::Error> result) {
  if (!result) return std::unexpected(AppError(result.error()));
  return std::move(*result);
}

inline models::UpdateSource window_source(const shell::Window& window) {
  return models::UpdateSourceWindow{window.label()};
}

// A read pool with no connection free in time answers the pool's sentence alone, as the front
// end has always been told.
inline AppError no_connection(const models::ModelError& error) {
  return AppError::generic(error.payload());
}

// `read(db)` over a pooled read connection, which goes back to the pool when it returns.
template <class Read>
auto read_db(const shell::App& app, Read read)
    -> decltype(lift(read(std::declval<models::ClientDbReader&>()))) {
  auto db = query_manager_db(app);
  if (!db) return std::unexpected(no_connection(db.error()));
  return lift(read(*db));
}

// `work()` on the blocking pool.
template <class Work>
auto on_pool(const shell::Window& window, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  shell::App app = window.app();
  co_return co_await shell::run_blocking(app.runtime(), std::move(work));
}

// `work()`, which waits on the network or another program, on the pool for outside work: a slow
// peer never holds a thread that database work needs.
template <class Work>
auto on_outside(const shell::Window& window, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  shell::App app = window.app();
  co_return co_await shell::run_outside(app.runtime(), std::move(work));
}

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

namespace body_detail {
// `work(window, request)` on `on`, with the writing of its JSON text.
template <auto work, class On>
Future run_body(shell::Window window, app_commands::RequestOf<work> request, On on) {
  auto text = co_await on(window, [&]() -> Result<std::string> {
    auto result = work(window, request);
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, JsonText>) {
      return std::move(result->text);
    } else {
      return codec::to_json_text(*result);
    }
  });
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}
}  // namespace body_detail

// The body of a command that is one piece of blocking work: `work(window, request)` gives a
// Result<T>, and it runs on the blocking pool, where the writing of its JSON text runs too.
template <auto work>
Future blocking(shell::Window window, RequestOf<work> request) {
  return body_detail::run_body<work>(std::move(window), std::move(request),
                                     [](const shell::Window& w, auto job) { return on_pool(w, std::move(job)); });
}

// The same for work that waits on the network or another program, on the pool for outside work.
template <auto work>
Future outside(shell::Window window, RequestOf<work> request) {
  return body_detail::run_body<work>(std::move(window), std::move(request),
                                     [](const shell::Window& w, auto job) { return on_outside(w, std::move(job)); });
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
