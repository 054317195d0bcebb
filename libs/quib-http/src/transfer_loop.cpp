#include "transfer_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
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
thread_local bool on_loop_thread = false;
}  // namespace

TransferLoop& TransferLoop::shared() {
  static TransferLoop loop;
  return loop;
}

TransferLoop::TransferLoop() {
  multi_ = curl_multi_init();
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event woken{};
  woken.events = EPOLLIN;
  woken.data.fd = wake_;
  if (!multi_ || epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &woken) != 0) {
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
  ::close(wake_);
  ::close(epoll_);
}

void TransferLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the loop; nothing else can fail here.
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

int TransferLoop::on_socket(CURL*, curl_socket_t socket, int what, void* user, void* socket_data) {
  auto& self = *static_cast<TransferLoop*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(self.epoll_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event wanted{};
  wanted.data.fd = socket;
  if (what & CURL_POLL_IN) wanted.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) wanted.events |= EPOLLOUT;
  // A socket libcurl names for the first time has no data assigned yet; libcurl forgets it with
  // the socket.
  const int verb = socket_data ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(self.epoll_, verb, socket, &wanted) != 0) {
    ::epoll_ctl(self.epoll_, verb == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &wanted);
  }
  if (!socket_data) curl_multi_assign(self.multi_, socket, &self);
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

void TransferLoop::add(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Add, std::move(transfer)); }
void TransferLoop::resume(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Resume, std::move(transfer)); }
void TransferLoop::drop(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Drop, std::move(transfer)); }

std::size_t TransferLoop::size() const {
  const std::lock_guard lock(mutex_);
  return active_count_ + adding_;
}

void TransferLoop::wake_owner(std::function<void()> wake) {
  if (on_loop_thread) {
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

void TransferLoop::apply(Command& command) {
  CURL* easy = command.transfer->easy();
  switch (command.verb) {
    case Verb::Add: {
      const CURLMcode code = curl_multi_add_handle(multi_, easy);
      if (code == CURLM_OK) active_.emplace(easy, command.transfer);
      {
        const std::lock_guard lock(mutex_);
        --adding_;
        active_count_ = active_.size();
      }
      if (code != CURLM_OK) command.transfer->ended(CURLE_FAILED_INIT, code, false);
      return;
    }
    case Verb::Resume:
      if (!active_.contains(easy)) return;
      if (const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT); code != CURLE_OK)
        end(easy, code, CURLM_OK, false);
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

void TransferLoop::run() {
  using std::chrono::steady_clock;
  // How late a cancel is seen at most; sockets, timers and commands wake the loop sooner.
  constexpr auto kCancelCheck = std::chrono::milliseconds(100);
  constexpr int kEventsAtOnce = 256;
  std::vector<Command> commands;
  std::vector<CURL*> ending;
  epoll_event events[kEventsAtOnce];
  on_loop_thread = true;
  const auto wake_owners = [&] {
    auto wakes = std::move(wakes_);
    wakes_.clear();
    for (auto& wake : wakes) wake();
  };
  const auto end_all = [&](CURLcode result, CURLMcode multi_result, bool canceled) {
    for (const auto& entry : active_) ending.push_back(entry.first);
    for (CURL* easy : ending) end(easy, result, multi_result, canceled);
    ending.clear();
  };
  const auto act = [&](curl_socket_t socket, int what) {
    int running = 0;
    const CURLMcode code = curl_multi_socket_action(multi_, socket, what, &running);
    // A socket libcurl has just let go of is no failure of the loop.
    if (code != CURLM_OK && code != CURLM_BAD_SOCKET) {
      log("quib_http::client").error("The transfer loop failed: {}", curl_multi_strerror(code));
      end_all(CURLE_FAILED_INIT, code, false);
    }
  };
  while (true) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) apply(command);
    commands.clear();

    if (timer_due_ && *timer_due_ <= steady_clock::now()) {
      timer_due_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result, CURLM_OK, false);
    }
    for (const auto& [easy, transfer] : active_)
      if (transfer->canceled()) ending.push_back(easy);
    for (CURL* easy : ending) end(easy, CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
    ending.clear();
    wake_owners();

    auto wait = kCancelCheck;
    if (timer_due_) {
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(*timer_due_ - steady_clock::now());
      wait = std::clamp(due, std::chrono::milliseconds(0), kCancelCheck);
    }
    // With nothing on the loop only a command wakes it: an idle process is not woken ten times a
    // second.
    const int wait_ms = active_.empty() && !timer_due_ ? -1 : static_cast<int>(wait.count());
    const int ready = ::epoll_wait(epoll_, events, kEventsAtOnce, wait_ms);
    if (ready < 0 && errno != EINTR) {
      log("quib_http::client").error("The transfer loop could not wait: {}", std::strerror(errno));
      std::this_thread::sleep_for(kCancelCheck);  // no busy spin
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == wake_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
        continue;
      }
      int what = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) what |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) what |= CURL_CSELECT_OUT;
      if (events[i].events & EPOLLERR) what |= CURL_CSELECT_ERR;
      act(events[i].data.fd, what);
    }
  }
  // The process is ending: what is still on the loop ends as cancelled.
  end_all(CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
  wake_owners();
}

}  // namespace quib::http
