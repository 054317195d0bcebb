// The forms that act as a window's front end towards a running copy: events in (`quib emit`, and
// `quib stream` for a gRPC call's client messages) and out (`quib listen`). Only a running copy
// has windows and listeners: without one each is a usage error that says to start one.
#pragma once

#include <functional>
#include <string>

#include "cli.hpp"

namespace quib::shell {
class IpcClient;
struct ShellError;
}

namespace quib::cli {

// Ctrl-C (SIGINT, SIGTERM, a closed terminal's SIGHUP) while something runs that can be
// stopped, heard without a thread: the first one writes "quib: STOPPING (Ctrl-C again ends at
// once)" from its signal handler and makes fd() readable, which the call's own loop watches (the
// IPC client's wait, which sends the call's cancel on the call's own connection, or an in-process
// call's wait); the signals then have their default action again, so a second one ends the
// program at once, by the signal, as curl ends: the stop may wait on a copy that does not answer.
// One at a time; against a running copy, made once the call's session is open (before, a signal
// ends the program: nothing has started).
class InterruptWake {
 public:
  explicit InterruptWake(std::string stopping);
  ~InterruptWake();
  InterruptWake(const InterruptWake&) = delete;
  InterruptWake& operator=(const InterruptWake&) = delete;
  int fd() const { return read_end_; }
  bool interrupted() const;

 private:
  std::string line_;
  int read_end_ = -1;
  int write_end_ = -1;
};

// After an interrupted call of `command` answered `reply`: stops what the reply names and the
// command's cancel could not reach, a gRPC call or a WebSocket connection made by then.
// `on`, when given, is the call's own client, which then carries the stop.
void stop_what_started(std::string_view command, std::string_view reply, shell::IpcClient* on = nullptr);
// Said once when the running copy has no session free, with its refusal (what holds the places).
void say_waiting_for_a_session(const shell::ShellError& refusal);

// Each gives the exit status.
int emit(const Emit& emit);
int listen(const Listen& listen);
int stream(const Stream& stream);
int grpc(const Grpc& grpc);
int ws(const Ws& ws);

}  // namespace quib::cli
