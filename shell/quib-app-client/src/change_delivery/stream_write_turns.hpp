// The recorders of streams take turns at the store. One run is written at a time: its task
// waits on the write connection on the blocking pool while the others wait on the runtime,
// holding no thread. A run of large messages holds the write connection for seconds, and runs
// that each waited on a blocking thread left none for the commands, and ran out the pool's wait.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quib/plugins/async.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client::models_ext {

// In the registry for the run (models_db_setup).
struct StreamWriteTurns {
  plugins::async::AsyncMutex mutex;
};

// A recorder's turn; the next one's begins when it goes.
struct StreamWriteTurn {
  std::shared_ptr<StreamWriteTurns> turns;  // keeps the mutex the guard names
  plugins::async::AsyncMutex::Guard guard;
};

// Completes once it is this task's turn, in the order the tasks came; at once when the
// application or its turns are gone.
boost::asio::awaitable<StreamWriteTurn> stream_write_turn(shell::WeakApp app);

}  // namespace quib::app_client::models_ext
