// Blocking work (directory listings, package.json reads, database writes, registry requests,
// archive extraction) awaited from the manager's coroutines on the configured blocking pool.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quib::plugins {

template <class F>
auto on_blocking(const boost::asio::any_io_executor& blocking, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Made in its own statement: g++ 12 destroys the captures of a temporary in a co_await
  // expression twice.
  auto running = boost::asio::co_spawn(
      blocking, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    co_await std::move(running);
  } else {
    auto result = co_await std::move(running);
    co_return result;
  }
}

}  // namespace quib::plugins
