/*
 * Suspends the calling task until the change channel is light enough: a callback left with the
 * queue rings a bell that the task then waits on.
 */
#include "delivery_room.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "quib/models/change_channel.hpp"
#include "quib/plugins/async.hpp"

namespace quib::app_client::models_ext {

namespace async = plugins::async;

boost::asio::awaitable<void> delivery_room(shell::WeakApp app) {
  std::shared_ptr<models::ChangeQueue> changes;
  if (auto locked = app.lock()) changes = locked->try_state<models::ChangeQueue>();
  if (!changes) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Room for one ring, so a callback that runs before the wait below begins is not lost.
  auto bell = std::make_shared<async::Bell>(executor, 1);
  // Only the waiting task owns its bell: one cancelled meanwhile is not rung.
  changes->when_lighter_than(kDeliveryBacklogBytes, [weak = std::weak_ptr<async::Bell>(bell)] {
    auto rung = weak.lock();
    if (rung && !async::runtime_stopped(rung->get_executor())) (void)rung->try_send(boost::system::error_code{});
  });
  // Released before suspending, so the wait does not keep the queue alive.
  changes.reset();
  co_await async::wait_for(std::move(bell));
}

}  // namespace quib::app_client::models_ext
