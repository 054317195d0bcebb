/*
 * Grants turns by awaiting a mutex from the application's registry; if that can't be reached, the
 * turn returned holds no lock.
 */
#include "stream_write_turns.hpp"

namespace quib::app_client::models_ext {

boost::asio::awaitable<StreamWriteTurn> stream_write_turn(shell::WeakApp app) {
  StreamWriteTurn turn;
  if (auto locked = app.lock()) turn.turns = locked->try_state<StreamWriteTurns>();
  if (!turn.turns) co_return turn;
  auto locking = turn.turns->mutex.lock();
  turn.guard = co_await std::move(locking);
  co_return turn;
}

}  // namespace quib::app_client::models_ext
