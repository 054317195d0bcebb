// The copy's side of quib-grpc-host: the gRPC library runs in processes of the program's own,
// one per server address (target and TLS) up to a bound, past which addresses share one, so an
// answer that makes the library abort ends that host's calls alone. The copy speaks to each in
// the records of host_protocol.hpp.
//
// One I/O thread, owned by the transport, spawns the hosts (PR_SET_PDEATHSIG follows the thread
// that spawned a child), polls their sockets and pidfds and an eventfd for work from callers,
// writes what callers queued and hands each record to its call by id. Callers only queue under
// the transport's lock; no call's code runs under it. One spare host is kept started, within
// the bound, for the next new address; a host with no call for the idle time is let go (its
// socket closed: it exits); one that takes nothing from the copy for the stall time is killed;
// a host that dies fails each call it carried once all it wrote is given.
//
// Thread-safe. The sinks are called on the I/O thread, one record at a time per transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "host_protocol.hpp"
#include "quib/grpc/metadata.hpp"

namespace quib::grpc {

// What a host makes a channel of; `key` tells specs apart (see ChannelCache).
struct ChannelSpec {
  std::string key;
  std::string target;  // host:port
  bool tls = false;
  bool validate = true;
  std::string roots;  // PEM, when validating
  std::string key_pem;
  std::string chain_pem;
  std::uint64_t max_message_size = 0;
  std::string user_agent;
};

// Where a call's records go, on the transport's thread. Done is the last record given; a call
// whose host stops before it (or that the transport could not carry) gets `on_lost` instead,
// once, with the status code and text it fails with.
class CallSink {
 public:
  virtual ~CallSink() = default;
  virtual void on_record(host::Kind kind, std::string_view body) = 0;
  virtual void on_lost(int code, std::string text) = 0;
};

struct CallStart {
  std::string path;
  MetadataEntries metadata;  // sent as they are
  std::chrono::milliseconds deadline{0};  // none when 0
  std::optional<std::string> message;     // the one message, sent with the half-close
  std::uint32_t credits = 0;              // messages the host may read ahead
};

class GrpcTransport;

// A call's sending side. Records for a call that ended are passed over by the host.
class RemoteCall {
 public:
  void start(CallStart start, std::shared_ptr<CallSink> sink);
  void write(std::string_view bytes);
  void half_close();
  void read(std::uint32_t credits);
  void taken(std::uint64_t bytes);  // the reader took this much of what was read ahead
  void cancel();

  struct Parts;
  explicit RemoteCall(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}

 private:
  std::shared_ptr<Parts> parts_;
};

// The status code of a call whose host stopped; its text is "the gRPC library stopped on the
// server's answer (SIGABRT)" for an abort, else the signal, the exit code or why it was ended.
inline constexpr int kHostLostCode = 14;  // Unavailable

struct TransportSettings {
  std::chrono::milliseconds idle{60000};   // a host with no call for this long goes
  std::chrono::milliseconds stall{10000};  // one that takes nothing queued for it this long is killed
  std::size_t hosts = 8;                   // processes at most, the spare with them
  bool spare = true;                       // one kept started for the next new address
  // Stand-ins for the system calls a host's start needs, so a test can make them fail.
  int (*open_pidfd)(pid_t) = nullptr;
  int (*open_eventfd)() = nullptr;
};

class GrpcTransport {
 public:
  GrpcTransport(std::filesystem::path program, TransportSettings settings);
  ~GrpcTransport();
  GrpcTransport(const GrpcTransport&) = delete;
  GrpcTransport& operator=(const GrpcTransport&) = delete;

  // A call on `channel`'s host, started by RemoteCall::start.
  [[nodiscard]] std::shared_ptr<RemoteCall> open(const ChannelSpec& channel);

  // Starts the spare host now if there is none and the bound leaves room: a connection about to
  // make its first call to a new address then finds one ready.
  void prepare();

  // Ends every host and joins the thread; the calls still open are lost. Open after it fails
  // each call at once.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quib::grpc
