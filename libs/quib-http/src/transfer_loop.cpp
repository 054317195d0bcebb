#include "transfer_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quib/http/log.hpp"

namespace quib::http {

namespace {
using std::chrono::steady_clock;
// When the loop cannot wait (epoll failed): the pause before it tries again, so it does not spin.
constexpr auto kRetryWait = std::chrono::milliseconds(100);
// Set while this thread drives the multi handle: an owner's wake waits for the turn's end.
thread_local bool in_turn = false;
}  // namespace

TransferLoop& TransferLoop::shared() {
  static TransferLoop loop;
  return loop;
}

TransferLoop::TransferLoop() {
  multi_ = curl_multi_init();
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const auto watch = [&](int fd) {
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &wanted) == 0;
  };
  if (!multi_ || epoll_ < 0 || wake_ < 0 || timer_ < 0 || !watch(wake_) || !watch(timer_)) {
    log("quib_http::client").critical("could not create the transfer loop");
    std::abort();
  }
  // Each transfer keeps a connection of its own, as with a multi handle of its own: none is
  // multiplexed onto another send's HTTP/2 connection (its TLS set-up and identity are its own).
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferLoop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferLoop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  thread_ = std::thread([this] { run(); });
}

TransferLoop::~TransferLoop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  curl_multi_cleanup(multi_);
  ::close(timer_);
  ::close(wake_);
  ::close(epoll_);
}

void TransferLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can fail here.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void TransferLoop::watch(curl_socket_t socket, int what, bool known) {
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
    return;
  }
  epoll_event wanted{};
  wanted.data.fd = socket;
  if (what & CURL_POLL_IN) wanted.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) wanted.events |= EPOLLOUT;
  const int verb = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_, verb, socket, &wanted) != 0) {
    ::epoll_ctl(epoll_, verb == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &wanted);
  }
}

int TransferLoop::on_socket(CURL*, curl_socket_t socket, int what, void* user, void* socket_data) {
  auto& self = *static_cast<TransferLoop*>(user);
  // A socket libcurl names for the first time has no data assigned yet; libcurl forgets it with
  // the socket.
  const bool known = socket_data != nullptr;
  if (!known && what != CURL_POLL_REMOVE) curl_multi_assign(self.multi_, socket, &self);
  if (!self.holding_sockets_) {
    self.watch(socket, what, known);
    return 0;
  }
  const auto held = std::ranges::find(self.held_sockets_, socket, &HeldSocket::socket);
  if (held == self.held_sockets_.end()) {
    self.held_sockets_.push_back({socket, what, known});
  } else {
    held->what = what;
  }
  return 0;
}

int TransferLoop::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& self = *static_cast<TransferLoop*>(user);
  if (timeout_ms < 0) {
    self.timer_due_.reset();
  } else {
    self.timer_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void TransferLoop::post(Verb verb, std::shared_ptr<LoopTransfer> transfer) {
  {
    const std::lock_guard lock(mutex_);
    if (verb == Verb::Add) ++adding_;
    commands_.push_back({verb, std::move(transfer)});
  }
  wake();
}

void TransferLoop::add(std::shared_ptr<LoopTransfer> transfer) {
  std::unique_lock turn(turn_, std::defer_lock);
  if (in_turn || !turn.try_lock()) return post(Verb::Add, std::move(transfer));
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
      turn.unlock();
      return post(Verb::Add, std::move(transfer));
    }
  }
  in_turn = true;
  if (put_on(transfer, false)) {
    act_at_once();
    take_ended();
  }
  arm_timer();
  end_turn(turn);
}
void TransferLoop::resume(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Resume, std::move(transfer)); }
void TransferLoop::cancel(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Cancel, std::move(transfer)); }
void TransferLoop::drop(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Drop, std::move(transfer)); }

std::size_t TransferLoop::size() const {
  const std::lock_guard lock(mutex_);
  return active_count_ + adding_;
}

void TransferLoop::wake_owner(std::function<void()> wake) {
  if (in_turn) {
    wakes_.push_back(std::move(wake));
  } else {
    wake();
  }
}

void TransferLoop::count_active() {
  const std::lock_guard lock(mutex_);
  active_count_ = active_.size();
}

void TransferLoop::end(CURL* easy, CURLcode result, CURLMcode multi_result, bool canceled) {
  const auto found = active_.find(easy);
  if (found == active_.end()) return;
  auto transfer = std::move(found->second);
  active_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  count_active();
  transfer->ended(result, multi_result, canceled);
}

bool TransferLoop::put_on(const std::shared_ptr<LoopTransfer>& transfer, bool posted) {
  CURL* easy = transfer->easy();
  const CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code == CURLM_OK) active_.emplace(easy, transfer);
  {
    const std::lock_guard lock(mutex_);
    if (posted) --adding_;
    active_count_ = active_.size();
  }
  if (code != CURLM_OK) {
    transfer->ended(CURLE_FAILED_INIT, code, false);
    return false;
  }
  // A cancel posted before this found nothing on the loop to end; one posted after finds it on.
  if (transfer->canceled()) {
    end(easy, CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
    return false;
  }
  return true;
}

void TransferLoop::end_all(CURLcode result, CURLMcode multi_result, bool canceled) {
  for (const auto& entry : active_) ending_.push_back(entry.first);
  for (CURL* easy : ending_) end(easy, result, multi_result, canceled);
  ending_.clear();
}

void TransferLoop::end_turn(std::unique_lock<std::mutex>& turn) {
  auto wakes = std::move(wakes_);
  wakes_.clear();
  in_turn = false;
  turn.unlock();
  for (auto& wake : wakes) wake();
}

void TransferLoop::apply(Command& command) {
  CURL* easy = command.transfer->easy();
  switch (command.verb) {
    case Verb::Add:
      (void)put_on(command.transfer, true);
      return;
    case Verb::Resume:
      if (!active_.contains(easy)) return;
      if (const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK)
        end(easy, code, CURLM_OK, false);
      return;
    case Verb::Cancel:
      end(easy, CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
      return;
    case Verb::Drop:
      if (const auto found = active_.find(easy); found != active_.end()) {
        curl_multi_remove_handle(multi_, easy);
        active_.erase(found);
        count_active();
      }
      return;
  }
}

void TransferLoop::act(curl_socket_t socket, int what) {
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(multi_, socket, what, &running);
  // A socket libcurl has just let go of is no failure of the loop.
  if (code == CURLM_OK || code == CURLM_BAD_SOCKET) return;
  log("quib_http::client").error("The transfer loop failed: {}", curl_multi_strerror(code));
  end_all(CURLE_FAILED_INIT, code, false);
}

void TransferLoop::act_due_timers() {
  // A timer libcurl sets for at once (a new transfer's) is run in the same turn, a few times
  // at most: the rest waits for the timerfd.
  for (int i = 0; i < 4 && timer_due_ && *timer_due_ <= steady_clock::now(); ++i) {
    timer_due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }
}

void TransferLoop::act_at_once() {
  // The sockets named here go to epoll only at the end: one already ready (a connect on this
  // host done, the request written, an answer in) is acted on now, and the loop's thread is
  // woken for none of it.
  constexpr int kRounds = 8;
  holding_sockets_ = true;
  act_due_timers();
  std::vector<pollfd> ready;
  for (int round = 0; round < kRounds; ++round) {
    ready.clear();
    for (const auto& held : held_sockets_) {
      short events = 0;
      if (held.what != CURL_POLL_REMOVE && (held.what & CURL_POLL_IN)) events |= POLLIN;
      if (held.what != CURL_POLL_REMOVE && (held.what & CURL_POLL_OUT)) events |= POLLOUT;
      if (events != 0) ready.push_back({held.socket, events, 0});
    }
    if (ready.empty() || ::poll(ready.data(), ready.size(), 0) <= 0) break;
    for (const auto& polled : ready) {
      int what = 0;
      if (polled.revents & (POLLIN | POLLHUP)) what |= CURL_CSELECT_IN;
      if (polled.revents & POLLOUT) what |= CURL_CSELECT_OUT;
      if (polled.revents & POLLERR) what |= CURL_CSELECT_ERR;
      if (what != 0) act(polled.fd, what);
    }
    act_due_timers();
  }
  holding_sockets_ = false;
  for (const auto& held : held_sockets_) {
    // A socket gone before it reached epoll needs nothing more.
    if (held.known || held.what != CURL_POLL_REMOVE) watch(held.socket, held.what, held.known);
  }
  held_sockets_.clear();
}

void TransferLoop::take_ended() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result, CURLM_OK, false);
  }
}

void TransferLoop::arm_timer() {
  const std::optional<TimePoint> due = timer_due_;
  if (due == armed_) return;
  itimerspec spec{};  // all zero: disarmed
  if (due) {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    // steady_clock is CLOCK_MONOTONIC; a time already past fires at once.
    const auto at = std::max<std::int64_t>(duration_cast<nanoseconds>(due->time_since_epoch()).count(), 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  }
  if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) {
    armed_ = due;
  } else {
    armed_.reset();
    wake();  // the loop's thread then sets it again
  }
}

void TransferLoop::run() {
  constexpr int kEventsAtOnce = 256;
  std::vector<Command> commands;
  epoll_event events[kEventsAtOnce];
  int ready = 0;
  std::unique_lock turn(turn_);
  while (true) {
    in_turn = true;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_ || fd == timer_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
        if (fd == timer_) armed_.reset();
        continue;
      }
      int what = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) what |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) what |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) what |= CURL_CSELECT_ERR;
      act(fd, what);
    }
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) apply(command);
    commands.clear();

    act_due_timers();
    take_ended();
    // With no timer of libcurl's the timerfd is off: transfers that wait wake nobody.
    arm_timer();

    end_turn(turn);
    ready = ::epoll_wait(epoll_, events, kEventsAtOnce, -1);
    if (ready < 0) {
      if (errno != EINTR) {
        log("quib_http::client").error("The transfer loop could not wait: {}", std::strerror(errno));
        std::this_thread::sleep_for(kRetryWait);  // no busy spin
      }
      ready = 0;
    }
    turn.lock();
  }
  // The process is ending: what is still on the loop ends as cancelled.
  end_all(CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
  end_turn(turn);
}

}  // namespace quib::http
