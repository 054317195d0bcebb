// gRPC calls from the front end: the command's work (`grpc_go`), the task that runs a call and
// closes its record (`grpc_call_task`), the call with its events (`grpc_invoke_task`), and the
// listener of the front end's client messages with the task that renders them.
//
// The command's work runs as a coroutine on the blocking pool, so that its database work is done
// in place between waits and no thread is held while it waits; the call runs on the runtime, and
// the trip that stores its end closes its record too. A client
// message is rendered by a task of its call, never on the thread that delivers the front end's
// events: a template function may wait for that very thread (a prompt answered by the front end).
#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <stop_token>
#include <utility>
#include <variant>

#include "change_delivery/delivery_room.hpp"
#include "service_work.hpp"
#include "window_template_callback.hpp"
#include "quib/app_client/grpc.hpp"
#include "quib/checks/checks.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/url_scheme.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/http/url.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/recording.hpp"
#include "quib/plugins/async.hpp"
#include "quib/plugins/byte_budget.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/templates/render_request.hpp"
#include "quib/templates/strip_json_comments.hpp"
#include "quib/tls/tls.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;

// Texts a call takes from the front end and has not sent yet, at most.
constexpr std::size_t kClientMessageRoom = 16;
constexpr std::string_view kClientMessageEvent = "grpc_client_msg_";

spdlog::logger& calls_log() {
  static const auto logger = quib::log::logger("quib_app_client::grpc");
  return *logger;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

AppError template_failure(const templates::TemplateError& error) {
  return AppError::wrapped(AppErrorKind::TemplateError, error.message(), error.message());
}

AppError grpc_failure(const grpc::Error& error) { return AppError::generic(error.message()); }

// `work()` on the application's blocking pool, in place when the caller runs there already; false
// when the application is gone and it did not run. A cancel of the caller is not passed on to the
// work, which runs to its end (shell::run_task).
asio::awaitable<bool> on_blocking(shell::WeakApp weak, std::move_only_function<void()> work) {
  auto app = weak.lock();
  if (!app) co_return false;
  if (app->runtime().blocking().get_executor().running_in_this_thread()) {
    work();
    co_return true;
  }
  auto running = shell::run_task(app->runtime().blocking(), std::move(work));
  co_await std::move(running);
  co_return true;
}

// `work(stop)` on the threads for work that waits on the outside: a message's Any types may be
// fetched from the server by reflection, which a silent server holds for its time limit, so it
// never runs on the blocking pool, whose few threads every window's database work needs. A
// cancel of the caller meanwhile requests the stop; the caller resumes once the work returned.
// False when the application is gone and it did not run.
asio::awaitable<bool> on_outside_stoppable(shell::WeakApp weak, std::move_only_function<void(std::stop_token)> work) {
  auto app = weak.lock();
  if (!app) co_return false;
  auto running = shell::run_stoppable(app->runtime().outside(), std::move(work));
  co_await std::move(running);
  co_return true;
}

asio::awaitable<void> run_work_outside(shell::WeakApp weak, std::function<void(std::stop_token)> work) {
  auto running = on_outside_stoppable(std::move(weak), std::move(work));
  (void)co_await std::move(running);
}

// Where the library's calls run their reflection exchanges.
grpc::BlockingRunner outside_runner(const shell::WeakApp& weak) {
  return [weak](std::function<void(std::stop_token)> work) { return run_work_outside(weak, std::move(work)); };
}

// What every part of one call writes with.
struct CallContext {
  shell::WeakApp app;
  models::QueryManager query_manager;
  models::GrpcEvent base;
  std::string label;
  std::string connection_id;

  models::GrpcEventRecorder recorder() { return models::GrpcEventRecorder(query_manager, base, label); }
};

// A connection the user deleted (or pruning took) is meant to stay deleted: nothing to report.
bool deleted_meanwhile(const models::ModelError& error) {
  return error.kind() == models::ModelErrorKind::ModelNotFound;
}

void report(const models::ModelError& error, std::string_view what) {
  if (!deleted_meanwhile(error)) calls_log().warn("Failed to record {}: {}", what, error.message());
}

// A cancelled call's end, before it ran or while it runs: its "Cancelled" event, then its record
// closed with status 1.
std::expected<models::GrpcConnection, models::ModelError> close_cancelled(CallContext& call,
                                                                          models::RecordingClock::time_point start) {
  if (auto recorded = call.recorder().cancelled(); !recorded) report(recorded.error(), "a cancelled gRPC call");
  return models::cancel_grpc_connection(call.query_manager, start, call.connection_id, call.label);
}

// "Failed to send message: {why}", written on the blocking pool: the listener runs on the
// thread that delivers the front end's events and must not wait for the database.
void record_refused_later(const std::shared_ptr<CallContext>& call, std::string why) {
  auto app = call->app.lock();
  if (!app) return;
  asio::post(app->runtime().blocking(), [call, why = std::move(why)] {
    auto recorded = call->recorder().client_message_refused(why);
    if (!recorded) report(recorded.error(), "a refused gRPC client message");
  });
}

// ---- client messages ----

// The fates of the texts one caller gave a call together (grpc_send_client_messages), told
// once each; the caller waits for the last.
class FateBatch {
 public:
  explicit FateBatch(std::size_t count) : fates_(count) {}

  void tell(std::size_t index, ClientMessageFate fate) {
    const std::lock_guard lock(mutex_);
    QUIB_CHECK(index < fates_.size() && told_ < fates_.size());
    fates_[index] = std::move(fate);
    if (++told_ == fates_.size()) waiters_.wake_all();
  }

  asio::awaitable<std::vector<ClientMessageFate>> all_told() {
    auto telling = async::wait_until(mutex_, waiters_, [this] { return told_ == fates_.size(); });
    co_await std::move(telling);
    const std::lock_guard lock(mutex_);
    co_return std::move(fates_);
  }

 private:
  std::mutex mutex_;
  async::WaitList waiters_;
  std::vector<ClientMessageFate> fates_;
  std::size_t told_ = 0;
};

// One text's place in its batch, told once: by the call (sent, or why not), or, when it is let go
// of untold (the call ended with it still queued, or a Cancel dropped it), as not sent.
class FateTicket {
 public:
  FateTicket() = default;
  FateTicket(std::shared_ptr<FateBatch> batch, std::size_t index) : batch_(std::move(batch)), index_(index) {}
  FateTicket(FateTicket&& other) noexcept : batch_(std::move(other.batch_)), index_(other.index_) {}
  FateTicket& operator=(FateTicket&& other) noexcept {
    if (this != &other) {
      ended();
      batch_ = std::move(other.batch_);
      index_ = other.index_;
    }
    return *this;
  }
  ~FateTicket() { ended(); }

  void tell(ClientMessageFate fate) {
    if (auto batch = std::exchange(batch_, nullptr)) batch->tell(index_, std::move(fate));
  }

 private:
  void ended() { tell(ClientMessageFate{false, true, std::string(kCallEndedFirst)}); }
  static constexpr std::string_view kCallEndedFirst = "the call ended before it went";

  std::shared_ptr<FateBatch> batch_;  // none for a window's event, which is told nothing
  std::size_t index_ = 0;
};

// A client message on its way to the call: its text, and whom to tell what became of it.
struct ClientText {
  std::string text;
  FateTicket ticket;
};

// The client messages' events of one call, stored in runs on the blocking pool: the call's
// writer goes on to its next message while the last ones are stored, and each text's giver is
// told once its event is stored. At most kLogRoom wait; past that the writer waits.
class ClientMessageLog : public std::enable_shared_from_this<ClientMessageLog> {
 public:
  explicit ClientMessageLog(std::shared_ptr<CallContext> call) : call_(std::move(call)) {}

  asio::awaitable<void> add(grpc::ClientMessageOutcome outcome, FateTicket ticket) {
    auto room = until([this] { return pending_.size() < kLogRoom; });
    co_await std::move(room);
    bool start = false;
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(Entry{std::move(outcome), std::move(ticket)});
      start = !storing_;
      storing_ = true;
    }
    if (start && !post_store()) {
      const std::lock_guard lock(mutex_);
      pending_.clear();  // the application is gone: the tickets say not sent
      storing_ = false;
      waiters_.wake_all();
    }
  }

  // Once everything added so far is stored (or dropped with the application).
  asio::awaitable<void> drained() {
    auto idle = until([this] { return pending_.empty() && !storing_; });
    co_await std::move(idle);
  }

 private:
  struct Entry {
    grpc::ClientMessageOutcome outcome;
    FateTicket ticket;
  };
  static constexpr std::size_t kLogRoom = 256;

  template <class Ready>
  asio::awaitable<void> until(Ready ready) {
    return async::wait_until(mutex_, waiters_, std::move(ready));
  }

  bool post_store() {
    auto app = call_->app.lock();
    if (!app) return false;
    asio::post(app->runtime().blocking(), [self = shared_from_this()] { self->store_runs(); });
    return true;
  }

  // What has been added meanwhile goes in one transaction, run after run, until none waits.
  void store_runs() {
    while (true) {
      std::deque<Entry> run;
      {
        const std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          storing_ = false;
          waiters_.wake_all();
          return;
        }
        run.swap(pending_);
        waiters_.wake_all();  // room for the writer
      }
      auto recorder = call_->recorder().holding();
      for (const Entry& entry : run) {
        const auto& [sent, text, ended] = entry.outcome;
        (void)(sent ? recorder.client_message(text) : recorder.client_message_refused(text));
      }
      // These events may be lost without stopping the call.
      if (auto stored = recorder.write_held(); !stored) report(stored.error(), "gRPC client messages");
      for (Entry& entry : run) {
        auto& [sent, text, ended] = entry.outcome;
        entry.ticket.tell(ClientMessageFate{sent, ended, sent ? std::string() : std::move(text)});
      }
    }
  }

  const std::shared_ptr<CallContext> call_;
  std::mutex mutex_;
  async::WaitList waiters_;
  std::deque<Entry> pending_;
  bool storing_ = false;  // a job of the blocking pool stores the runs
};

}  // namespace

// Between the listener and the task that renders the texts. The listener decides at once, in
// the order the events come: a Cancel or Commit makes it ignore every later event.
struct GrpcClientMessages {
  enum class Phase : std::uint8_t { Open, Committed, Cancelled };

  checks::TrackedMutex mutex;
  Phase phase = Phase::Open;
  async::Sender<ClientText> inbox;  // texts to render; gone after a Commit, a Cancel or the end
  async::WatchSender<bool> cancel{false};
  // The client stream after a Cancel: kept open until the call task ends, so that the server
  // never sees the stream end as a Commit and answers before the cancel lands.
  async::Sender<ClientText> held_stream;
  // The tickets of the texts the call has taken and not yet told of, in order.
  std::deque<FateTicket> taken;
  std::shared_ptr<ClientMessageLog> log;  // the call's client_message events

  bool cancelled() {
    const std::lock_guard lock(mutex);
    return phase == Phase::Cancelled;
  }
  // A Cancel from the front end, its caller's cancel, or the program's shutdown.
  void cancel_call() {
    async::Sender<ClientText> ended;  // let go of outside the lock: its end wakes the render task
    {
      const std::lock_guard lock(mutex);
      phase = Phase::Cancelled;
      ended = std::exchange(inbox, {});
    }
    cancel.send(true);
  }
  // The call has ended: the render task ends with the texts it has.
  void close() {
    async::Sender<ClientText> ended;
    const std::lock_guard lock(mutex);
    ended = std::exchange(inbox, {});
  }
  // A sender of the inbox for a caller that waits for room; none once it takes no more.
  async::Sender<ClientText> open_inbox() {
    const std::lock_guard lock(mutex);
    if (phase != Phase::Open) return {};
    return inbox;
  }
};

namespace {

using ClientMessages = GrpcClientMessages;

// Decided under the lock, in the order the events come; logged, recorded and signalled after it.
enum class ListenerOutcome : std::uint8_t { Ignored, Queued, Full, AfterEnd, Cancelled, Committed };

void grpc_client_message_listener(ClientMessages& messages, const std::shared_ptr<CallContext>& call,
                                  const std::string& payload) {
  auto parsed = codec::from_json_text<commands::GrpcClientEvent>(payload);
  ListenerOutcome outcome = ListenerOutcome::Ignored;
  async::Sender<ClientText> ended;  // let go of outside the lock: its end wakes the render task
  {
    const std::lock_guard lock(messages.mutex);
    if (messages.phase != ClientMessages::Phase::Open) return;
    if (parsed) {
      outcome = std::visit(Overloaded{
                               [&](commands::GrpcMessage& message) {
                                 // A window's event cannot wait: a full room refuses it.
                                 switch (messages.inbox.try_send(ClientText{std::move(message.value), {}})) {
                                   case async::Offer::Sent: return ListenerOutcome::Queued;
                                   case async::Offer::Full: return ListenerOutcome::Full;
                                   case async::Offer::Closed: break;
                                 }
                                 return ListenerOutcome::AfterEnd;
                               },
                               [&](commands::GrpcCancel&) {
                                 messages.phase = ClientMessages::Phase::Cancelled;
                                 ended = std::exchange(messages.inbox, {});
                                 return ListenerOutcome::Cancelled;
                               },
                               [&](commands::GrpcCommit&) {
                                 // The texts already taken are still sent; then the client stream ends.
                                 messages.phase = ClientMessages::Phase::Committed;
                                 ended = std::exchange(messages.inbox, {});
                                 return ListenerOutcome::Committed;
                               },
                           },
                           *parsed);
    }
  }
  if (!parsed) {
    app_log().error("Failed to parse gRPC message: {}", parsed.error().message());
    return;
  }
  switch (outcome) {
    case ListenerOutcome::Full:
      record_refused_later(call, fmt::format("{} messages are already waiting to be sent; this one was dropped",
                                             kClientMessageRoom));
      return;
    case ListenerOutcome::AfterEnd:
      calls_log().debug("A gRPC client message came after its call ended");
      return;
    case ListenerOutcome::Cancelled:
      messages.cancel.send(true);
      return;
    case ListenerOutcome::Ignored:
    case ListenerOutcome::Queued:
    case ListenerOutcome::Committed:
      return;
  }
}

// Renders each text as it was received (template tags, then comments out) and queues it for the
// call, waiting for room; ends when the listener's texts end, which ends the client stream.
asio::awaitable<void> render_client_messages(std::shared_ptr<CallContext> call,
                                             std::shared_ptr<ClientMessages> messages,
                                             async::Receiver<ClientText> inbox, async::Sender<ClientText> queue,
                                             std::vector<models::Environment> chain, plugins::PluginContext context) {
  while (true) {
    auto text = co_await inbox.receive();
    if (messages->cancelled()) {
      const std::lock_guard lock(messages->mutex);
      messages->held_stream = std::move(queue);
      co_return;
    }
    if (!text) co_return;
    auto app = call->app.lock();
    if (!app) co_return;
    WindowTemplateCallback callback(*app, context, plugins::RenderPurpose::Send);
    auto rendering = templates::render_template_string(std::move(text->text), chain, callback,
                                                       templates::RenderErrorPolicy::fail);
    auto rendered = co_await std::move(rendering);
    if (!rendered) {
      record_refused_later(call, rendered.error().message());
      text->ticket.tell(ClientMessageFate{false, false, rendered.error().message()});
      continue;
    }
    auto sending = queue.send(ClientText{templates::strip_json_comments(*rendered), std::move(text->ticket)});
    // False once the call no longer reads: the text goes nowhere, as the call has ended.
    (void)co_await std::move(sending);
  }
}

// ---- the call ----

struct RunningCall {
  std::shared_ptr<CallContext> call;
  grpc::GrpcClientConnection connection;
  grpc::MethodInfo method;
  std::string message;  // rendered, without comments
  grpc::MetadataMap metadata;
  std::shared_ptr<async::Receiver<ClientText>> queue;  // the client stream's texts
  models::RecordingClock::time_point start;
  models::GrpcConnection created;  // the record as the command stored it
  std::shared_ptr<ClientMessages> messages;
  // The status of the call's one `connection_end`, once stored, which the record closes with;
  // written and read on the blocking pool, one trip after another.
  std::optional<std::int32_t> end_status;
  // That event's error, which a failed call's record keeps too; written and read as end_status.
  std::optional<std::string> end_error;
  // The error of the write that ended the call, which the record closes with; set on the
  // blocking pool, read there once the call's task has ended.
  std::optional<std::string> write_error;
  // Whether the trip that ended the call closed its record too; set on the blocking pool, read
  // once the call's task has ended.
  bool closed = false;
  std::shared_ptr<ForwarderCount> tasks;  // the service's, told what a stream's recording held
};

// The writes of one trip to the blocking pool, held and stored in one transaction at its end.
// A write that fails (the database busy past its time-out, a full disk) ends the call, and its
// record closes with the error: the stored events are then the call's from its start up to a
// point, never with a range missing between two of them.
struct Events {
  models::GrpcEventRecorder recorder;
  bool gone = false;
  std::optional<std::string> failed;

  // Whether the call goes on: a connection that is gone ends it, and so does a failed write.
  bool keep(const std::expected<models::GrpcEvent, models::ModelError>& written) {
    if (written) return true;
    if (deleted_meanwhile(written.error())) {
      gone = true;
      return false;
    }
    report(written.error(), "gRPC events; the call ends");
    if (!failed) failed = written.error().message();
    return false;
  }

  void store(RunningCall& run) {
    const std::size_t held = recorder.held();
    auto stored = recorder.write_held();
    QUIB_CHECK(recorder.held() == 0);
    if (!stored) {
      (void)keep(std::unexpected(std::move(stored.error())));
      return;
    }
    QUIB_CHECK(stored->stored == held);  // all or none
    if (stored->ended) {
      QUIB_CHECK(!run.end_status);  // nothing is recorded after a call's end
      run.end_status = stored->end_status.value_or(kUnavailable);
      run.end_error = std::move(stored->end_error);
    }
  }

  static constexpr std::int32_t kUnavailable = 14;
};

// The record `closed`: with the status of the call's last `connection_end` event, or 1 after a
// cancel (with its own "Cancelled" event).
void close_record(RunningCall& run, bool cancelled) {
  CallContext& call = *run.call;
  if (cancelled) {
    if (auto closed = close_cancelled(call, run.start); !closed) report(closed.error(), "a gRPC connection");
    return;
  }
  if (run.write_error) {
    // The call ended as its events could not be stored: the record keeps why, with the status
    // of a call without a stored `connection_end`.
    QUIB_CHECK(!run.end_status);
    models::GrpcConnection failed = run.created;
    failed.status = Events::kUnavailable;
    auto closed = models::fail_grpc_connection(call.query_manager, run.start, *run.write_error, failed, call.label);
    if (!closed) report(closed.error(), "a gRPC connection");
    return;
  }
  // The call's own `connection_end` is the only one its record gets; no need to read them back.
  const std::int32_t status = run.end_status.value_or(Events::kUnavailable);
  std::optional<std::string_view> error;
  if (status != 0 && run.end_error) error = *run.end_error;
  auto closed =
      models::finish_grpc_connection(call.query_manager, run.start, status, call.connection_id, call.label, error);
  if (!closed) report(closed.error(), "a gRPC connection");
}

// Writes in order on the blocking pool, in one transaction; false when the call must end (its
// record is gone, a write failed, or the application is gone).
asio::awaitable<bool> write_events(std::shared_ptr<RunningCall> run, std::function<void(Events&)> writes) {
  // A write after a failed one would store events with a range missing before them.
  QUIB_CHECK(!run->write_error);
  Events events{run->call->recorder().holding(), false, std::nullopt};
  auto trip_work = [&] {
    writes(events);
    events.store(*run);
    if (events.failed) run->write_error = std::move(events.failed);
    // The trip that stores the call's end closes its record too, in a transaction of its own;
    // after a cancel the call's task closes it instead, with the cancel's event first, and after
    // a failed write once the database may be written again.
    if (run->end_status && !run->write_error && !run->messages->cancelled()) {
      close_record(*run, false);
      run->closed = true;
    }
  };
  auto writing = on_blocking(run->call->app, trip_work);
  const bool ran = co_await std::move(writing);
  co_return ran && !events.gone && !run->write_error;
}

// A server's status as recorded. One outside gRPC's codes (0-16) is recorded as Unknown (2) with
// what the server sent as its text, as a unary call's failure reads: its number may be one the
// records give another meaning (-1, a call not yet ended).
models::GrpcStatusInfo recorded_status(const grpc::GrpcStatus& status) {
  constexpr int kLastCode = 16;
  constexpr std::int32_t kUnknown = 2;
  if (status.code < 0 || status.code > kLastCode) return {kUnknown, status.text(), status.metadata};
  return {status.code, status.message, status.metadata};
}

std::expected<models::GrpcEvent, models::ModelError> record_failure(models::GrpcEventRecorder& recorder,
                                                                    const grpc::Error& error, bool stream) {
  if (error.kind() == grpc::ErrorKind::GrpcStatusError && error.grpc_status()) {
    // The status its text gives ("Unavailable (14): Socket closed" is 14, not Unknown), with that
    // text, as a stream that breaks off records its status.
    models::GrpcStatusInfo status = recorded_status(*error.grpc_status());
    status.message = error.message();
    status.metadata.clear();
    const models::GrpcStreamFailure failure{error.message(), std::move(status)};
    return stream ? recorder.stream_failed(failure) : recorder.request_failed(failure);
  }
  if (error.kind() != grpc::ErrorKind::GrpcStreamError) {
    return stream ? recorder.stream_failed(error.message()) : recorder.request_failed(error.message());
  }
  models::GrpcStreamFailure failure{error.text(), std::nullopt};
  if (const auto& status = error.grpc_status()) {
    failure.status = recorded_status(*status);
  }
  return stream ? recorder.stream_failed(failure) : recorder.request_failed(failure);
}

// A single response: its headers (trailers merged), the message (`json`, its text) and the end.
void record_response(Events& events, const grpc::UnaryResponse& response,
                     std::expected<std::string, grpc::Error> json) {
  if (!events.keep(events.recorder.response_received(grpc::metadata_to_map(response.metadata)))) return;
  if (!json) {
    (void)events.keep(events.recorder.response_unreadable(json.error().message()));
    return;
  }
  events.recorder.hold_server_message(std::move(*json));
  (void)events.keep(events.recorder.call_complete());
}

// Completes never; a cancel ends it.
asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// What the stream's reader hands its recorder: a message, or the end (the status, or none with
// the trailers). A message comes as its bytes and is recorded as its text, made before its run's
// write; one that does not convert ends the recording there.
struct StreamItem {
  std::expected<std::optional<std::string>, grpc::GrpcStatus> next;
  std::map<std::string, std::string> trailers;
  std::optional<std::string> unreadable;  // why the message did not convert

  bool last() const { return unreadable || !next || !*next; }
};

// A stream's messages recorded at most this many to a transaction.
constexpr std::size_t kStreamBatch = 256;
// Messages read ahead of their recording at most; past that the server waits (flow control).
constexpr std::size_t kStreamReadAhead = 256;
// And in bytes: GrpcCallService::kStreamBytes, kStreamRunBytes.
constexpr std::size_t kStreamBytes = GrpcCallService::kStreamBytes;
constexpr std::size_t kStreamRunBytes = GrpcCallService::kStreamRunBytes;

std::size_t bytes_of(const StreamItem& item) { return item.next && *item.next ? (*item.next)->size() : 0; }

// Reads the stream into `items` to its end, each message once the budget has room for it, then
// waits to be cancelled, holding the stream.
asio::awaitable<void> read_messages(grpc::ResponseStream stream, async::Sender<StreamItem> items,
                                    std::shared_ptr<async::ByteBudget> budget) {
  while (true) {
    auto reading = stream.next();
    auto next = co_await std::move(reading);
    StreamItem item{std::move(next), {}, std::nullopt};
    const bool last = item.last();
    if (last && item.next) item.trailers = grpc::metadata_to_map(stream.trailers());
    auto room = budget->take(bytes_of(item));
    if (!co_await std::move(room)) break;
    auto sending = items.send(std::move(item));
    const bool taken = co_await std::move(sending);
    if (!taken || last) break;
  }
  auto waiting = forever();
  co_await std::move(waiting);
}

// Each message's bytes made its text, in order (on_outside_stoppable: a conversion may fetch types by
// reflection, which `stop` ends). A message's bytes are let go of once its text is made, which
// the recording holds until stored. The first message that does not convert ends the batch:
// what came after it is never recorded.
void convert_items(RunningCall& run, std::deque<StreamItem>& batch, async::ByteBudget& budget,
                   const std::stop_token& stop) {
  for (auto item = batch.begin(); item != batch.end(); ++item) {
    if (item->last()) return;
    std::string& bytes = **item->next;
    auto json = run.connection.message_to_json(run.method.output_type, bytes, run.metadata, stop);
    const std::size_t size = bytes.size();
    std::string().swap(bytes);
    if (!json) {
      budget.give_back(size);
      item->unreadable = json.error().message();
      for (auto after = std::next(item); after != batch.end(); ++after) budget.give_back(bytes_of(*after));
      batch.erase(std::next(item), batch.end());
      return;
    }
    budget.add(json->size());
    budget.give_back(size);
    bytes = std::move(*json);
  }
}

// One converted message or the end as events; false once the recording ends.
bool record_item(Events& events, StreamItem& item, std::size_t& texts) {
  if (!item.next) {
    const grpc::GrpcStatus& status = item.next.error();
    (void)events.keep(events.recorder.stream_broke(recorded_status(status)));
    return false;
  }
  if (item.unreadable) {
    (void)events.keep(events.recorder.response_unreadable(*item.unreadable));
    return false;
  }
  if (!*item.next) {
    (void)events.keep(events.recorder.stream_complete(item.trailers));
    return false;
  }
  texts += (*item.next)->size();
  events.recorder.hold_server_message(std::move(**item.next));
  return true;
}

// Takes into `batch` what has been handed on, without waiting when `wait` is false, up to
// `most` (a run at most) and never past the end.
asio::awaitable<void> take_items(async::Receiver<StreamItem>& items, std::deque<StreamItem>& batch, bool wait,
                                 std::size_t most = kStreamBatch) {
  QUIB_CHECK(most >= 1 && most <= kStreamBatch);
  if (wait && batch.empty()) {
    auto first = co_await items.receive();
    if (!first) co_return;
    batch.push_back(std::move(*first));
  }
  while (batch.size() < most && (batch.empty() || !batch.back().last()) && items.size() > 0) {
    auto more = co_await items.receive();
    if (!more) break;
    batch.push_back(std::move(*more));
  }
}

// Converts what the reader hands on ahead of its recording, on the outside threads, into
// `converted`, where the writes take it from; the end (or a message that does not convert) is
// the last it hands on. What it holds and what waits in `converted` stay within a run: a stream
// holds its queue, the run being written and the next one. Once it has handed on what it could
// it lets go of `converted` and waits to be cancelled: the writes end the recording.
asio::awaitable<void> convert_messages(std::shared_ptr<RunningCall> run, async::Receiver<StreamItem>& items,
                                       async::Sender<StreamItem> converted,
                                       const async::Receiver<StreamItem>& waiting,
                                       std::shared_ptr<async::ByteBudget> budget) {
  std::deque<StreamItem> batch;
  while (true) {
    auto taking = take_items(items, batch, true, kStreamBatch - waiting.size());
    co_await std::move(taking);
    if (batch.empty()) break;
    auto converting =
        on_outside_stoppable(run->call->app, [&](std::stop_token stop) { convert_items(*run, batch, *budget, stop); });
    if (!co_await std::move(converting)) break;  // the application is gone
    const bool ends = batch.back().last();
    for (StreamItem& item : batch) {
      auto sending = converted.send(std::move(item));
      if (!co_await std::move(sending)) co_return;  // the writes ended
    }
    batch.clear();
    if (ends) break;
  }
  converted = async::Sender<StreamItem>();
  auto waiting_for_cancel = forever();
  co_await std::move(waiting_for_cancel);
}

// Records the converted messages: what has come meanwhile goes in one transaction, so a busy
// stream is written in runs and a quiet one's message at once. Ends once the stream's end is
// stored, or a write fails or finds the record gone.
asio::awaitable<void> write_messages(std::shared_ptr<RunningCall> run, async::Receiver<StreamItem>& converted,
                                     std::shared_ptr<async::ByteBudget> budget) {
  std::deque<StreamItem> taken;  // not yet recorded: a run stopped by its texts leaves some
  while (true) {
    auto taking = take_items(converted, taken, taken.empty());
    co_await std::move(taking);
    if (taken.empty()) co_return;
    // The end (when there) last: nothing is read past it.
    QUIB_CHECK(std::ranges::find_if(taken, &StreamItem::last) >= taken.end() - 1);
    // Not past what the windows have yet to take: a slow window slows the stream.
    auto room = models_ext::delivery_room(run->call->app);
    co_await std::move(room);
    bool more = true;
    std::size_t recorded = 0;
    std::size_t texts = 0;
    auto writing = write_events(run, [&](Events& events) {
      for (StreamItem& item : taken) {
        more = record_item(events, item, texts);
        ++recorded;
        if (!more || texts >= kStreamRunBytes || recorded == kStreamBatch) return;
      }
    });
    const bool written = co_await std::move(writing);
    budget->give_back(texts);
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(recorded));
    if (!written || !more) co_return;
  }
}

// Records what the reader hands on; the next messages are converted while a run is written, so
// a run's trip holds its writes alone.
asio::awaitable<void> record_messages(std::shared_ptr<RunningCall> run, async::Receiver<StreamItem> items,
                                      std::shared_ptr<async::ByteBudget> budget) {
  using namespace asio::experimental::awaitable_operators;
  // One short of a run: with the one the converter takes at least, a run.
  auto [sender, receiver] = async::make_queue<StreamItem>(kStreamBatch - 1);
  auto both = write_messages(run, receiver, budget) ||
              convert_messages(run, items, std::move(sender), receiver, budget);
  (void)co_await std::move(both);
}

// The stream read on while its messages are recorded; once the recording ends (the stream's end
// stored, or the record gone) the reader is cancelled, and the stream with it.
asio::awaitable<void> read_stream(std::shared_ptr<RunningCall> run, grpc::ResponseStream stream) {
  using namespace asio::experimental::awaitable_operators;
  auto budget = std::make_shared<async::ByteBudget>(kStreamBytes);
  {
    auto [sender, receiver] = async::make_queue<StreamItem>(kStreamReadAhead);
    auto both = record_messages(run, std::move(receiver), budget) || read_messages(std::move(stream), std::move(sender), budget);
    (void)co_await std::move(both);
  }
  // Everything the recording held is let go of by now.
  if (auto app = run->call->app.lock()) recording_ended(*app, *run->tasks, budget->peak());
}

// The next text for the call; its ticket waits, in order, for what becomes of it.
asio::awaitable<std::optional<std::string>> take_text(std::shared_ptr<async::Receiver<ClientText>> queue,
                                                      std::shared_ptr<ClientMessages> messages) {
  auto taken = co_await queue->receive();
  if (!taken) co_return std::nullopt;
  {
    const std::lock_guard lock(messages->mutex);
    messages->taken.push_back(std::move(taken->ticket));
  }
  co_return std::move(taken->text);
}

// A text's outcome for its event; its giver is told once that is stored.
asio::awaitable<void> record_client_message(std::shared_ptr<ClientMessages> messages,
                                            grpc::ClientMessageOutcome outcome) {
  FateTicket ticket;
  {
    const std::lock_guard lock(messages->mutex);
    if (!messages->taken.empty()) {
      ticket = std::move(messages->taken.front());
      messages->taken.pop_front();
    }
  }
  auto adding = messages->log->add(std::move(outcome), std::move(ticket));
  co_await std::move(adding);
}

grpc::ClientStream client_stream(const RunningCall& run) {
  return grpc::ClientStream{[queue = run.queue, messages = run.messages] { return take_text(queue, messages); },
                            [messages = run.messages](grpc::ClientMessageOutcome outcome) {
                              return record_client_message(messages, std::move(outcome));
                            },
                            // The texts' events are stored before the half-close lets the server answer.
                            [log = run.messages->log] { return log->drained(); }};
}

// The outcome of a call with one response. A unary call records its request message first,
// once the call has returned; a client stream's messages were recorded as they went.
asio::awaitable<void> record_single_response(std::shared_ptr<RunningCall> run, bool request_first,
                                             std::expected<grpc::UnaryResponse, grpc::Error> response) {
  // The message's text, made before the trip that records it.
  std::optional<std::expected<std::string, grpc::Error>> json;
  if (response) {
    auto converting = on_outside_stoppable(run->call->app, [&](std::stop_token stop) {
      json = run->connection.message_to_json(run->method.output_type, response->message, run->metadata,
                                             std::move(stop));
    });
    if (!co_await std::move(converting)) co_return;  // the application is gone
  }
  // A client stream's messages that went are stored before its end.
  auto storing = run->messages->log->drained();
  co_await std::move(storing);
  auto writing = write_events(run, [&](Events& events) {
    if (request_first && !events.keep(events.recorder.request_message(run->message))) return;
    if (!response) {
      (void)events.keep(record_failure(events.recorder, response.error(), false));
      return;
    }
    record_response(events, *response, std::move(*json));
  });
  co_await std::move(writing);
}

// An opened response stream: its headers (or the failure to open), then every message to its
// end. A server stream records its one request message first.
asio::awaitable<void> read_opened_stream(std::shared_ptr<RunningCall> run, bool request_first,
                                         std::expected<grpc::ResponseStream, grpc::Error> opened) {
  bool reading = false;
  if (opened) {
    // The headers came after the client messages that went by now: those are stored first.
    auto ordering = opened->until_writes_told();
    co_await std::move(ordering);
    auto storing = run->messages->log->drained();
    co_await std::move(storing);
  }
  auto writing = write_events(run, [&](Events& events) {
    if (request_first && !events.keep(events.recorder.request_message(run->message))) return;
    if (!opened) {
      (void)events.keep(record_failure(events.recorder, opened.error(), true));
      return;
    }
    reading = events.keep(events.recorder.response_received(grpc::metadata_to_map(opened->headers())));
  });
  if (!co_await std::move(writing) || !reading) co_return;
  auto streaming = read_stream(run, std::move(*opened));
  co_await std::move(streaming);
}

// The call of the method's kind, recorded as events; it ends after its one `connection_end`
// (or when its record is gone).
asio::awaitable<void> grpc_invoke_task(std::shared_ptr<RunningCall> run) {
  const auto& method = run->method;
  const auto blocking = outside_runner(run->call->app);
  if (!method.client_streaming && !method.server_streaming) {
    auto calling = run->connection.unary(method.service, method.name, run->message, run->metadata, blocking);
    auto response = co_await std::move(calling);
    auto recording = record_single_response(run, true, std::move(response));
    co_await std::move(recording);
  } else if (!method.client_streaming) {
    auto opening = run->connection.server_streaming(method.service, method.name, run->message, run->metadata);
    auto opened = co_await std::move(opening);
    auto reading = read_opened_stream(run, true, std::move(opened));
    co_await std::move(reading);
  } else if (!method.server_streaming) {
    auto calling =
        run->connection.client_streaming(method.service, method.name, client_stream(*run), run->metadata, blocking);
    auto response = co_await std::move(calling);
    auto recording = record_single_response(run, false, std::move(response));
    co_await std::move(recording);
  } else {
    auto opening =
        run->connection.streaming(method.service, method.name, client_stream(*run), run->metadata, blocking);
    auto opened = co_await std::move(opening);
    auto reading = read_opened_stream(run, false, std::move(opened));
    co_await std::move(reading);
  }
}

// Completes once the cancel signal holds true; never when its senders go without.
asio::awaitable<void> until_cancelled(async::WatchReceiver<bool> cancel) {
  while (!cancel.borrow()) {
    if (!co_await cancel.changed()) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
  }
}

// True when the cancel signal came first: the call is dropped where it stands.
asio::awaitable<bool> call_unless_cancelled(std::shared_ptr<RunningCall> run, async::WatchReceiver<bool> cancel) {
  auto race = [](std::shared_ptr<RunningCall> call, async::WatchReceiver<bool> signal) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto either = grpc_invoke_task(std::move(call)) || until_cancelled(std::move(signal));
    auto first = co_await std::move(either);
    co_return first.index() == 1;
  };
  auto raced = async::on_strand(race(std::move(run), std::move(cancel)));
  const bool cancelled = co_await std::move(raced);
  co_return cancelled;
}

struct CallTaskParts {
  std::shared_ptr<RunningCall> run;
  std::shared_ptr<ClientMessages> messages;
  async::WatchReceiver<bool> cancel;
  shell::ListenerId subscription = 0;
  std::shared_ptr<GrpcCallService> service;
  std::shared_ptr<void> caller_cancel;  // the caller's cancel, heard until the record is closed
};

asio::awaitable<void> run_and_close(CallTaskParts parts) {
  auto calling = call_unless_cancelled(parts.run, parts.cancel);
  const bool cancelled = co_await std::move(calling);
  // The client messages that went are stored before the call's end is.
  auto storing = parts.messages->log->drained();
  co_await std::move(storing);
  // Closed already by the call's last trip: a cancel that came after it changes nothing.
  if (!parts.run->closed) {
    auto closing = on_blocking(parts.run->call->app, [&] { close_record(*parts.run, cancelled); });
    (void)co_await std::move(closing);
  }
  // Removed only now, so that events coming while the record closes still find the listener.
  if (auto app = parts.run->call->app.lock()) app->unlisten(parts.subscription);
  parts.service->remove(parts.run->call->connection_id);
  // The render task ends with its texts; one waiting for room finds nobody reading.
  parts.messages->close();
  parts.run->queue->close();
}

// One call from its start to its closed record, with the task that renders its client messages.
asio::awaitable<void> grpc_call_task(CallTaskParts parts, asio::awaitable<void> rendering,
                                     ForwarderCount::Token running) {
  (void)running;  // held for the task's life
  auto both = [](CallTaskParts call, asio::awaitable<void> render) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto all = run_and_close(std::move(call)) && std::move(render);
    co_await std::move(all);
    co_return true;
  };
  auto joined = async::on_strand(both(std::move(parts), std::move(rendering)));
  (void)co_await std::move(joined);
}

// Closes a record that cannot go on with the error that stopped it.
void close_with_error(models::QueryManager& query_manager, const models::GrpcConnection& created,
                      models::RecordingClock::time_point start, std::string_view error, std::string_view label) {
  auto closed = models::fail_grpc_connection(query_manager, start, error, created, label);
  if (!closed) report(closed.error(), "a gRPC connection");
}

}  // namespace

// ---- the service ----

void GrpcCallService::add(const std::string& connection_id, std::string request_id, std::string workspace_id,
                          std::function<void()> cancel, std::shared_ptr<GrpcClientMessages> messages) {
  const std::lock_guard lock(mutex_);
  calls_.insert_or_assign(connection_id, Call{std::move(request_id), std::move(workspace_id), std::move(cancel),
                                              std::move(messages)});
}

std::shared_ptr<GrpcClientMessages> GrpcCallService::messages_of(const std::string& connection_id) {
  const std::lock_guard lock(mutex_);
  auto found = calls_.find(connection_id);
  return found == calls_.end() ? nullptr : found->second.messages;
}

asio::awaitable<std::expected<std::vector<ClientMessageFate>, AppError>> grpc_send_client_messages(
    shell::App app, std::string connection_id, std::vector<std::string> texts, CallerCancel cancel) {
  auto service = app.try_state<GrpcCallService>();
  auto messages = service ? service->messages_of(connection_id) : nullptr;
  auto inbox = messages ? messages->open_inbox() : async::Sender<ClientText>();
  if (!inbox) {
    co_return std::unexpected(AppError::generic("the gRPC call " + connection_id + " takes no more messages"));
  }
  // A caller that gives up while its texts wait for room (Ctrl-C) cancels the call.
  const auto caller_cancel = cancel.while_running([messages] { messages->cancel_call(); });
  auto batch = std::make_shared<FateBatch>(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Waits for room; a call that ended meanwhile tells this text and the rest as not sent.
    auto sending = inbox.send(ClientText{std::move(texts[i]), FateTicket(batch, i)});
    (void)co_await std::move(sending);
  }
  inbox = {};
  auto telling = batch->all_told();
  co_return co_await std::move(telling);
}

void GrpcCallService::remove(const std::string& connection_id) {
  const std::lock_guard lock(mutex_);
  calls_.erase(connection_id);
}

void GrpcCallService::cancel_where(const std::function<bool(const Call&)>& which) {
  std::vector<std::function<void()>> cancels;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, call] : calls_) {
      if (which(call)) cancels.push_back(call.cancel);
    }
  }
  // Outside the lock: a cancel may end a call, which removes itself.
  for (const auto& cancel : cancels) cancel();
}

void GrpcCallService::cancel_of_request(std::string_view request_id) {
  cancel_where([&](const Call& call) { return call.request_id == request_id; });
}

void GrpcCallService::cancel_of_workspace(std::string_view workspace_id) {
  cancel_where([&](const Call& call) { return call.workspace_id == workspace_id; });
}

void GrpcCallService::cancel_all() {
  cancel_where([](const Call&) { return true; });
}

void stop_grpc_calls(const shell::App& app, std::chrono::milliseconds limit) {
  auto service = app.try_state<GrpcCallService>();
  if (!service) return;
  service->cancel_all();
  if (!service->tasks->wait_idle(std::chrono::steady_clock::now() + limit)) {
    calls_log().warn("{} gRPC calls were not recorded as closed before shutdown", service->tasks->running());
  }
}

// ---- the command's work ----

namespace {

// The connection of a call: from the cache where the request's pool is there, else on the
// outside threads, as building one waits on the server or the compiler.
asio::awaitable<std::expected<grpc::GrpcClientConnection, grpc::Error>> connect_call(
    shell::App app, const grpc::PoolRequest& request, std::stop_token stop) {
  grpc::GrpcHandle& handle = grpc_handle_state(app);
  if (auto cached = handle.connect_cached(request)) co_return std::move(*cached);
  std::optional<std::expected<grpc::GrpcClientConnection, grpc::Error>> connected;
  auto connecting = shell::run_outside(app.runtime(), [&] {
    connected.emplace(handle.connect(request, stop));
    return true;
  });
  (void)co_await std::move(connecting);
  co_return std::move(*connected);
}

// grpc_go's work, as one job of the blocking pool: its reads and writes run in place, one after
// another, each write its own transaction; it waits (holding no thread) only for a template
// function, the plugins, or a pool to be built.
asio::awaitable<std::expected<std::string, AppError>> go(shell::Window window, std::string request_id,
                                                         std::optional<std::string> environment_id,
                                                         std::vector<std::string> proto_files, CallerCancel cancel) {
  shell::App app = window.app();
  const std::stop_token& stop = cancel.token();
  const std::string label = window.label();
  auto service = app.try_state<GrpcCallService>();
  if (!service) app.state<GrpcCallService>();  // stops the program, naming it
  models::QueryManager query_manager = query_manager_state(app);

  auto inputs = load_grpc_request_inputs(app, request_id, environment_id);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));

  const auto context = plugins::PluginContext::create(label, window::workspace_id_from_window(window));
  WindowTemplateCallback callback(app, context, plugins::RenderPurpose::Send);
  auto rendering = templates::render_grpc_request(inputs->inherited.request, inputs->chain, callback,
                                                  templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(template_failure(rendered.error()));

  auto gathering = authentication_metadata(window, *rendered, inputs->inherited.auth_context_id);
  auto metadata = co_await std::move(gathering);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  auto created = lift(models::create_grpc_connection(query_manager, *rendered, label));
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string id = created->id;

  // From here a failure closes the record with its error rather than leave it `initialized`.
  auto start = models::RecordingClock::now();
  auto fail = [&](AppError error) {
    close_with_error(query_manager, *created, start, error.message(), label);
    return std::unexpected(std::move(error));
  };

  if (!rendered->service || !rendered->method) co_return fail(AppError::generic("Service and method are required"));

  grpc::PoolRequest pool_request;
  pool_request.request_id = rendered->id;
  pool_request.uri = url_with_default_scheme(rendered->url);
  for (const auto& file : proto_files) pool_request.proto_files.emplace_back(file);
  pool_request.metadata = *metadata;
  pool_request.message_size = inputs->message_size;
  pool_request.validate_certificates = inputs->validate_certificates;
  // The certificate is chosen for the URL as typed.
  pool_request.client_certificate = tls::find_client_certificate(rendered->url, inputs->client_certificates);

  models::GrpcEvent base;
  base.workspace_id = rendered->workspace_id;
  base.request_id = rendered->id;
  base.connection_id = id;
  auto call =
      std::make_shared<CallContext>(CallContext{shell::WeakApp(app), query_manager, std::move(base), label, id});

  start = models::RecordingClock::now();
  auto connecting = connect_call(app, pool_request, stop);
  auto connected = co_await std::move(connecting);
  if (stop.stop_requested()) {
    // Cancelled before the call ran: closed as one cancelled while it runs.
    auto closed = lift(close_cancelled(*call, start));
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return id;
  }
  if (!connected) {
    // Not the command's failure: the record tells it.
    const std::string error = connected.error().message();
    auto closed = lift(models::fail_grpc_connection(query_manager, start, error, *created, label));
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return id;
  }
  grpc::GrpcClientConnection& connection = *connected;
  auto method = connection.method(*rendered->service, *rendered->method);
  if (!method) co_return fail(grpc_failure(method.error()));

  // The front end's client messages, from now on.
  auto messages = std::make_shared<ClientMessages>();
  messages->log = std::make_shared<ClientMessageLog>(call);
  auto [inbox_sender, inbox] = async::make_queue<ClientText>(kClientMessageRoom);
  auto [queue_sender, queue] = async::make_queue<ClientText>(kClientMessageRoom);
  messages->inbox = std::move(inbox_sender);
  const shell::ListenerId subscription = app.listen(std::string(kClientMessageEvent) + id,
                                                    [messages, call](shell::ListenerId, const std::string& payload) {
                                                      grpc_client_message_listener(*messages, call, payload);
                                                    });
  auto unsubscribe_and_fail = [&](AppError error) {
    app.unlisten(subscription);
    return fail(std::move(error));
  };

  std::string text = rendered->message.empty() ? "{}" : std::move(rendered->message);
  WindowTemplateCallback message_callback(app, context, plugins::RenderPurpose::Send);
  auto rendering_message = templates::render_template_string(std::move(text), inputs->chain, message_callback,
                                                             templates::RenderErrorPolicy::fail);
  auto message = co_await std::move(rendering_message);
  if (!message) co_return unsubscribe_and_fail(template_failure(message.error()));

  // The call's timeline shows its URL as an HTTP send's does: without the password.
  const std::string shown_url = http::redacted_url(rendered->url, http::UrlRedaction::PasswordOnly);
  auto started = lift(call->recorder().connection_start(shown_url, *metadata));
  if (!started) co_return unsubscribe_and_fail(std::move(started.error()));

  auto run = std::make_shared<RunningCall>(
      RunningCall{call, std::move(connection), std::move(*method), templates::strip_json_comments(*message),
                  std::move(*metadata), std::make_shared<async::Receiver<ClientText>>(std::move(queue)), start,
                  *created, messages, std::nullopt, std::nullopt, std::nullopt, false, service->tasks});
  service->add(id, rendered->id, rendered->workspace_id, [messages] { messages->cancel_call(); }, messages);
  auto caller_cancel = cancel.while_running([messages] { messages->cancel_call(); });
  auto rendering_texts = render_client_messages(call, messages, std::move(inbox), std::move(queue_sender),
                                                std::move(inputs->chain), context);
  plugins::async::spawn(
      app.runtime().executor(), calls_log(), "gRPC call " + id,
      grpc_call_task(CallTaskParts{run, messages, messages->cancel.subscribe(), subscription, service,
                                   std::move(caller_cancel)},
                     std::move(rendering_texts), ForwarderCount::enter(service->tasks)));
  co_return id;
}

}  // namespace

asio::awaitable<std::expected<std::string, AppError>> grpc_go(shell::Window window, std::string request_id,
                                                              std::optional<std::string> environment_id,
                                                              std::vector<std::string> proto_files,
                                                              CallerCancel cancel) {
  shell::App app = window.app();
  // Run to its end once begun, like every job of the pool (see on_blocking).
  auto going = asio::co_spawn(
      app.runtime().blocking(),
      go(std::move(window), std::move(request_id), std::move(environment_id), std::move(proto_files),
         std::move(cancel)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(going);
}

}  // namespace quib::app_client
