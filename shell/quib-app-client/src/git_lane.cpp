#include "git_lane.hpp"
#include "quib/log/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quib::app_client {

struct GitLane::State {
  explicit State(std::size_t threads) : max_threads(threads == 0 ? 1 : threads) {}

  std::mutex mutex;
  std::condition_variable work_ready;  // for idle threads: one wakes per job
  std::condition_variable ended;       // for stop(): a job or a thread has ended
  std::deque<std::shared_ptr<Job>> queue;
  std::list<std::shared_ptr<Job>> running;
  std::size_t idle = 0;
  std::size_t stuck = 0;  // running jobs whose waiter gave up
  std::size_t live = 0;   // threads whose loop has not returned
  bool stopping = false;
  const std::size_t max_threads;
};

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& lane_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::git_lane");
  return *logger;
}

// The done signal of one run_and_wait: a flag under a lock (what orders the work's results
// before the waiter's reads) and an eventfd to poll beside the caller's stop. Shared with the
// job, so a job that ends after its waiter left writes to a descriptor still its own.
struct DoneSignal {
  DoneSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~DoneSignal() {
    if (fd >= 0) ::close(fd);
  }
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  void raise() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  bool raised() {
    std::lock_guard lock(mutex);
    return done;
  }

  const int fd;
  std::mutex mutex;
  bool done = false;
};

}  // namespace

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

GitLane::GitLane(std::size_t threads) : state_(std::make_shared<State>(threads)) {}

GitLane::~GitLane() {
  if (stop(std::chrono::milliseconds(0))) return;
  // A thread held by a damaged repository may never end; it keeps the state it shares.
  std::lock_guard lock(state_->mutex);
  for (auto& thread : threads_) thread.detach();
  threads_.clear();
}

std::expected<std::shared_ptr<GitLane::Job>, std::string> GitLane::submit(
    std::function<void(std::stop_token)> work) {
  auto job = std::make_shared<Job>();
  job->work_ = std::move(work);
  job->state_ = state_;
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return std::unexpected(std::string("the program is shutting down"));
  if (state_->stuck >= state_->max_threads) {
    return std::unexpected(fmt::format(
        "every one of the {} git threads is held by an operation that did not finish in time; "
        "a repository may be damaged",
        state_->max_threads));
  }
  state_->queue.push_back(job);
  if (state_->queue.size() > state_->idle && threads_.size() < state_->max_threads) {
    try {
      threads_.emplace_back([state = state_] { loop(state); });
      ++state_->live;
    } catch (const std::system_error& error) {
      if (threads_.empty()) {
        state_->queue.pop_back();
        return std::unexpected("no git thread could be started: " + std::string(error.what()));
      }
      // The work waits for a thread that runs already.
    }
  }
  state_->work_ready.notify_one();
  return job;
}

void GitLane::loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle;
    state->work_ready.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (state->stopping) break;
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    job->phase_ = Job::Phase::Running;
    const auto entry = state->running.insert(state->running.end(), job);
    lock.unlock();
    try {
      job->work_(job->stop_.get_token());
    } catch (const std::exception& error) {  // the waiters' work answers its own; this is a last guard
      lane_log().error("Git work failed: {}", error.what());
    } catch (...) {
      lane_log().error("Git work failed");
    }
    job->work_ = nullptr;  // what the work owned goes before it counts as ended
    lock.lock();
    job->phase_ = Job::Phase::Ended;
    if (job->abandoned_) --state->stuck;
    state->running.erase(entry);
  }
  --state->live;
  state->ended.notify_all();
}

void GitLane::Job::abandon() {
  auto state = state_.lock();
  if (!state) return;
  std::function<void(std::stop_token)> dropped;
  {
    std::lock_guard lock(state->mutex);
    if (phase_ == Phase::Queued) {
      phase_ = Phase::Dropped;
      auto found = std::find_if(state->queue.begin(), state->queue.end(),
                                [this](const auto& queued) { return queued.get() == this; });
      if (found != state->queue.end()) state->queue.erase(found);
      dropped = std::move(work_);
    } else if (phase_ == Phase::Running && !abandoned_) {
      abandoned_ = true;
      ++state->stuck;
    } else {
      return;
    }
  }
  stop_.request_stop();
}

GitLane::Waited GitLane::run_and_wait(std::function<void(std::stop_token)> work,
                                      std::chrono::milliseconds limit, int stop_fd) {
  auto signal = std::make_shared<DoneSignal>();
  if (signal->fd < 0) {
    return {Wait::Refused, "no descriptor for the wait: " + std::generic_category().message(errno)};
  }
  auto job = submit([signal, work = std::move(work)](std::stop_token stop) {
    work(std::move(stop));
    signal->raise();
  });
  if (!job) return {Wait::Refused, std::move(job.error())};
  const auto deadline = Clock::now() + limit;
  while (true) {
    pollfd fds[2] = {{signal->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready =
        ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (signal->raised()) return {};
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      (*job)->abandon();
      return {Wait::Stopped, {}};
    }
    if (ready <= 0) {  // the limit, or a poll that fails for good
      (*job)->abandon();
      return {Wait::TimedOut, {}};
    }
  }
}

bool GitLane::stop(std::chrono::milliseconds limit) {
  std::deque<std::shared_ptr<Job>> dropped;
  std::vector<std::shared_ptr<Job>> running;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    for (auto& job : dropped) job->phase_ = Job::Phase::Dropped;
    running.assign(state_->running.begin(), state_->running.end());
  }
  state_->work_ready.notify_all();
  for (auto& job : running) job->stop_.request_stop();
  dropped.clear();  // their work's captures go outside the lock

  std::unique_lock lock(state_->mutex);
  state_->ended.wait_for(lock, limit, [&] { return state_->live == 0; });
  if (state_->live > 0) return false;
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& thread : threads) thread.join();
  return true;
}

}  // namespace quib::app_client
