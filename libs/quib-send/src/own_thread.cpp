/*
 * Runs each piece of work on a detached thread and keeps a list of those still running. The list
 * belongs to a service of the execution context, whose shutdown cancels the work and waits until
 * the list is empty. Detached threads cannot be joined, so an erased entry is what marks a thread
 * as ended.
 */
#include "own_thread.hpp"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace quib::send::detail {
namespace {

// Shared by the service and every thread it counts, so a thread ending after the service is gone
// touches nothing freed.
struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  // One entry per running thread, empty when the work has no cancel signal. A list keeps each
  // thread's iterator valid while other entries come and go.
  std::list<std::optional<http::CancelSignal>> running;
};

class OwnThreads final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit OwnThreads(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void start(std::optional<http::CancelSignal> cancel, std::function<void()> body) {
    std::list<std::optional<http::CancelSignal>>::iterator entry;
    {
      // The entry goes in before the thread starts, so a shutdown cannot miss a thread that has
      // yet to run.
      const std::lock_guard lock(registry_->mutex);
      entry = registry_->running.insert(registry_->running.end(), std::move(cancel));
    }
    std::thread([registry = registry_, entry, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what the work owned goes before the thread counts as ended
      const std::lock_guard lock(registry->mutex);
      registry->running.erase(entry);
      registry->ended.notify_all();
    }).detach();
  }

 private:
  // Sets the signals under the lock, then waits; the wait releases the lock so that ending threads
  // can erase their entries. Work without a signal is waited for until it ends by itself.
  void shutdown() override {
    std::unique_lock lock(registry_->mutex);
    for (auto& cancel : registry_->running) {
      if (cancel) cancel->cancel();
    }
    registry_->ended.wait(lock, [&] { return registry_->running.empty(); });
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace

void start_counted_thread(const boost::asio::any_io_executor& executor,
                          std::optional<http::CancelSignal> cancel, std::function<void()> body) {
  // use_service creates the service on a context's first use and returns the same one afterwards,
  // so all threads of a context share one list.
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  boost::asio::use_service<OwnThreads>(context).start(std::move(cancel), std::move(body));
}

}  // namespace quib::send::detail
