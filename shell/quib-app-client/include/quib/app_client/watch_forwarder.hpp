// The forwarding thread of a file watcher: the watcher delivers its results (events or errors)
// on a blocking queue from its own thread; the forwarder hands each one to the watching task's
// bounded asynchronous channel, blocking until the channel takes it. It never runs inside the
// runtime, so its blocking sends are allowed. It ends when the queue is closed (the watcher was
// dropped) or when a send fails because the watching task closed its channel, and then closes
// the channel, of which it is the only sender: after the last value it sends the end of file
// error (buffered values would be lost by a plain close), so the task sees the end.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>

namespace quib::app_client {

// Unbounded, first in first out, for any number of threads. Sending after close drops the value.
template <class T>
class BlockingQueue {
 public:
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }
  // Waits for the next value; none once the queue is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

template <class T>
using WatchChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
std::thread forward_watch_results(std::shared_ptr<BlockingQueue<T>> from,
                                  std::shared_ptr<WatchChannel<T>> to) {
  return std::thread([from = std::move(from), to = std::move(to)] {
    auto send = [&](boost::system::error_code code, T value) {
      try {
        to->async_send(code, std::move(value), boost::asio::use_future).get();
        return true;
      } catch (const boost::system::system_error&) {
        return false;  // the watching task closed its end
      }
    };
    bool receiver_alive = true;
    while (auto value = from->receive()) {
      if (!(receiver_alive = send({}, std::move(*value)))) break;
    }
    if (receiver_alive) send(boost::asio::error::eof, T{});
  });
}

}  // namespace quib::app_client
