// Holds the threads that pass it until the test opens it, counting those it holds: a peer (a name
// server, a registry, a keyring) that answers only when the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quib::http::test_support {

class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}

  // Holds this thread while the gate is closed.
  void pass() {
    std::unique_lock lock(mutex_);
    if (open_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Whether `count` threads are held within the time (a guard against a hang, not a timing).
  bool wait_for_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  std::size_t held() const {
    const std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool open_;
};

// Opens its gate when it goes, so that a test that ends early leaves no thread held. Declared after
// what joins the held threads (a server and its peers), which goes first.
class OpensAtEnd {
 public:
  explicit OpensAtEnd(Gate& gate) : gate_(gate) {}
  ~OpensAtEnd() { gate_.open(); }
  OpensAtEnd(const OpensAtEnd&) = delete;
  OpensAtEnd& operator=(const OpensAtEnd&) = delete;

 private:
  Gate& gate_;
};

}  // namespace quib::http::test_support
