// Blocking work awaited from a coroutine on a thread of its own, so a long transfer holds neither
// a runtime worker nor a thread of the shared blocking pool. The threads of one execution context
// are counted by a service of that context: when the context shuts down, their cancel signals
// are set and they are joined before its scheduler goes, so a finished thread never posts into a
// destroyed context and nothing a thread borrowed is torn down under it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quib/http/event.hpp"

namespace quib::send::detail {

// Starts `body` on a new thread counted under `executor`'s context; `cancel` is set when that
// context shuts down before the thread ends.
void start_counted_thread(const boost::asio::any_io_executor& executor,
                          std::optional<http::CancelSignal> cancel, std::function<void()> body);

// Runs `work()` on a thread of its own and resumes the caller on its executor with the result.
template <class R>
boost::asio::awaitable<R> run_on_own_thread(std::function<R()> work,
                                            std::optional<http::CancelSignal> cancel) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    using Handler = decltype(handler);
    // std::function needs a copyable closure; the handler itself is moved out into the posted
    // completion, so the thread never shares a live handler with the coroutine's executor.
    auto owned = std::make_shared<Handler>(std::move(handler));
    start_counted_thread(executor, std::move(cancel), [owned, work = std::move(work)]() mutable {
      R result = work();
      auto target = boost::asio::get_associated_executor(*owned);
      boost::asio::post(target, [done = std::move(*owned), result = std::move(result)]() mutable {
        std::move(done)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      initiation, boost::asio::use_awaitable);
}

}  // namespace quib::send::detail
