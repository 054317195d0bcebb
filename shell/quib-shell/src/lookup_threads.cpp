// The threads for lookups of the system resolver (runtime.hpp). Their state is shared with the
// threads, so a thread let go at the stop still finds it when its lookup returns.
#include <system_error>
#include <utility>

#include "quib/checks/checks.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::shell {

struct LookupThreads::State {
  struct Thread {
    std::thread thread;
    bool done = false;  // its loop is over: joining it waits for nothing
  };

  explicit State(std::size_t most_threads) : most(most_threads) {}

  const std::size_t most;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::move_only_function<void()>> queue;
  std::list<Thread> threads;
  std::size_t running = 0;  // threads whose loop is not over
  bool stopping = false;

  // A thread's loop: the lookups waiting, one after another, until none waits.
  static void run(const std::shared_ptr<State>& state, std::list<Thread>::iterator self) {
    std::unique_lock lock(state->mutex);
    while (!state->stopping && !state->queue.empty()) {
      auto lookup = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      lookup();
      lookup = nullptr;
      lock.lock();
    }
    self->done = true;
    --state->running;
    state->changed.notify_all();
  }

  // Takes the ended threads, to be joined with no lock held.
  std::list<Thread> take_done() {
    std::list<Thread> done;
    for (auto at = threads.begin(); at != threads.end();) {
      const auto next = std::next(at);
      if (at->done) done.splice(done.end(), threads, at);
      at = next;
    }
    return done;
  }
};

LookupThreads::LookupThreads(std::size_t most) : state_(std::make_shared<State>(most == 0 ? 1 : most)) {}

LookupThreads::~LookupThreads() { (void)stop(std::chrono::milliseconds(0)); }

void LookupThreads::post(std::move_only_function<void()> lookup) {
  std::move_only_function<void()> unrun;  // destroyed with no lock held
  std::list<State::Thread> done;
  {
    const std::lock_guard lock(state_->mutex);
    done = state_->take_done();
    if (state_->stopping) {
      unrun = std::move(lookup);
    } else {
      state_->queue.push_back(std::move(lookup));
      // Each lookup gets a thread of its own up to the most; past that it waits for a running
      // thread to end its lookup.
      if (state_->running < state_->most) {
        auto at = state_->threads.emplace(state_->threads.end());
        try {
          at->thread = std::thread([state = state_, at] { State::run(state, at); });
          ++state_->running;
        } catch (const std::system_error&) {
          state_->threads.erase(at);
          if (state_->running == 0) {
            unrun = std::move(state_->queue.back());
            state_->queue.pop_back();
          }
        }
      }
    }
  }
  for (auto& thread : done) {
    if (thread.thread.joinable()) thread.thread.join();  // one let go before is not
  }
}

std::size_t LookupThreads::stop(std::chrono::milliseconds limit) {
  std::deque<std::move_only_function<void()>> unrun;
  std::list<State::Thread> done;
  std::size_t let_go = 0;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    unrun.swap(state_->queue);
    state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
    done = state_->take_done();
    // The others stay in the shared list, where each marks itself done when its lookup returns.
    for (auto& thread : state_->threads) {
      QUIB_CHECK(thread.thread.get_id() != std::this_thread::get_id());
      if (thread.thread.joinable()) {
        thread.thread.detach();
        ++let_go;
      }
    }
  }
  for (auto& thread : done) {
    if (thread.thread.joinable()) thread.thread.join();  // one let go before is not
  }
  return let_go;
}

std::function<void(std::move_only_function<void()>)> LookupThreads::runner() {
  return [this](std::move_only_function<void()> lookup) { post(std::move(lookup)); };
}

std::size_t LookupThreads::running() const {
  const std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace quib::shell
