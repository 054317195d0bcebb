// The one coroutine every blocking or outside command body runs through.
#include "command_body.hpp"

#include "call_scope.hpp"

namespace quib::app_client::app_commands::body_detail {

Future run_work(shell::Window window, TextWork work, Pool pool) {
  // Taken before the first suspension: the work's warnings go to this call's caller.
  auto job = [&, call = this_call()]() -> Result<std::string> {
    const CallOnThread on_thread(call);
    return work(window);
  };
  auto running = pool == Pool::blocking ? on_pool(window, job) : on_outside(window, job);
  auto text = co_await std::move(running);
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}

}  // namespace quib::app_client::app_commands::body_detail
