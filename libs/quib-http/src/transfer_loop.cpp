#include "transfer_loop.hpp"

#include <chrono>
#include <cstdlib>

#include "quib/http/log.hpp"

namespace quib::http {

TransferLoop& TransferLoop::shared() {
  static TransferLoop loop;
  return loop;
}

TransferLoop::TransferLoop() {
  multi_ = curl_multi_init();
  if (!multi_) {
    log("quib_http::client").critical("could not create the transfer loop's multi handle");
    std::abort();
  }
  // Each transfer keeps a connection of its own, as with a multi handle of its own: none is
  // multiplexed onto another send's HTTP/2 connection (its TLS set-up and identity are its own).
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  thread_ = std::thread([this] { run(); });
}

TransferLoop::~TransferLoop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void TransferLoop::post(Verb verb, std::shared_ptr<LoopTransfer> transfer) {
  {
    const std::lock_guard lock(mutex_);
    if (verb == Verb::Add) ++adding_;
    commands_.push_back({verb, std::move(transfer)});
  }
  curl_multi_wakeup(multi_);
}

void TransferLoop::add(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Add, std::move(transfer)); }
void TransferLoop::resume(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Resume, std::move(transfer)); }
void TransferLoop::drop(std::shared_ptr<LoopTransfer> transfer) { post(Verb::Drop, std::move(transfer)); }

std::size_t TransferLoop::size() const {
  const std::lock_guard lock(mutex_);
  return active_count_ + adding_;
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
  std::vector<Command> commands;
  std::vector<CURL*> ending;
  const auto end_all = [&](CURLcode result, CURLMcode multi_result, bool canceled) {
    for (const auto& entry : active_) ending.push_back(entry.first);
    for (CURL* easy : ending) end(easy, result, multi_result, canceled);
    ending.clear();
  };
  while (true) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) apply(command);
    commands.clear();

    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
      log("quib_http::client").error("The transfer loop failed: {}", curl_multi_strerror(code));
      end_all(CURLE_FAILED_INIT, code, false);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result, CURLM_OK, false);
    }
    for (const auto& [easy, transfer] : active_)
      if (transfer->canceled()) ending.push_back(easy);
    for (CURL* easy : ending) end(easy, CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
    ending.clear();

    // The 100 ms bound is how late a cancel is seen; sockets, timers and commands wake it sooner.
    if (const CURLMcode code = curl_multi_poll(multi_, nullptr, 0, 100, nullptr); code != CURLM_OK) {
      log("quib_http::client").error("The transfer loop could not wait: {}", curl_multi_strerror(code));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no busy spin
    }
  }
  // The process is ending: what is still on the loop ends as cancelled.
  end_all(CURLE_ABORTED_BY_CALLBACK, CURLM_OK, true);
}

}  // namespace quib::http
