// The IPC server: WebSocket sessions on 127.0.0.1. Each session is a coroutine on its own
// strand that reads calls and hands them to the application; replies and events come back from
// any thread and are queued on the strand. The server checks who connects (token, Origin) and
// what they call (the message shape, size and nesting); what a call means is the application's
// business.
//
// Local clients are not trusted to behave: every connection and session costs a bounded amount
// (IpcLimits), connections that do not finish their handshake in time are closed, the oldest of
// those still without their request head makes room for a new one, a newcomer past the session
// bound is refused (windows never take the places kept for calls; sessions that connected to
// call and have not called hold at most half of the places), each session's writes queue on
// their own, bounded in bytes, so no window waits on another, a client whose queue passes its
// bound or that takes nothing for the write limit is cut off, and running out of file
// descriptors slows the accept loop down instead of spinning it. A session the server closes is told why in its close frame when one can still
// reach it, and the log has a line for it.
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <stop_token>
#include <mutex>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include "quib/codec/json.hpp"
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "message_scan.hpp"
#include "quib/checks/checks.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/url/percent.hpp"
#include "quib/log/log.hpp"
#include "quib/ws_stream/loopback.hpp"
#include "quib/ws_stream/stream.hpp"

namespace quib::shell {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using ws_stream::Refusal;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_shell::ipc");
  return *logger;
}

bool token_matches(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string reply_text(const std::string& id_json, const std::expected<std::string, std::string>& r) {
  std::string out;
  // Sized once: a large reply would otherwise be copied again as the envelope grows.
  out.reserve(id_json.size() + (r ? r->size() : r.error().size()) + 16);
  out += R"({"id":)";
  out += id_json;
  out += r ? R"(,"ok":)" : R"(,"error":)";
  out += r ? *r : r.error();
  out += '}';
  return out;
}

// One message to write: a whole text, a reply's envelope around the command's own text, which
// goes out as the command produced it rather than copied into its envelope, or an event's text
// that every session it goes to shares (let go of once written).
struct Outgoing {
  Outgoing() = default;
  Outgoing(std::string text) : head(std::move(text)) {}  // NOLINT: a whole message
  Outgoing(std::string head_, std::string body_, std::string_view tail_)
      : head(std::move(head_)), body(std::move(body_)), tail(tail_) {}
  explicit Outgoing(FrontEnd::Message event_) : event(std::move(event_)) {}
  std::size_t size() const { return event ? event->size() : head.size() + body.size() + tail.size(); }
  std::array<asio::const_buffer, 3> buffers() const {
    if (event) {
      return {asio::buffer(event->head), asio::buffer(event->payload),
              asio::buffer(event->tail.data(), event->tail.size())};
    }
    return {asio::buffer(head), asio::buffer(body), asio::buffer(tail.data(), tail.size())};
  }
  std::string head;
  std::string body;
  std::string_view tail;  // a literal
  FrontEnd::Message event;
};

Outgoing reply_message(const std::string& id_json, std::expected<std::string, std::string> r) {
  std::string head = R"({"id":)" + id_json + (r ? R"(,"ok":)" : R"(,"error":)");
  return Outgoing(std::move(head), r ? std::move(*r) : std::move(r.error()), "}");
}

// A window's frame is UTF-8 whatever a command or event was given to say (a record an earlier
// version stored with a peer's bytes): a text frame that is not makes the window drop its
// connection. Replacing bytes of JSON text keeps it JSON, since they stand inside its strings.
FrontEnd::Message valid_event(FrontEnd::Message message) {
  if (codec::is_utf8(message->payload) && codec::is_utf8(message->head)) return message;
  return std::make_shared<const FrontEnd::EventText>(codec::lossy_utf8(message->head),
                                                     codec::lossy_utf8(message->payload));
}

std::string error_json(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Replies from this size on give the memory their call used back to the system once written.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

bool out_of_descriptors(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == ErrorCode(ENFILE, boost::system::system_category());
}

// Warnings about floods are worth one line a minute, not one per connection.
bool warn_now(std::atomic<Clock::rep>& last) {
  auto now = Clock::now().time_since_epoch().count();
  auto previous = last.load();
  auto minute = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  if (previous != 0 && now - previous < minute) return false;
  return last.compare_exchange_strong(previous, now);
}

// The same for what each line counts: the times it happened since the last line, this one
// included, when a line is due; none when it is not.
struct FloodCount {
  std::optional<std::size_t> due() {
    const std::size_t seen = ++unsaid;
    if (!warn_now(last)) return std::nullopt;
    unsaid -= seen;
    return seen;
  }
  std::atomic<Clock::rep> last{0};
  std::atomic<std::size_t> unsaid{0};
};

std::string since_last_line(std::size_t times) {
  return times > 1 ? " (" + std::to_string(times) + " times since the last such line)" : "";
}

// WebSocket close codes (RFC 6455 7.4.1).
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::uint16_t kTryAgainLater = 1013;
// How long a close frame may take to go out and be answered before the connection just ends.
constexpr std::chrono::seconds kCloseLimit{2};

}  // namespace

class Session;

struct IpcServer::Impl : FrontEnd, std::enable_shared_from_this<IpcServer::Impl> {
  Impl(const App& app_, std::string token_, IpcLimits limits_)
      : app(app_),
        token(std::move(token_)),
        limits(limits_),
        acceptor(app_.runtime().context()),
        watchdog_timer(acceptor.get_executor()) {}

  void send_event(std::string_view label, Message message) override { send_event(label, std::move(message), {}); }
  void send_event(std::string_view label, Message message, std::shared_ptr<void> taken) override;
  std::size_t max_message_bytes() const override { return limits.max_message_bytes; }
  bool has_clients() const override {
    std::lock_guard lock(mutex);
    return !sessions.empty();
  }
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> watchdog();

  // The bookkeeping of connections; each returns the session to close, if any, so that it is
  // closed outside the lock.
  std::shared_ptr<Session> admit(std::shared_ptr<Session> session);
  // The connection that has waited longest for its request head, taken from the pending ones.
  std::shared_ptr<Session> take_oldest_pending();
  // Moves a session that showed the token from the pending ones to the sessions, unless there
  // is no room (every place it may take held by one that keeps it: `busy` then says by whom) or
  // the server stopped.
  enum class Admission { Admitted, Busy, Stopping };
  Admission promote(const std::shared_ptr<Session>& session, std::shared_ptr<Session>& evicted, std::string& busy);
  void forget(const Session* session);

  // Weak: the server's coroutines live in the app's runtime.
  WeakApp app;
  std::string token;
  IpcLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer watchdog_timer;
  std::uint16_t port = 0;
  // Tracked: the log's sinks send every line to the windows through send_event, which takes it.
  mutable checks::TrackedMutex mutex;
  // Told each time pending or sessions change (wait_for_counts).
  mutable std::condition_variable_any counts_changed;
  std::vector<std::shared_ptr<Session>> pending;  // oldest first
  std::vector<std::shared_ptr<Session>> sessions;
  std::atomic<bool> stopped{false};
  std::atomic<Clock::rep> last_flood_warning{0};
  std::atomic<Clock::rep> last_descriptor_warning{0};
  FloodCount refusals;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::weak_ptr<IpcServer::Impl> server, const IpcLimits& limits)
      : ws_(std::move(socket)),
        strand_(ws_.executor()),
        resume_(strand_),
        server_(std::move(server)),
        limits_(limits) {}

  // Set before the session joins the server's list, constant afterwards.
  const std::string& label() const { return label_; }
  bool wants_events() const { return wants_events_; }
  Clock::time_point accepted_at() const { return accepted_at_; }
  // Whether its whole request head has come in: from then on it is no longer a waiting connection
  // that a crowd may push out.
  bool head_in() const { return head_in_; }
  // A window: it hears its window's events and those to all. Windows never take the places
  // kept for calls (see promote).
  bool is_window() const { return wants_events_; }
  // A call client (one that hears only what its calls tell it) that has not sent its first call
  // yet: such clients hold at most half of the places (see promote).
  bool awaiting_first_call() const { return wants_told_ && !wants_events_ && !called_; }
  // A call client that has called, has no call running nor anything to write, and has sent
  // nothing for `grace`: closing it loses nothing it waits for, and it is not between two calls of
  // a run. One that only sends (`events=none`) or has sent an event to the copy feeds something
  // that listens (a gRPC call's input) and is never taken.
  bool idle_caller(Clock::time_point now, std::chrono::milliseconds grace) const {
    return wants_told_ && !wants_events_ && called_ && !fed_ && in_flight_ == 0 && queued_ == 0 &&
           now - Clock::time_point(Clock::duration(last_active_.load())) >= grace;
  }
  // Sends events to the copy's listeners, or only sends.
  bool feeds() const { return !wants_told_ || fed_; }
  Clock::rep last_active() const { return last_active_; }

  // From the watchdog, any thread: whether the peer took any byte of what is being written since
  // the last look, judged on the strand. The bytes it took are those written less those the kernel
  // still holds for it (SIOCOUTQ): a reader that keeps reading, however slowly, is seen at each of
  // its reads, where the writes' own completions come only when much of the send buffer is free.
  void watch_progress() {
    asio::post(strand_, [self = shared_from_this()] { self->check_progress(Clock::now()); });
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    try {
      if (co_await handshake()) co_await read_loop();
    } catch (const std::exception&) {
      // The peer went away, was cut off, or the server stopped; nothing to report.
    }
    // A close frame on its way ends the connection itself once answered.
    if (!closing_) close_now();
    if (auto server = server_.lock()) server->forget(this);
  }

  // From any thread. `taken`, if any (a sender waits on it), is let go of once the message is
  // queued, or refused; see pace.
  void send(Outgoing message, std::shared_ptr<void> taken = {}) {
    asio::post(strand_, [self = shared_from_this(), message = std::move(message), taken = std::move(taken)]() mutable {
      self->enqueue(std::move(message));
      // `taken` owns no pointer, only its deleter.
      if (taken.use_count() != 0) self->pace(std::move(taken));
    });
  }

  // From any thread: ends the connection at once, for a peer that no frame could reach (it
  // has no WebSocket yet, or takes no byte).
  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
  }
  // From any thread: a close frame with `code` and `reason`, then the end of the connection.
  void close(std::uint16_t code, std::string reason) {
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->close_with(code, std::move(reason));
    });
  }

 private:
  asio::awaitable<bool> handshake() {
    auto server = server_.lock();
    if (!server) co_return false;
    if (co_await ws_.read_request(false)) co_return false;
    head_in_ = true;

    // A refusal that cannot be written ends the same way: the session closes.
    auto refuse = [&](Refusal status, std::string_view why) -> asio::awaitable<bool> {
      if (status != Refusal::ServiceUnavailable) {
        log().warn("Refused IPC connection: {}", why);
      } else if (auto times = server->refusals.due()) {
        log().warn("Refused IPC connection: {}{}", why, since_last_line(*times));
      }
      (void)co_await ws_.refuse(status, why);
      co_return false;
    };

    if (!ws_.request_is_upgrade()) {
      co_return co_await refuse(Refusal::BadRequest, "not a WebSocket upgrade");
    }
    const std::string_view target = ws_.request_target();
    auto token = url::query_param(target, "token");
    if (!token || !token_matches(*token, server->token)) {
      co_return co_await refuse(Refusal::Unauthorized, "missing or wrong token");
    }
    auto origin = ws_.request_origin();
    if (origin && *origin != kShellOrigin) {
      co_return co_await refuse(Refusal::Forbidden, "origin not allowed");
    }
    const auto events = url::query_param(target, "events");
    wants_events_ = events != "none" && events != "caller";
    wants_told_ = events != "none";
    if (auto window = url::query_param(target, "window"); window && !window->empty()) {
      label_ = *window;
    } else if (auto app = server->app.lock()) {
      auto windows = app->windows();
      if (!windows.empty()) label_ = windows.begin()->first;
    }
    ws_.handshake_timeout(limits_.handshake_timeout);
    ws_.read_message_max(limits_.max_message_bytes);
    // A large reply goes out as one frame, not as thousands of 4 KiB fragments.
    ws_.auto_fragment(false);
    // The page runs its window's initialization scripts before anything else: they go first.
    if (auto app = server->app.lock(); app && wants_events_) {
      auto window = app->get_window(label_);
      auto scripts = window ? window->info().initialization_scripts : std::vector<std::string>{};
      if (!scripts.empty()) {
        enqueue(event_message(kInitializationScriptsEvent, Json(scripts).dump(-1, ' ', false, Json::error_handler_t::replace)));
      }
    }
    // Joined before the handshake's answer goes out: once the client is connected, events for
    // its window reach it (queued until the socket is open). A failed accept leaves through
    // run(), which removes the session again.
    std::shared_ptr<Session> evicted;
    std::string busy;
    const auto admission = server->promote(shared_from_this(), evicted, busy);
    if (evicted) {
      const std::string_view why = evicted->awaiting_first_call()
                                       ? "connected to call and sent no call, while such sessions hold half the places"
                                       : "its calls had ended a while ago, and every place was taken";
      log().warn("Closed the IPC session of window {} for a newcomer: {}", evicted->label(), why);
      evicted->close(kTryAgainLater, std::string(why));
    }
    // A client told the copy is stopping does not ask again, as it would a busy one.
    if (admission == IpcServer::Impl::Admission::Stopping) {
      co_return co_await refuse(Refusal::ServiceUnavailable, kCopyStopping);
    }
    if (admission == IpcServer::Impl::Admission::Busy) {
      co_return co_await refuse(Refusal::ServiceUnavailable, std::string(kSessionsBusy) + busy);
    }
    accepting_ = true;
    const ErrorCode accepted = co_await ws_.accept();
    accepting_ = false;
    if (accepted) co_return false;
    open_ = true;
    // A close asked for while the answer went out goes now, with its frame.
    if (deferred_close_) {
      auto [code, reason] = std::move(*deferred_close_);
      close_with(code, std::move(reason));
      co_return false;
    }
    start_writing();
    co_return true;
  }

  asio::awaitable<void> read_loop() {
    while (!closed_) {
      // Back-pressure: a client that starts more calls than it may run waits for one to end.
      while (in_flight_ >= limits_.max_calls_in_flight && !closed_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        ErrorCode ignored;
        co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (closed_) break;
      // Shared: a call's arguments borrow their text from it.
      auto buffer = std::make_shared<ws_stream::MessageBuffer>();
      if (co_await ws_.read(*buffer)) co_return;
      last_active_ = Clock::now().time_since_epoch().count();
      handle_message(buffer, ws_.got_text());
    }
  }

  // A text message (whose UTF-8 the WebSocket layer has checked) that is a call is scanned, not
  // parsed: its arguments go on as the text they came in. Everything else, and every message the
  // scan does not take, is parsed whole, once the id reader (which keeps nothing) has found no
  // fault in it: a message refused at its end costs no value tree up to its fault, and its error
  // text is the parser's all the same.
  void handle_message(const std::shared_ptr<ws_stream::MessageBuffer>& buffer, bool text_message) {
    auto server = server_.lock();
    if (!server || server->stopped) return;
    auto app = server->app.lock();
    if (!app) return;
    const std::string_view text = buffer->view();
    if (!json_depth_within(text, limits_.max_depth)) {
      enqueue(reply_text(find_message_id(text).id, std::unexpected(error_json(
                                               "invalid message: " + too_deep_text(limits_.max_depth)))));
      return;
    }
    std::optional<ScannedMessage> scanned;
    if (text_message) scanned = scan_message(text);
    if (scanned && scanned->id) {
      handle_call(*app, std::move(*scanned), buffer);
      return;
    }
    if (!scanned) {
      // For example a lone surrogate escape, which JavaScript writes for a broken pair.
      auto found = find_message_id(text);
      if (!found.fault.empty()) {
        enqueue(reply_text(found.id, std::unexpected(error_json("invalid message: " + found.fault))));
        return;
      }
    }
    Json message = Json::parse(text.begin(), text.end(), nullptr, false);
    QUIB_CHECK(!message.is_discarded());  // the scan or the id reader found it valid
    if (!message.is_object()) {
      enqueue(reply_text("null", std::unexpected(error_json("invalid message: not a JSON object"))));
      return;
    }
    auto id = message.find("id");
    if (id == message.end()) {
      auto event = message.find("event");
      if (event != message.end() && event->is_string()) {
        fed_ = true;
        auto payload = message.find("payload");
        app->trigger(event->get<std::string>(),
                     payload == message.end()
                         ? "null"
                         : payload->dump(-1, ' ', false, Json::error_handler_t::replace));
      }
      return;
    }
    auto member = [&message](std::string_view key) {
      auto found = message.find(key);
      return found == message.end() ? Json() : std::move(*found);
    };
    auto args = message.find("args");
    call(*app, *id, member("cmd"), member("window"), [&]() -> CallArgs {
      return std::make_shared<Json>(args == message.end() ? Json::object() : std::move(*args));
    });
  }

  // A call whose envelope was scanned: its small members are parsed alone, its arguments kept as
  // the text they came in.
  void handle_call(const App& app, ScannedMessage scanned,
                   const std::shared_ptr<ws_stream::MessageBuffer>& buffer) {
    auto member = [](const std::optional<std::string_view>& found) {
      return found ? Json::parse(found->begin(), found->end(), nullptr, false) : Json();
    };
    call(app, member(scanned.id), member(scanned.cmd), member(scanned.window), [&]() -> CallArgs {
      if (!scanned.args) return std::make_shared<Json>(Json::object());
      const std::string_view args = *scanned.args;
      if (scanned.args_members) return CallArgs(buffer, args, std::move(*scanned.args_members));
      return std::make_shared<Json>(Json::parse(args.begin(), args.end(), nullptr, false));
    });
  }

  // A call's checks and answers, however its envelope was read.
  template <class MakeArgs>
  void call(const App& app, const Json& id, const Json& cmd, const Json& window_name, MakeArgs make_args) {
    std::string id_json = id.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!cmd.is_string()) {
      enqueue(reply_text(id_json, std::unexpected(error_json("invalid message: `cmd` is not a text"))));
      return;
    }
    std::string label = window_name.is_string() ? window_name.get<std::string>() : label_;
    auto window = app.get_window(label);
    if (!window) {
      enqueue(reply_text(id_json, std::unexpected(error_json("window not found: " + label))));
      return;
    }
    invoke(app, *window, cmd.get<std::string>(), make_args(), std::move(id_json));
  }

  void invoke(const App& app, const Window& window, std::string cmd, CallArgs args, std::string id_json) {
    ++in_flight_;
    called_ = true;
    const std::uint64_t number = next_call_++;
    std::stop_source& gone = unanswered_[number];
    // Ends the call's slot when the reply function goes away: after its reply, or unanswered.
    auto slot = std::shared_ptr<void>(nullptr, [weak = weak_from_this(), number](void*) {
      if (auto self = weak.lock()) asio::post(self->strand_, [self, number] { self->call_ended(number); });
    });
    Invocation invocation{
        window, std::move(cmd), std::move(args),
        [weak = weak_from_this(), id_json = std::move(id_json), slot = std::move(slot),
         max = limits_.max_message_bytes](std::expected<std::string, std::string> outcome) {
          auto self = weak.lock();
          if (!self) return;
          codec::repair_utf8(outcome ? *outcome : outcome.error());
          Outgoing answer = reply_message(id_json, std::move(outcome));
          if (answer.size() > max) {
            answer = Outgoing{reply_text(id_json, std::unexpected(error_json(
                                                      "the reply is " + std::to_string(answer.size()) +
                                                      " bytes, more than the " + mib(max) +
                                                      " one message may hold")))};
          }
          self->send(std::move(answer));
        }};
    invocation.caller_gone = gone.get_token();
    invocation.caller_session = ended_.get_token();
    // Posted to the session's strand as the reply is: what the call tells its caller arrives first.
    invocation.tell_caller = [weak = weak_from_this()](std::string_view event, std::string payload_json) {
      auto self = weak.lock();
      if (!self || !self->wants_told_) return;
      codec::repair_utf8(payload_json);
      self->send(Outgoing{event_message(event, payload_json)});
    };
    app.invoke(std::move(invocation));
  }

  void call_ended(std::uint64_t number) {
    --in_flight_;
    unanswered_.erase(number);
    resume_.cancel();
  }

  // On the strand.
  void enqueue(Outgoing message) {
    if (closed_) return;
    if (!queue_.empty() && (queue_.size() + 1 > limits_.max_queued_messages ||
                            queue_bytes_ + message.size() > limits_.max_queued_bytes)) {
      const std::string why = "it reads its messages slower than they come: " + std::to_string(queue_.size()) +
                              " waiting (" + std::to_string(queue_bytes_) + " bytes), past the bound of " +
                              std::to_string(limits_.max_queued_messages) + " messages or " +
                              mib(limits_.max_queued_bytes);
      log().warn("Closed the IPC session of window {}: {}", label_, why);
      close_with(kPolicyViolation, why);
      return;
    }
    queue_bytes_ += message.size();
    queue_.push_back(std::move(message));
    queued_ = queue_.size();
    start_writing();
  }

  void start_writing() {
    if (writing_ || !open_ || closed_ || queue_.empty()) return;
    writing_ = true;
    asio::co_spawn(strand_, write_loop(), asio::detached);
  }

  // The message being written leaves the queue first: the queue holds only waiting ones, and a
  // close that empties it cannot pull the buffer from under the write.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    try {
      while (!queue_.empty() && !closed_) {
        Outgoing message = std::move(queue_.front());
        queue_.pop_front();
        queue_bytes_ -= message.size();
        if (!over_room()) paced_.clear();
        queued_ = queue_.size() + 1;
        writing_message_ = true;
        const auto parts = message.buffers();
        if (co_await ws_.write(parts, true)) {
          close_now();
          break;
        }
        writing_message_ = false;
        queued_ = queue_.size();
        if (message.size() >= kTrimAfterBytes) {
          // A large call's records, trees and texts are freed by the time its reply is written;
          // glibc keeps freed pages in its arenas (tens of megabytes after an import) unless asked.
          message = {};
          ::malloc_trim(0);
        }
      }
    } catch (const std::exception&) {
      close_now();
    }
    writing_message_ = false;
    writing_ = false;
  }

  // On the strand: the watchdog's look (watch_progress). A peer that took no byte of what is
  // being written for the write limit stopped reading: its close frame waits behind the message
  // it stopped in, reaching it only should it read again within the close's limit; then the
  // connection just ends.
  void check_progress(Clock::time_point now) {
    if (!writing_message_ || closed_) {
      progress_at_.reset();
      lagging_ = false;
      return;
    }
    int unsent = 0;
    if (::ioctl(ws_.socket().native_handle(), SIOCOUTQ, &unsent) != 0) unsent = 0;
    const std::uint64_t taken = written_->load(std::memory_order_relaxed) - static_cast<std::uint64_t>(std::max(unsent, 0));
    if (!progress_at_ || taken != taken_seen_) {
      taken_seen_ = taken;
      progress_at_ = now;
      lagging_ = false;
      return;
    }
    if (now - *progress_at_ > limits_.pace_timeout && !lagging_) {
      // It takes nothing: the senders go on without it, its queue growing to its bound.
      lagging_ = true;
      paced_.clear();
    }
    if (now - *progress_at_ <= limits_.write_timeout) return;
    const std::string why = "it took no byte of a message for " + std::to_string(limits_.write_timeout.count()) + " ms";
    log().warn("Closed the IPC session of window {}: {}", label_, why);
    close_with(kPolicyViolation, why);
  }

  // On the strand. Whether the queue holds more than the room past which the senders that wait
  // on their events (the record changes) are held back: a quarter of either bound.
  bool over_room() const {
    return queue_bytes_ > limits_.max_queued_bytes / 4 || queue_.size() > limits_.max_queued_messages / 4;
  }
  // On the strand. A window that reads keeps the senders of the record changes to its pace once
  // its queue is over the room, so that a burst does not pass its bound; one that has taken
  // nothing for pace_timeout holds no sender (and so no other window), and meets its bound or
  // write_timeout instead. `taken` is held until the queue is back under the room.
  void pace(std::shared_ptr<void> taken) {
    if (closed_ || lagging_ || !over_room()) return;
    paced_.push_back(std::move(taken));
  }

  // On the strand. The read and write in progress fail, and run() ends.
  void close_now() {
    stop_taking();
    if (socket_closed_) return;
    socket_closed_ = true;
    ErrorCode ignored;
    ws_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.close_socket();
  }

  // On the strand. Nothing more is read or queued, and what waits to be written is let go of
  // (a sender waiting on an event of it goes on).
  void stop_taking() {
    if (closed_) return;
    closed_ = true;
    open_ = false;
    queue_.clear();
    queue_.shrink_to_fit();
    queue_bytes_ = 0;
    queued_ = 0;
    paced_.clear();
    resume_.cancel();
    // The calls not answered yet lose their caller.
    auto gone = std::move(unanswered_);
    unanswered_.clear();
    for (auto& [number, source] : gone) source.request_stop();
    ended_.request_stop();
  }

  // On the strand. The frame goes after the message being written, if any; the connection ends
  // once the peer answers, or at kCloseLimit.
  void close_with(std::uint16_t code, std::string reason) {
    if (closed_) return;
    if (accepting_) {
      deferred_close_.emplace(code, std::move(reason));
      return;
    }
    if (!open_) {
      close_now();
      return;
    }
    stop_taking();
    closing_ = true;
    asio::co_spawn(strand_, send_close(code, std::move(reason)), asio::detached);
  }

  asio::awaitable<void> send_close(std::uint16_t code, std::string reason) {
    auto self = shared_from_this();
    asio::steady_timer limit(strand_);
    limit.expires_after(kCloseLimit);
    limit.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      if (auto session = weak.lock(); session && !ec) session->close_now();
    });
    (void)co_await ws_.close(code, reason);
    close_now();
  }

  ws_stream::Stream ws_;
  asio::any_io_executor strand_;  // the socket's own executor: a strand
  asio::steady_timer resume_;     // wakes the read loop when a call ends
  std::weak_ptr<IpcServer::Impl> server_;
  const IpcLimits limits_;  // a copy: a closing session may outlive its server
  std::string label_;
  bool wants_events_ = true;  // the window's events and those to all
  bool wants_told_ = true;    // what its own calls tell their caller
  const Clock::time_point accepted_at_ = Clock::now();
  std::deque<Outgoing> queue_;
  // The calls running, by their number, each stopped when the session ends before its reply.
  std::map<std::uint64_t, std::stop_source> unanswered_;
  // Stopped once the session ends: what its calls left running and asked to end with it.
  std::stop_source ended_;
  std::uint64_t next_call_ = 0;
  std::size_t queue_bytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool closed_ = false;         // nothing more is read or written
  bool closing_ = false;        // a close frame is on its way
  bool socket_closed_ = false;
  bool accepting_ = false;  // the handshake's answer is going out
  std::optional<std::pair<std::uint16_t, std::string>> deferred_close_;
  std::atomic<bool> head_in_{false};
  // Written on the strand only; read by the server's watchdog and its choice of a session to
  // close, from other threads.
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> called_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<Clock::rep> last_active_{Clock::now().time_since_epoch().count()};
  // It sent an event to the copy's listeners.
  std::atomic<bool> fed_{false};
  bool writing_message_ = false;  // on the strand
  // The connection's count of bytes written, and on the strand what the peer had taken at the
  // watchdog's last look, and when that last grew.
  const std::shared_ptr<const std::atomic<std::uint64_t>> written_ = ws_.bytes_written();
  std::uint64_t taken_seen_ = 0;
  std::optional<Clock::time_point> progress_at_;
  // On the strand: what the senders that wait on their events are held back by (pace), and
  // whether it has taken nothing for pace_timeout.
  std::vector<std::shared_ptr<void>> paced_;
  bool lagging_ = false;
};

// Tells the waiters of wait_for_counts once the bookkeeping's lock is let go of.
struct CountsChanged {
  const IpcServer::Impl& server;
  ~CountsChanged() { server.counts_changed.notify_all(); }
};

std::shared_ptr<Session> IpcServer::Impl::admit(std::shared_ptr<Session> session) {
  CountsChanged told{*this};
  std::lock_guard lock(mutex);
  // Those without their head, oldest first; the ones past the grace are those counted.
  const auto cutoff = Clock::now() - limits.head_grace;
  auto oldest = pending.end();
  std::size_t waiting = 0;
  std::size_t overdue = 0;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if ((*it)->head_in()) continue;
    if (oldest == pending.end()) oldest = it;
    ++waiting;
    if ((*it)->accepted_at() < cutoff) ++overdue;
  }
  std::shared_ptr<Session> closed;
  if (overdue >= limits.max_pending || waiting >= limits.max_connecting) {
    closed = std::move(*oldest);
    pending.erase(oldest);
  }
  pending.push_back(std::move(session));
  return closed;
}

std::shared_ptr<Session> IpcServer::Impl::take_oldest_pending() {
  CountsChanged told{*this};
  std::lock_guard lock(mutex);
  auto oldest = std::ranges::find_if(pending, [](const auto& s) { return !s->head_in(); });
  if (oldest == pending.end()) return nullptr;
  auto taken = std::move(*oldest);
  pending.erase(oldest);
  return taken;
}

IpcServer::Impl::Admission IpcServer::Impl::promote(const std::shared_ptr<Session>& session,
                                                    std::shared_ptr<Session>& evicted, std::string& busy) {
  CountsChanged told{*this};
  std::lock_guard lock(mutex);
  if (stopped) return Admission::Stopping;
  std::erase(pending, session);
  const std::size_t windows = static_cast<std::size_t>(std::ranges::count_if(sessions, &Session::is_window));
  // Windows stay until they leave: were they to take every place, no call would ever get in.
  const std::size_t window_places = limits.max_sessions - std::min(limits.call_places, limits.max_sessions);
  if (session->is_window() && windows >= window_places) {
    busy = "the " + std::to_string(window_places) + " places windows may take are all held by windows; " +
           std::to_string(limits.max_sessions - window_places) + " kept for calls";
    return Admission::Busy;
  }
  if (sessions.size() >= limits.max_sessions) {
    // A window keeps its place, one that only listens too: the newcomer is refused. But call
    // clients that have not called yet hold at most half of the places: past that, the
    // oldest of them makes room (a real one calls as soon as it is in, so the oldest is the
    // likeliest never to), and clients that connect and never call cannot keep a call out.
    auto oldest_awaiting = sessions.end();
    std::size_t awaiting = 0;
    std::size_t feeding = 0;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if ((*it)->feeds() && !(*it)->is_window()) ++feeding;
      if (!(*it)->awaiting_first_call()) continue;
      ++awaiting;
      if (oldest_awaiting == sessions.end() || (*it)->accepted_at() < (*oldest_awaiting)->accepted_at()) {
        oldest_awaiting = it;
      }
    }
    // Failing that, the least recently active call client whose calls have all ended a while
    // ago: it hears nothing but its calls, so its close loses nothing it waits for.
    auto chosen = sessions.end();
    if (awaiting > limits.max_sessions / 2) {
      chosen = oldest_awaiting;
    } else {
      const auto now = Clock::now();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if ((*it)->idle_caller(now, limits.caller_grace) &&
            (chosen == sessions.end() || (*it)->last_active() < (*chosen)->last_active())) {
          chosen = it;
        }
      }
    }
    if (chosen == sessions.end()) {
      busy = "all " + std::to_string(limits.max_sessions) + " are busy: " + std::to_string(windows) + " windows, " +
             std::to_string(sessions.size() - windows - feeding) + " call clients, " + std::to_string(feeding) +
             " feeding calls";
      return Admission::Busy;
    }
    evicted = std::move(*chosen);
    sessions.erase(chosen);
  }
  sessions.push_back(session);
  return Admission::Admitted;
}

void IpcServer::Impl::forget(const Session* session) {
  CountsChanged told{*this};
  std::lock_guard lock(mutex);
  auto same = [session](const std::shared_ptr<Session>& s) { return s.get() == session; };
  std::erase_if(pending, same);
  std::erase_if(sessions, same);
}

void IpcServer::Impl::send_event(std::string_view label, Message message, std::shared_ptr<void> taken) {
  message = valid_event(std::move(message));
  // Senders of lists split them within the limit; what passes it is one record alone, which a
  // window would otherwise never hear of. WebSocket carries it whole.
  if (message->size() > limits.max_message_bytes) {
    log().warn("Sent an event of {} bytes, more than the {} bytes one IPC message may hold: it does not split",
               message->size(), limits.max_message_bytes);
  }
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(mutex);
    for (const auto& session : sessions) {
      if (session->wants_events() && (label.empty() || session->label() == label)) targets.push_back(session);
    }
  }
  for (auto& session : targets) session->send(Outgoing(message), taken);
}

asio::awaitable<void> IpcServer::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor.get_executor());
  while (!stopped) {
    ErrorCode ec;
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) break;
      // Never a busy loop: the error that stopped this accept may still be there. The oldest
      // connection still in its handshake gives its descriptor back, which takes a moment (its
      // close runs on its strand); with none to give, the wait is longer.
      auto wait = std::chrono::milliseconds(10);
      if (out_of_descriptors(ec)) {
        if (warn_now(last_descriptor_warning)) {
          log().warn("IPC server out of file descriptors ({}): closing waiting connections",
                     ec.message());
        }
        auto oldest = take_oldest_pending();
        if (oldest) oldest->close();
        wait = std::chrono::milliseconds(oldest ? 1 : 100);
      }
      backoff.expires_after(wait);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    auto session = std::make_shared<Session>(std::move(socket), self, limits);
    if (auto oldest = admit(session)) {
      if (warn_now(last_flood_warning)) {
        log().warn("More than {} IPC connections wait for their handshake: closing the oldest",
                   limits.max_pending);
      }
      oldest->close();
    }
    asio::co_spawn(executor, session->run(), asio::detached);
  }
}

asio::awaitable<void> IpcServer::Impl::watchdog() {
  auto self = shared_from_this();
  auto period = std::clamp(std::min({limits.handshake_timeout, limits.write_timeout, limits.pace_timeout}) / 4,
                           std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (!stopped) {
    ErrorCode ec;
    watchdog_timer.expires_after(period);
    co_await watchdog_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped) break;
    auto now = Clock::now();
    std::vector<std::shared_ptr<Session>> overdue;
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(mutex);
      for (const auto& session : pending) {
        if (now - session->accepted_at() > limits.handshake_timeout) overdue.push_back(session);
      }
      open = sessions;
    }
    // Each session judges its own progress on its strand, and logs with no lock held: the log's
    // sinks send every line to the windows through send_event, which takes the same mutex.
    for (auto& session : open) session->watch_progress();
    for (auto& session : overdue) session->close();
  }
}

std::expected<std::unique_ptr<IpcServer>, ShellError> IpcServer::start(App app, std::string token,
                                                                         IpcLimits limits) {
  auto impl = std::make_shared<Impl>(app, std::move(token), limits);
  auto port = ws_stream::listen_on_loopback(impl->acceptor);
  if (!port) return std::unexpected(ShellError{"cannot listen on 127.0.0.1: " + port.error().code.message()});
  impl->port = *port;
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  asio::co_spawn(impl->acceptor.get_executor(), impl->watchdog(), asio::detached);
  app.set_front_end(impl);
  log().info("IPC server listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(impl)));
}

IpcServer::~IpcServer() { stop(); }

std::uint16_t IpcServer::port() const { return impl_->port; }
const std::string& IpcServer::token() const { return impl_->token; }

std::size_t IpcServer::pending_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending.size();
}

std::size_t IpcServer::session_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

bool IpcServer::wait_for_counts(const std::function<bool(std::size_t pending, std::size_t sessions)>& done,
                                std::chrono::milliseconds within) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->counts_changed.wait_for(lock, within,
                                        [&] { return done(impl_->pending.size(), impl_->sessions.size()); });
}

void IpcServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  if (auto app = impl_->app.lock()) app->set_front_end(nullptr);
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    ErrorCode ignored;
    impl->acceptor.close(ignored);
    impl->watchdog_timer.cancel();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mutex);
    open = std::move(impl_->pending);
    open.insert(open.end(), impl_->sessions.begin(), impl_->sessions.end());
    impl_->pending.clear();
    impl_->sessions.clear();
  }
  impl_->counts_changed.notify_all();
  if (!open.empty()) log().info("Closing {} IPC connections: {}", open.size(), kCopyStopping);
  for (auto& session : open) session->close(kGoingAway, std::string(kCopyStopping));
}

}  // namespace quib::shell
