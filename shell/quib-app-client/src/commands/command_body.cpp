// The one coroutine every blocking or outside command body runs through.
#include "command_body.hpp"

namespace quib::app_client::app_commands::body_detail {

Future run_work(shell::Window window, TextWork work, Pool pool) {
  auto job = [&]() -> Result<std::string> { return work(window); };
  auto running = pool == Pool::blocking ? on_pool(window, job) : on_outside(window, job);
  auto text = co_await std::move(running);
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}

}  // namespace quib::app_client::app_commands::body_detail
