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
  // Its thread is over (gRPC let go of its end): the relay may be destroyed without waiting.
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  class Pump;
  explicit FrameRelay(RelayTarget target);
  void run(int own_end);
  void end();

  RelayTarget target_;
  int wake_ = -1;  // an eventfd: the destructor's stop
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  bool ended_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace quib::grpc::host
