// The IPC channel between the shell and its front ends: a WebSocket server on 127.0.0.1 with a
// per-launch token, and the connection file that tells local clients where it listens.
//
// Protocol (JSON text messages):
//   client -> shell  {"id":N,"window":"main_0","cmd":"rpc","args":{"cmd":...,"payload":...}}
//                    (args may carry "cwd": the caller's working directory, absolute, and
//                    "workspace": a workspace id, to call as a window open on that workspace,
//                    or "workspaceOfRecord":true, for a caller with no window of its own;
//                    "cancel": an event whose emit cancels what the call started, and
//                    "endWithCaller":true, for what it leaves running to end with the session)
//                    {"id":N,"cmd":"stored_request","args":{"id":...}}  (the stored request of
//                    that id, read by its id alone: for a caller that needs one record, which no
//                    command reads without listing or writing)
//                    {"event":"name","payload":...}        (an event for in-process listeners;
//                    "quib://focus", "quib://resize", "quib://theme", "quib://menu" and
//                    "quib://navigate" report what happens to the client's window, see app.hpp)
//   shell -> client  {"id":N,"ok":...} | {"id":N,"error":...} | {"event":"name","payload":...}
//                    (first, when its window has any, "quib://initialization-scripts"; then the
//                    window's events, such as "quib://resized", and every event emitted to it;
//                    and, ahead of a call's reply, the events the call tells its caller alone)
// The handshake must carry the token (`/?token=T`, optionally `&window=LABEL` to attach to a
// window; otherwise the client is attached to the first open window; `&events=none` for a client
// that only sends, which is then sent no events; `&events=caller` for one that hears only what
// its calls tell their caller), and any Origin header must be the shell's own. Parameters and replies are never logged: they carry secrets.
//
// Both ends bound what one message may be (IpcLimits): its size, so that the same call answers
// the same way through the server as in-process up to a stated size, and its nesting, so that no
// message can run a recursive JSON walk out of stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/shell/app.hpp"
#include "quib/shell/call_workspace.hpp"

namespace quib::shell {

// The stored request (HTTP, gRPC or WebSocket) of `{"id":ID}`, as its record's JSON; an error
// when none has that id. It only reads.
inline constexpr std::string_view kStoredRequestCommand = "stored_request";
// Sent to such a call's caller alone (on its own connection, not to its window's other front
// ends) before its reply, once per warning (a JSON string): a member of the payload that the
// command does not read.
inline constexpr std::string_view kCallWarningEvent = "quib://call-warning";

// The origin of the shell's own pages; browsers' other origins are refused.
inline constexpr std::string_view kShellOrigin = "quib://localhost";
inline constexpr std::string_view kConnectionFileName = "ipc.json";

struct ConnectionInfo {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t pid = 0;
  // Where the asset route serves files ("http://127.0.0.1:<port>/<token>"); empty: none runs.
  std::string assets = {};
};

// Writes {"port","token","pid"[,"assets"]} to `path` with mode 0600 (a fresh file renamed into place).
[[nodiscard]] std::expected<void, ShellError> write_connection_file(const std::filesystem::path& path,
                                                                    const ConnectionInfo& info);
[[nodiscard]] std::expected<ConnectionInfo, ShellError> read_connection_file(
    const std::filesystem::path& path);

// 32 random bytes from the OS, as hex.
std::string random_token();

// The largest message either end sends or reads (a 40 MB response body fits with room to spare).
inline constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;
// The deepest nesting of arrays and objects a message may have, its own object included.
inline constexpr std::size_t kMaxMessageDepth = 256;
// A call's arguments sit two levels down in their message ({"args":{"payload":...}}).
inline constexpr std::size_t kMaxArgumentDepth = kMaxMessageDepth - 2;

// Whether JSON `text` nests arrays and objects no deeper than `depth` outside its strings. A
// plain scan, no recursion: any text, however deep, is safe to ask about. Text that is not JSON
// is judged only by its brackets.
bool json_depth_within(std::string_view text, std::size_t depth);
// "nested deeper than N levels"
std::string too_deep_text(std::size_t depth);

// What one server holds at most, so that hostile or broken local clients cannot take its file
// descriptors, memory or threads away from the legitimate ones.
struct IpcLimits {
  std::size_t max_message_bytes = kMaxMessageBytes;
  std::size_t max_depth = kMaxMessageDepth;
  // From the accept to the end of the WebSocket handshake.
  std::chrono::milliseconds handshake_timeout{5000};
  // Accepted connections whose request head has not come in: they count against max_pending
  // only once they have waited head_grace, and past it the oldest of those is closed, so a client
  // that sends its head at once is never closed for a crowd that connected with it, and
  // connections that send nothing or drip their head hold few places. However young, no more
  // than max_connecting wait at once (the oldest goes): the descriptors a flood takes.
  std::size_t max_pending = 32;
  std::chrono::milliseconds head_grace{1000};
  std::size_t max_connecting = 256;
  // Authenticated sessions. Past this a newcomer is refused (HTTP 503, saying what holds the
  // places): a window's session is never closed to make room. Call clients are: those that have
  // not called yet hold at most half of the places, past which the oldest of them is closed for
  // the newcomer; else the least recently active one whose calls have all ended and that has sent
  // nothing for caller_grace. One that sends events (feeding a gRPC call) or only sends is not.
  std::size_t max_sessions = 64;
  // Of those, the places windows cannot take: kept for calls, since windows stay until they
  // leave. A window past the others is refused.
  std::size_t call_places = 8;
  std::chrono::milliseconds caller_grace{10000};
  // Calls of one session running at once; the session reads no further call until one ends.
  std::size_t max_calls_in_flight = 64;
  // Messages waiting behind the one being written to a session, each session's own, as a
  // server's output buffer for each client: past either bound the client reads slower than its
  // messages come, and the session is closed (a close frame saying so, a log line). One waiting
  // message of any allowed size always fits. The record changes' senders wait until every window
  // has queued them, not written them; past a quarter of either bound, a window that reads holds
  // them to its pace (a burst would otherwise pass the bound of every reader), but one that has
  // taken no byte for pace_timeout holds no one: no window waits on one that pauses.
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  std::size_t max_queued_messages = 4096;
  std::chrono::milliseconds pace_timeout{1000};
  // A peer that took no byte of what is written to it for this long closes its session: far
  // longer than a busy page pauses. A slow reader that keeps reading is kept, however long the
  // message takes: what it took is counted as the kernel sees it go, not as the writes complete.
  std::chrono::milliseconds write_timeout{60000};
};

class IpcServer {
 public:
  // Listens on 127.0.0.1, on a free port, and installs itself as the app's front end.
  [[nodiscard]] static std::expected<std::unique_ptr<IpcServer>, ShellError> start(
      App app, std::string token, IpcLimits limits = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // Closes the listener, every connection and every session, and takes no further call: calls
  // already running finish on their own and their replies are dropped. Waits for nothing, so it
  // can be the first step of a shutdown, before the work that calls started is stopped.
  // Idempotent; any thread.
  void stop();

  // Accepted connections still in their handshake, and authenticated sessions (for tests).
  std::size_t pending_count() const;
  std::size_t session_count() const;
  // Waits until `done` holds of those two counts, woken as they change; false when it did not
  // within `within` (for tests: they wait on the event, not on the clock).
  bool wait_for_counts(const std::function<bool(std::size_t pending, std::size_t sessions)>& done,
                       std::chrono::milliseconds within) const;

  struct Impl;

 private:
  explicit IpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A blocking WebSocket client of the IPC server (the `quib call` form, tests and benchmarks).
// Not thread-safe: one thread uses it at a time.
class IpcClient {
 public:
  struct Options {
    std::string token;
    std::string window;  // empty: the shell picks a window
    std::string origin;  // empty: no Origin header
    std::chrono::milliseconds timeout{30000};
    // False: the shell sends this client no events (it only sends, and would not read them).
    bool events = true;
    // False: only the events its calls tell their caller (a call's warnings), none of those
    // sent to its window or to all (a change broadcast as large as the record it carries).
    bool broadcasts = true;
    // Carried by each rpc call ("cancel"): the event whose emit, while the call runs, stops what
    // it started (a send), and, for as long as it runs, what the call left running (a WebSocket
    // connection, a gRPC call). Empty: none.
    std::string cancel_event = {};
    // With a cancel_event, carried by each rpc call too ("endWithCaller"): what the call leaves
    // running is ended, as its cancel would end it, once this client's connection ends, however
    // it ends (its process killed, its terminal closed). Without it, only a call not answered yet.
    bool end_with_caller = false;
  };
  [[nodiscard]] static std::expected<IpcClient, ShellError> connect(std::uint16_t port, Options options);
  IpcClient(IpcClient&&) noexcept;
  IpcClient& operator=(IpcClient&&) noexcept;
  ~IpcClient();

  // Sends one message as it stands.
  [[nodiscard]] std::expected<void, ShellError> send_text(std::string_view text);
  // The next message from the shell (a reply or an event). Its error, when the shell closed the
  // session, is the reason its close frame gave ("the copy is stopping").
  [[nodiscard]] std::expected<std::string, ShellError> receive();
  // The same, waiting at most `within` instead of the time-out; none when nothing came in that
  // time, after which the connection is closed. The interrupt is watched meanwhile, as a call's
  // wait watches it (watch_interrupt).
  [[nodiscard]] std::expected<std::optional<std::string>, ShellError> receive(std::chrono::milliseconds within);
  // Sends {"event", "payload"}, as a front end reports something to the shell's listeners.
  // `payload_json` must be JSON text.
  [[nodiscard]] std::expected<void, ShellError> emit(std::string_view event, std::string_view payload_json);
  // Sends an rpc call and waits for its reply, keeping the events that arrive meanwhile. Gives
  // the reply's `ok` JSON text, or its `error` value (a JSON string's text, unquoted).
  // `payload_json` must be JSON text; `cwd` and `workspace`, when given, travel with the call.
  [[nodiscard]] std::expected<std::string, std::string> rpc(
      std::string_view command, std::string_view payload_json, std::string_view cwd = {},
      const CallWorkspace& workspace = {});
  // The same call, its `ok` JSON text handed to `on_reply` where it was read (valid during the
  // call only): a reply of tens of megabytes is not copied out of the read buffer.
  [[nodiscard]] std::expected<void, std::string> rpc(std::string_view command, std::string_view payload_json,
                                                     std::string_view cwd, const CallWorkspace& workspace,
                                                     const std::function<void(std::string_view)>& on_reply);
  // Sends the shell command `command` (other than "rpc") with `args_json` and waits for its
  // reply, as rpc does.
  [[nodiscard]] std::expected<std::string, std::string> invoke(std::string_view command, std::string_view args_json);
  // Events received while waiting for replies, oldest first; taken out.
  std::vector<std::string> take_events();
  // Shown each event a call keeps as it comes, while the call still waits (empty: none is).
  void on_event(std::function<void(const std::string&)> heard);
  // Watches `fd` while a call waits for its reply, or receive(within) for a message: a
  // descriptor that becomes readable once the caller is interrupted (a self-pipe its signal
  // handler writes to; never read here). Once it is, the options' cancel_event is emitted on this
  // same connection, once, and the wait goes on: the cancel needs no session of its own, whatever
  // the copy's sessions.
  void watch_interrupt(int fd);
  void close();

 private:
  struct Impl;
  explicit IpcClient(std::unique_ptr<Impl> impl);
  // Sends `parts` (a message with id `id`) and waits for that id's reply.
  std::expected<void, std::string> call(std::int64_t id, std::span<const std::string_view> parts,
                                        const std::function<void(std::string_view)>& on_reply);
  std::unique_ptr<Impl> impl_;
};

// A client of the copy that runs on `data_dir` (its connection file names the port and token);
// an error when there is none or it does not answer. A copy whose sessions are all busy is
// asked again, less and less often, until the options' time-out; then the error is
// session_limit_error's. `waiting`, when given, is told once, at the first such refusal (the
// refusal's error, which says what holds the places), so a person is not left to guess why
// nothing happens. A copy that is stopping is not asked again (copy_stopping_error).
[[nodiscard]] std::expected<IpcClient, ShellError> connect_running_copy(
    const std::filesystem::path& data_dir, IpcClient::Options options,
    const std::function<void(const ShellError&)>& waiting = {});

// The start of a copy's refusal when the places a newcomer may take are all held; what holds
// them follows.
inline constexpr std::string_view kSessionsBusy = "too many IPC sessions: ";
// "the running copy has no session free: " and what the refusal `why` said holds the places: a
// copy that refused a session because every place the newcomer may take is held.
ShellError session_limit_error(std::string_view why);
bool is_session_limit(const ShellError& error);

// The body of a copy's refusal once it has begun to stop: no session will come free.
inline constexpr std::string_view kCopyStopping = "the copy is stopping";
// "the running copy is stopping": a copy that refused a session with kCopyStopping, which is
// not asked again.
ShellError copy_stopping_error();
bool is_copy_stopping(const ShellError& error);

}  // namespace quib::shell
