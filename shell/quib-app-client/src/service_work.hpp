// What the application's services and its command bodies share: results that carry an AppError,
// reads over a pooled connection, and work on the blocking pool or on the threads for outside work.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/error.hpp"
#include "quib/models/init.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::app_client {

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

// A task's trip to one of the window's application's pools; the application is kept with it, so
// the pool outlives the trip.
struct AppPoolTrip {
  shell::App app;
  bool outside;
  boost::asio::awaitable<void> operator()(std::move_only_function<void()> task);
};

// `work()` on the blocking pool.
template <class Work>
auto on_pool(const shell::Window& window, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  return shell::run_through(AppPoolTrip{window.app(), false}, std::move(work));
}

// `work()`, which waits on the network or another program, on the threads for outside work: a slow
// peer never holds a thread that database work or another peer's caller needs.
template <class Work>
auto on_outside(const shell::Window& window, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  return shell::run_through(AppPoolTrip{window.app(), true}, std::move(work));
}

// An optional text as an optional view of it.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace quib::app_client
