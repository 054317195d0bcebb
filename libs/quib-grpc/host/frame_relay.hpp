// The host's own carriage of one HTTP/2 connection: gRPC gets one end of a socket pair, and a
// thread of the relay's own moves the bytes between it and the server's socket (made TLS here,
// with OpenSSL). It reads the frame layer of what the server sends, and only that: frame heads,
// padding, the DATA of each stream and the 5-byte message prefixes in it (no header decoding).
// What gRPC 1.51 lets pass or sees too late fails its call at once, through gRPC itself: the
// relay ends that stream towards gRPC with trailers of its own (grpc-status and grpc-message)
// and drops what the server sends on it afterwards, so the failure reaches the right call with
// no map of streams to calls. The relay makes up no message and changes no byte of a good answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quib::grpc::host {

struct RelayTarget {
  std::string host;  // a name or an address, as dialled and, for TLS, as the server name
  std::string port;
  bool tls = false;
  bool validate = true;
  std::string roots;  // PEM: the certificates trusted when validating
  std::string key;    // PEM: the client identity's key and chain, if any
  std::string chain;
  std::uint64_t max_message_size = 0;  // the receive limit; past INT_MAX, none
};

// Whether the relay reached the server (connected, and for TLS shook hands). gRPC's writes go
// into the socket pair at once, so a write it calls done went to the server only if the relay
// reached it: what tells of a write waits for this. Shared by the relay and its calls.
class Reach {
 public:
  // `then` runs with the outcome: at once on the caller's thread once it is known and nothing
  // waits before it, else on the relay's thread when it is known; in the order given.
  void when_known(std::function<void(bool reached)> then);
  // The relay's thread, once: runs what waits, outside the lock.
  void known(bool reached);

 private:
  std::mutex mutex_;
  bool known_ = false;    // under mutex_, and only once nothing waits
  bool reached_ = false;  // under mutex_
  std::deque<std::function<void(bool)>> waiting_;
};

// One connection. Made by the host's reader thread; its thread is the relay's own and is
// stopped and joined by the destructor. `claim` may be called from any thread.
class FrameRelay {
 public:
  // Starts the relay: the connection is dialled on its thread, and `grpc_end` (given to gRPC)
  // is set at once, gRPC's first bytes waiting in the pair until the server is reached. False
  // (and `error` set) only when no socket pair or thread could be made.
  static std::unique_ptr<FrameRelay> start(RelayTarget target, int& grpc_end, std::string& error);
  ~FrameRelay();
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  // A call is to start on this connection: false once the connection has ended (or failed to
  // be made), when a new one is wanted.
  bool claim();
  // What tells whether the server was reached.
  const std::shared_ptr<Reach>& reach() const { return reach_; }
  // Its thread is over (gRPC let go of its end): the relay may be destroyed without waiting.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  class Pump;
  explicit FrameRelay(RelayTarget target);
  void run(int own_end);
  void end();

  RelayTarget target_;
  const std::shared_ptr<Reach> reach_ = std::make_shared<Reach>();
  int wake_ = -1;  // an eventfd: the destructor's stop
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  bool ended_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace quib::grpc::host
