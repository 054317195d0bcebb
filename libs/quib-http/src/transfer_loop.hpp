// The one thread that drives every transfer of the process: one libcurl multi handle on its
// socket interface, the sockets libcurl names waited on with epoll, its timers on a timerfd,
// woken through an eventfd when a transfer is resumed, cancelled or dropped. A turn acts only on
// the sockets that are ready, the timers that are due and the commands posted to it, so
// transfers that wait (a server that never answers) cost the others nothing: no turn walks
// every transfer. A transfer is added by the adding thread
// itself when no turn is under way: its first actions (the connect, the request written) then
// start at once, without waiting for the loop's thread to wake. Nothing on it waits for anything
// but the sockets: the transfers' callbacks only move bytes in memory, and whatever a transfer
// needs from a file, the store or a window is done by its owner on the owner's thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quib::http {

// A transfer as the loop drives it.
class LoopTransfer {
 public:
  virtual ~LoopTransfer() = default;
  virtual CURL* easy() const = 0;
  // Checked once, as the transfer goes on the loop; a cancel after that comes through `cancel`.
  virtual bool canceled() const = 0;
  // The transfer has left the loop: its result, a failure of the multi handle itself, or its
  // cancel. Called once, in a turn (on the loop's thread, or on a thread adding a transfer); no
  // callback of it runs after.
  virtual void ended(CURLcode result, CURLMcode multi_result, bool canceled) = 0;
};

class TransferLoop {
 public:
  // Started on first use; stopped and joined when the process ends.
  static TransferLoop& shared();

  TransferLoop();
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs the transfer's first actions on this thread when the multi handle is free, else hands
  // it to the loop's thread.
  void add(std::shared_ptr<LoopTransfer> transfer);
  // Lets a paused transfer go on (curl_easy_pause must be called where the multi handle is).
  void resume(std::shared_ptr<LoopTransfer> transfer);
  // Ends a transfer as cancelled, its end reported; one not on the loop (ended, or not added yet:
  // `add` then checks `canceled`) is left alone.
  void cancel(std::shared_ptr<LoopTransfer> transfer);
  // Removes a transfer its owner no longer wants; its end is not reported.
  void drop(std::shared_ptr<LoopTransfer> transfer);
  // The transfers on the loop now, those still being added included.
  std::size_t size() const;
  // Calls `wake` at once, or, during a turn, once the turn is over (and its lock let go): an
  // owner woken by a head then finds the body and the end that came in the same turn.
  void wake_owner(std::function<void()> wake);

 private:
  enum class Verb { Add, Resume, Cancel, Drop };
  struct Command {
    Verb verb;
    std::shared_ptr<LoopTransfer> transfer;
  };

  void post(Verb verb, std::shared_ptr<LoopTransfer> transfer);
  void wake();
  void run();
  // What follows runs in a turn, with `turn_` held.
  // One socket's readiness (or CURL_SOCKET_TIMEOUT) handed to libcurl.
  void act(curl_socket_t socket, int what);
  void act_due_timers();
  // A thread adding a transfer: acts on its sockets while they are ready at once.
  void act_at_once();
  void watch(curl_socket_t socket, int what, bool known);
  void take_ended();
  // Sets the timerfd to libcurl's next timer.
  void arm_timer();
  void apply(Command& command);
  // Puts a transfer on the multi handle (`posted`: it came as a command); one refused ends at once.
  bool put_on(const std::shared_ptr<LoopTransfer>& transfer, bool posted);
  void end(CURL* easy, CURLcode result, CURLMcode multi_result, bool canceled);
  void end_all(CURLcode result, CURLMcode multi_result, bool canceled);
  // Lets the multi handle go, then wakes the owners the turn named.
  void end_turn(std::unique_lock<std::mutex>& turn);
  void count_active();
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  using TimePoint = std::chrono::steady_clock::time_point;

  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd in the epoll set
  int timer_ = -1;  // a timerfd in the epoll set
  // Held by the thread that drives the multi handle (the loop's during a turn, or a thread adding
  // a transfer); the members below it are touched only with it held.
  std::mutex turn_;
  // When libcurl wants its timers run; none: no timer is set.
  std::optional<TimePoint> timer_due_;
  std::optional<TimePoint> armed_;  // what the timerfd is set to
  std::unordered_map<CURL*, std::shared_ptr<LoopTransfer>> active_;
  std::vector<std::function<void()>> wakes_;  // owners to wake once the turn is over
  std::vector<CURL*> ending_;
  // Sockets named while `holding_sockets_`, given to epoll when the turn lets them go.
  struct HeldSocket {
    curl_socket_t socket;
    int what;
    bool known;  // in the epoll set already
  };
  std::vector<HeldSocket> held_sockets_;
  bool holding_sockets_ = false;
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::size_t adding_ = 0;
  std::size_t active_count_ = 0;  // active_.size(), for size() from other threads
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quib::http
