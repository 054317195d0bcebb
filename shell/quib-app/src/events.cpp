// `quib emit`, `quib listen` and `quib stream`: a front end's events over the IPC client. Line in,
// line out: `listen` writes each event as the one-line JSON object it arrived as, flushed at once,
// so that it can be piped; `stream` sends each line of its input as it is read, so that a
// bidirectional call can be typed into.
#include "events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>

#include "quib/codec/json.hpp"
#include "quib/codec/text_reader.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/paths.hpp"

namespace quib::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kGrpcClientMessageEvent = "grpc_client_msg_";
// `listen` without a time-out waits this long for each event (the IPC client needs a bound).
constexpr auto kForever = std::chrono::hours(24 * 365);

int failed(std::string_view message) {
  print_error(message);
  return kExitFailed;
}

// A client of the copy running on this data directory; the exit status when there is none.
std::expected<shell::IpcClient, int> connect(shell::IpcClient::Options options) {
  auto data_dir = shell::app_data_dir(QUIB_APP_IDENTIFIER);
  if (!data_dir) return std::unexpected(failed(data_dir.error().text));
  if (!fs::exists(*data_dir / shell::kConnectionFileName)) {
    return std::unexpected(argument_error(start_a_copy(data_dir->string())));
  }
  auto client = shell::connect_running_copy(*data_dir, std::move(options), say_waiting_for_a_session);
  if (!client) {
    return std::unexpected(failed("cannot reach the copy running on " + data_dir->string() + ": " +
                                  client.error().text));
  }
  return std::move(*client);
}

// A log line's level comes coloured for a front end's console; in a line of JSON the codes are
// noise.
constexpr std::string_view kLogEvent = "log://log";
std::string without_colours(std::string_view json) {
  constexpr std::string_view kEscape = "\\u001b[";
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = json.find(kEscape, at);
    if (found == std::string_view::npos) {
      out += json.substr(at);
      return out;
    }
    out += json.substr(at, found - at);
    std::size_t end = found + kEscape.size();
    while (end < json.size() && (std::isdigit(static_cast<unsigned char>(json[end])) || json[end] == ';')) ++end;
    at = end < json.size() && json[end] == 'm' ? end + 1 : end;
  }
}

// What the running copy has recorded of gRPC call `id`: whether it knows the call, and whether
// the call has ended. None when it cannot be asked.
struct CallRecord {
  bool known = false;
  bool ended = false;
};
std::optional<CallRecord> call_record(shell::IpcClient& client, const std::string& id) {
  auto reply = client.rpc("models_grpc_events", codec::Json{{"connectionId", id}}.dump());
  if (!reply) return std::nullopt;
  const codec::Json events = codec::Json::parse(*reply, nullptr, false);
  if (!events.is_array()) return std::nullopt;
  CallRecord record;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    record.known = true;
    const std::string type = event.value("eventType", "");
    record.ended = record.ended || type == "connection_end";
  }
  return record;
}

// Why a client message to call `id` cannot go, as `record` says; none when it can (or the copy
// could not say).
std::optional<std::string> cannot_go(const std::optional<CallRecord>& record, const std::string& id) {
  if (!record) return std::nullopt;
  if (!record->known) return "no gRPC call " + id + " is known to the running copy (cmd_grpc_go answers a call's id)";
  if (record->ended) return "the gRPC call " + id + " has ended";
  return std::nullopt;
}

}  // namespace

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The one InterruptWake's, for its handler.
volatile std::sig_atomic_t woken = 0;
int wake_fd = -1;
const char* wake_line = nullptr;
std::size_t wake_line_size = 0;

// Async-signal-safe only: sigaction and write.
void wake_on_interrupt(int) {
  const int saved = errno;
  if (woken == 0) {
    woken = 1;
    struct sigaction ending{};
    ending.sa_handler = SIG_DFL;
    sigemptyset(&ending.sa_mask);
    for (int each : kEndingSignals) ::sigaction(each, &ending, nullptr);
    (void)!::write(STDERR_FILENO, wake_line, wake_line_size);
    (void)!::write(wake_fd, "!", 1);
  }
  errno = saved;
}

}  // namespace

InterruptWake::InterruptWake(std::string stopping)
    : line_("quib: " + stopping + " (Ctrl-C again ends at once)\n") {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no wake: a signal ends the call, as before a session
  read_end_ = ends[0];
  write_end_ = ends[1];
  woken = 0;
  wake_fd = write_end_;
  wake_line = line_.data();
  wake_line_size = line_.size();
  struct sigaction action{};
  action.sa_handler = wake_on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int each : kEndingSignals) sigaddset(&action.sa_mask, each);
  for (int each : kEndingSignals) ::sigaction(each, &action, nullptr);
}

InterruptWake::~InterruptWake() {
  if (read_end_ < 0) return;
  struct sigaction ending{};
  ending.sa_handler = SIG_DFL;
  sigemptyset(&ending.sa_mask);
  for (int each : kEndingSignals) ::sigaction(each, &ending, nullptr);
  ::close(read_end_);
  ::close(write_end_);
}

bool InterruptWake::interrupted() const { return woken != 0; }

namespace {

// A client of the running copy of its own, that only sends: one event, or one call.
void send_event(const std::string& event, const std::string& payload) {
  shell::IpcClient::Options options;
  options.events = false;
  if (auto client = connect(std::move(options))) {
    (void)client->emit(event, payload);
    client->close();
  }
}

void send_call(const std::string& command, const std::string& payload) {
  shell::IpcClient::Options options;
  options.events = false;
  if (auto client = connect(std::move(options))) (void)client->rpc(command, payload);
}

}  // namespace

void say_waiting_for_a_session(const shell::ShellError& refusal) {
  std::fprintf(stderr, "quib: %s; waiting for a place (Ctrl-C stops)\n", refusal.text.c_str());
  std::fflush(stderr);
}

void stop_what_started(std::string_view command, std::string_view reply, shell::IpcClient* on) {
  const codec::Json value = codec::Json::parse(reply, nullptr, false);
  if (command == "cmd_grpc_go" && value.is_string()) {
    const std::string event = std::string(kGrpcClientMessageEvent) + value.get<std::string>();
    if (on == nullptr) {
      send_event(event, R"("Cancel")");
    } else if (on->emit(event, R"("Cancel")")) {
      on->close();
    }
  } else if (command == "cmd_ws_connect" && value.is_object() && value.value("state", "") != "closed") {
    const std::string close = codec::Json{{"connectionId", value.value("id", "")}}.dump();
    if (on == nullptr) {
      send_call("cmd_ws_close", close);
    } else {
      (void)on->rpc("cmd_ws_close", close);
    }
  }
}


int emit(const Emit& emit) {
  std::string payload = "null";
  if (emit.argument) {
    auto read = read_argument(emit.argument);
    if (!read) return argument_error(read.error());
    if (auto checked = check_json(read->view()); !checked) return argument_error(checked.error());
    payload = read->view();
  }
  shell::IpcClient::Options options;
  options.events = false;
  auto client = connect(std::move(options));
  if (!client) return client.error();
  if (emit.event.starts_with(kGrpcClientMessageEvent)) {
    const std::string id = emit.event.substr(kGrpcClientMessageEvent.size());
    if (auto refused = cannot_go(call_record(*client, id), id)) return failed(*refused + ": the event did not go");
  }
  if (auto sent = client->emit(emit.event, payload); !sent) return failed(sent.error().text);
  // The close waits for the copy's answer, which comes after it has read the event.
  client->close();
  return kExitOk;
}

int listen(const Listen& listen) {
  // The time-out bounds the wait for a session too.
  const auto deadline = listen.timeout ? std::chrono::steady_clock::now() + *listen.timeout
                                       : std::chrono::steady_clock::time_point::max();
  shell::IpcClient::Options options;
  options.window = listen.window;
  if (listen.timeout) options.timeout = std::min(options.timeout, *listen.timeout);
  auto client = connect(std::move(options));
  if (!client) return client.error();
  // A call as the window: a label that names no window fails here rather than print nothing.
  if (!listen.window.empty()) {
    if (auto checked = client->rpc("models_get_settings", "{}"); !checked) return failed(checked.error());
  }
  std::fprintf(stderr, "quib: listening to window %s (Ctrl-C stops)\n",
               listen.window.empty() ? "main_0" : listen.window.c_str());
  std::fflush(stderr);

  // True when the event ends the listening.
  auto shown = [&](const std::string& message) {
    const codec::Json parsed = codec::Json::parse(message, nullptr, false);
    const std::string name = parsed.is_object() ? parsed.value("event", "") : "";
    const bool wanted = listen.events.empty() || std::ranges::find(listen.events, name) != listen.events.end();
    if (!wanted && listen.until != name) return false;
    const std::string line = name == kLogEvent ? without_colours(message) : message;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return listen.until == name;
  };
  for (const auto& early : client->take_events()) {
    if (shown(early)) return kExitOk;
  }
  while (true) {
    auto within = std::chrono::milliseconds(kForever);
    if (listen.timeout) {
      within = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    auto message = client->receive(within);
    if (!message) return failed("the running copy closed the connection: " + message.error().text);
    if (!*message) {
      if (!listen.until) return kExitOk;
      return failed("no " + *listen.until + " event within the time-out");
    }
    if (shown(**message)) {
      client->close();
      return kExitOk;
    }
  }
}

namespace {

// The file descriptor of a form's input: standard input, or "@FILE"'s file; -1 (the error
// printed) when the file cannot be opened.
int open_input(const std::optional<std::string>& input) {
  if (!input || !input->starts_with('@')) return STDIN_FILENO;
  const std::string path = input->substr(1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) (void)argument_error("cannot read " + path + ": " + std::strerror(errno));
  return fd;
}

// Why a line of a client stream does not read as its message, as the copy reads it (the first
// JSON value, what follows unread); none when it reads. A line with a template tag is the copy's
// to judge once rendered: it records the refusal of a message that does not read then.
std::optional<std::string> not_json(std::string_view line) {
  if (line.find("${[") != std::string_view::npos) return std::nullopt;
  codec::TextReader scan(line);
  auto read = scan.skip_value();
  if (read) return std::nullopt;
  const codec::Error& error = read.error();
  return error.column > 0 ? error.text + " at column " + std::to_string(error.column) : error.text;
}

// Lines that could not be handed to the copy (its session ended under `quib stream`, or the copy
// refused them): said, and the call they fed cancelled through a session of its own, so that it
// is not left open waiting for input.
int input_stopped(const std::string& connection_id, const std::string& error, const std::string& count) {
  const int code = failed("the input stopped (" + error + "), " + count + ": cancelling the call");
  send_event(std::string(kGrpcClientMessageEvent) + connection_id, R"("Cancel")");
  return code;
}

// What became of an input's lines: how many were messages, how many of those went, whether
// one that did not go was said, and whether the call ended before the input did.
struct LinesSent {
  std::size_t given = 0;
  std::size_t went = 0;
  bool some_failed = false;
  bool call_ended = false;

  // The lines read so far: a call that ended first leaves the rest of the input unread.
  std::string count() const { return std::to_string(went) + " of the " + std::to_string(given) + " lines read went"; }
};

// Lines handed to the copy in one call at most, and their bytes: a call's reply comes once each
// of them went (or did not), so the next lines are read only then, and the input waits on the
// server as the call's room fills.
constexpr std::size_t kBatchLines = 256;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// Sends each line of `fd` to the gRPC call `connection_id` as a message, in order, as it is
// read, then commits the stream; Ctrl-C cancels the call instead. Lines go in calls of
// cmd_grpc_client_messages, each answered once its lines went, so a line waits for room and is
// never dropped. A line that does not go as a message (not JSON, or not the method's message) is
// said on standard error with its number, and the others go on: `sent.some_failed` then makes
// the exit status a failure. None when the input ended and was committed; else the exit status.
// `between`, when given, sees what came while the lines went (a call's records).
std::optional<int> send_messages(shell::IpcClient& client, const std::string& connection_id, int fd,
                                 LinesSent& sent, const InterruptWake& interrupt,
                                 const std::function<void(std::vector<std::string>)>& between = {}) {
  const auto was_interrupted = [&] { return interrupt.interrupted(); };
  // The next read of the input, once it has something or the interrupt came (-1, EINTR).
  const auto read_input = [&](char* into, std::size_t size) -> ssize_t {
    if (interrupt.fd() >= 0) {
      pollfd both[] = {{fd, POLLIN, 0}, {interrupt.fd(), POLLIN, 0}};
      if (::poll(both, 2, -1) < 0) return -1;
      if (was_interrupted()) {
        errno = EINTR;
        return -1;
      }
    }
    return ::read(fd, into, size);
  };
  const auto cancelled = [&]() -> int {
    (void)client.emit(std::string(kGrpcClientMessageEvent) + connection_id, R"("Cancel")");
    client.close();
    return kExitInterrupted;
  };
  const auto ended_first = [&] {
    sent.call_ended = true;
    return failed("the gRPC call " + connection_id + " ended before its input did: " + sent.count());
  };

  struct Line {
    std::size_t number;
    bool said;  // not JSON, said already
  };
  std::vector<Line> lines;
  codec::Json texts = codec::Json::array();
  std::size_t batch_bytes = 0;
  // The lines gathered so far, handed over; the exit status when the input must stop.
  const auto flush = [&]() -> std::optional<int> {
    if (lines.empty()) return std::nullopt;
    const codec::Json payload{{"connectionId", connection_id}, {"messages", std::move(texts)}};
    texts = codec::Json::array();
    batch_bytes = 0;
    auto reply = client.rpc("cmd_grpc_client_messages", payload.dump(-1, ' ', false, codec::Json::error_handler_t::replace));
    if (between) between(client.take_events());
    if (was_interrupted()) return cancelled();
    if (!reply) {
      if (reply.error().find("takes no more messages") != std::string::npos) return ended_first();
      return input_stopped(connection_id, reply.error(), sent.count());
    }
    const codec::Json fates = codec::Json::parse(*reply, nullptr, false);
    if (!fates.is_array() || fates.size() != lines.size()) return failed("cmd_grpc_client_messages answered " + *reply);
    bool call_ended = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const codec::Json& fate = fates[i];
      if (fate.is_object() && fate.value("sent", false)) {
        ++sent.went;
        continue;
      }
      if (fate.is_object() && fate.value("callEnded", false)) {
        call_ended = true;
        continue;
      }
      sent.some_failed = true;
      if (lines[i].said) continue;
      const auto error = fate.is_object() ? fate.find("error") : fate.end();
      const std::string why = error != fate.end() && error->is_string() ? error->get<std::string>() : std::string();
      std::fprintf(stderr, "quib: line %zu of the input was not sent: %s\n", lines[i].number, why.c_str());
      std::fflush(stderr);
    }
    lines.clear();
    if (call_ended) return ended_first();
    return std::nullopt;
  };

  std::size_t number = 0;  // of the line, blank ones counted, as an editor counts them
  const auto take_line = [&](std::string_view line) -> std::optional<int> {
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
    bool said = false;
    if (auto why = not_json(line)) {
      std::fprintf(stderr, "quib: line %zu of the input is not JSON: %s\n", number, why->c_str());
      std::fflush(stderr);
      said = true;
    }
    ++sent.given;
    lines.push_back({number, said});
    texts.push_back(std::string(line));
    batch_bytes += line.size();
    if (lines.size() >= kBatchLines || batch_bytes >= kBatchBytes) return flush();
    return std::nullopt;
  };
  std::string pending;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = was_interrupted() ? -1 : read_input(buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !was_interrupted()) continue;
    if (was_interrupted()) return cancelled();
    if (n < 0) return failed(std::string("cannot read the messages: ") + std::strerror(errno));
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (auto stop = take_line(std::string_view(pending).substr(start, end - start))) return *stop;
      start = end + 1;
    }
    pending.erase(0, start);
    // What was typed goes at once; a file's next read follows its reply.
    if (auto stop = flush()) return *stop;
  }
  if (auto stop = take_line(pending)) return *stop;
  if (auto stop = flush()) return *stop;
  if (auto committed = client.emit(std::string(kGrpcClientMessageEvent) + connection_id, R"("Commit")"); !committed) {
    return input_stopped(connection_id, committed.error().text, sent.count());
  }
  return std::nullopt;
}

// JSON text on one line, its members in their order: the white space outside strings dropped.
std::string one_line(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      out += c;
    }
  }
  return out;
}

std::string text_member(const codec::Json& record, std::string_view key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One record of a `model_writes` event, stored or deleted.
struct Written {
  codec::Json record;
  bool deleted = false;
};

// The records a `model_writes` event carries; none for another event.
std::vector<Written> written(const std::string& message) {
  // The codec's reader: a stream's events carry each record whole (a reply's text among it),
  // and this reads their strings runs at a time, where nlohmann's lexer goes byte by byte.
  codec::Json event;
  codec::TextReader reader(message);
  if (!reader.parse_json(event) || !reader.finish()) event = nullptr;
  std::vector<Written> records;
  if (!event.is_object() || event.value("event", "") != "model_writes") return records;
  const auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_array()) return records;
  for (const auto& write : *payload) {
    if (!write.is_object() || !write.contains("model") || !write["model"].is_object()) continue;
    const auto change = write.find("change");
    const bool deleted = change != write.end() && change->is_object() && text_member(*change, "type") == "delete";
    records.push_back({write["model"], deleted});
  }
  return records;
}

// The gRPC status codes' names, by their number.
constexpr std::string_view kGrpcCodes[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
                                           "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                                           "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED",
                                           "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};

// The exit status of a connection that closed with `error` (empty: none), on standard error.
int closed(const std::string& error) { return error.empty() ? kExitOk : failed(error); }

// Follows the records written for connection `id` until it closes: `show` gets each of its
// events. A connection whose record is deleted (its request's history cleared, or pruned by
// newer ones) ends the following too: its recorders stop with the record, so no closed record
// would ever come. `each`, when given, sees every message as it came, records or not.
class Follower {
 public:
  using Ended = std::expected<codec::Json, int>;
  Follower(std::string id, std::string_view connection_model, std::function<void(const codec::Json&)> show,
           std::function<void(const std::string&)> each = {})
      : id_(std::move(id)), model_(connection_model), show_(std::move(show)), each_(std::move(each)) {}

  // The closed record, or the failure once the record is gone; none while it goes on. Nothing
  // after its end is looked at.
  const std::optional<Ended>& seen(const std::string& message) {
    if (ended_) return ended_;
    if (each_) each_(message);
    for (auto& [record, deleted] : written(message)) {
      const bool connection = text_member(record, "model") == model_ && text_member(record, "id") == id_;
      if (connection && deleted) {
        ended_ = std::unexpected(failed("the record of connection " + id_ + " was deleted"));
        return ended_;
      }
      if (deleted) continue;  // an event deleted with it was shown when it came
      if (text_member(record, "connectionId") == id_) show_(record);
      if (connection && text_member(record, "state") == "closed") {
        ended_ = std::move(record);
        return ended_;
      }
    }
    return ended_;
  }

  // Reads on until the connection's end: the closed record, or the exit status.
  Ended until_closed(shell::IpcClient& client, std::vector<std::string> heard) {
    for (auto& early : client.take_events()) heard.push_back(std::move(early));
    for (const auto& early : heard) {
      if (const auto& ended = seen(early)) return *ended;
    }
    while (true) {
      auto message = client.receive(kForever);
      if (!message) return std::unexpected(failed("the running copy closed the connection: " + message.error().text));
      if (!*message) return std::unexpected(failed("the connection did not close"));
      if (const auto& ended = seen(**message)) return *ended;
    }
  }

 private:
  std::string id_;
  std::string model_;
  std::function<void(const codec::Json&)> show_;
  std::function<void(const std::string&)> each_;
  std::optional<Ended> ended_;
};

// The closed record of connection `id`, `show` getting its events from those `heard` while it
// was being started on; or the exit status when the following failed.
std::expected<codec::Json, int> follow(shell::IpcClient& client, const std::string& id,
                                       std::string_view connection_model, std::vector<std::string> heard,
                                       std::function<void(const codec::Json&)> show,
                                       std::function<void(const std::string&)> each = {}) {
  Follower follower(id, connection_model, std::move(show), std::move(each));
  return follower.until_closed(client, std::move(heard));
}

// A command that starts a connection, with the hints a call's error gets; the reply, or the
// exit status (the error's text in `failure`). `heard` gets the events that came while it ran: a
// connection that ends at once has its records there, before the reply.
std::expected<std::string, int> start(shell::IpcClient& client, const std::string& command, const codec::Json& payload,
                                      std::vector<std::string>& heard, std::string* failure = nullptr) {
  auto reply = client.rpc(command, payload.dump(), working_directory(), shell::kWorkspaceOfRecord);
  heard = client.take_events();
  print_call_warnings(heard);
  if (!reply) {
    // The payload is the front door's own, so the error is said as the front door's, with its hints.
    if (failure != nullptr) *failure = reply.error();
    const int code = failed(reply.error());
    print_error_hints(reply.error());
    return std::unexpected(code);
  }
  return std::move(*reply);
}

// The services of the request's server, as cmd_grpc_reflect lists them; none when it fails.
std::optional<codec::Json> services(shell::IpcClient& client, const Grpc& grpc) {
  const codec::Json payload = {{"requestId", grpc.request_id}, {"protoFiles", grpc.proto_files}};
  auto reply = client.rpc("cmd_grpc_reflect", payload.dump(), working_directory(), shell::kWorkspaceOfRecord);
  (void)client.take_events();
  if (!reply) return std::nullopt;
  codec::Json listed = codec::Json::parse(*reply, nullptr, false);
  if (!listed.is_array()) return std::nullopt;
  return listed;
}

// After a call's `error`: the server's methods, when the request names one that the server does
// not have.
void list_methods(shell::IpcClient& client, const Grpc& grpc, std::string_view error) {
  if (error.find("Failed to find method") == std::string_view::npos &&
      error.find("Failed to find service") == std::string_view::npos) {
    return;
  }
  const auto listed = services(client, grpc);
  if (!listed) return;
  std::string names;
  for (const auto& service : *listed) {
    for (const auto& method : service.value("methods", codec::Json::array())) {
      names += (names.empty() ? "" : ", ") + text_member(service, "name") + "/" + text_member(method, "name");
    }
  }
  if (names.empty()) return;
  std::fprintf(stderr, "quib: the server's methods: %s\n", names.c_str());
}

// The stored request `id` when it is of kind `model`; none otherwise. Read by its id alone: a
// lookup writes nothing and costs the same however many records are stored.
std::optional<codec::Json> stored_request(shell::IpcClient& client, std::string_view model, const std::string& id) {
  auto reply = client.invoke(shell::kStoredRequestCommand, codec::Json{{"id", id}}.dump());
  (void)client.take_events();
  if (!reply) return std::nullopt;
  codec::Json record = codec::Json::parse(*reply, nullptr, false);
  if (!record.is_object() || text_member(record, "model") != model) return std::nullopt;
  return record;
}

// For an input given to a call whose client sends one message (unary, server streaming): the
// usage error's exit status. Such a call sends its request's stored `message`, and `quib` does
// not write the request to send another: a write is seen by every window and by a synced
// directory, and a kill before it is put back would lose the stored message. None when the call
// streams its messages, or when what it does cannot be learnt (the call then fails on its own).
std::optional<int> refuse_one_message_input(shell::IpcClient& client, const Grpc& grpc) {
  auto request = stored_request(client, "grpc_request", grpc.request_id);
  if (!request) return std::nullopt;
  const auto listed = services(client, grpc);
  if (!listed) return std::nullopt;
  const std::string service = text_member(*request, "service");
  const std::string method = text_member(*request, "method");
  std::optional<bool> streams;
  for (const auto& described : *listed) {
    if (text_member(described, "name") != service) continue;
    for (const auto& known : described.value("methods", codec::Json::array())) {
      if (text_member(known, "name") == method) streams = known.value("clientStreaming", false);
    }
  }
  if (!streams || *streams) return std::nullopt;
  return argument_error(service + "/" + method +
                        " takes one message, the request's stored one, and no input: store the message in the "
                        "request (models_upsert) and call it without - or @FILE");
}

}  // namespace

int stream(const Stream& stream) {
  const int fd = open_input(stream.input);
  if (fd < 0) return kExitUsage;
  // Ctrl-C (SIGTERM, a closed terminal) cancels the call, also while lines wait for its room.
  shell::IpcClient::Options options;
  options.events = false;
  options.cancel_event = new_cancel_event();
  auto client = connect(std::move(options));
  if (!client) return client.error();
  InterruptWake interrupt("cancelling the call");
  if (interrupt.fd() >= 0) client->watch_interrupt(interrupt.fd());
  if (auto refused = cannot_go(call_record(*client, stream.connection_id), stream.connection_id)) {
    return failed(*refused + ": no line went");
  }
  LinesSent sent;
  if (auto ended = send_messages(*client, stream.connection_id, fd, sent, interrupt)) return *ended;
  client->close();
  // Said every time: a line that went is one the server was given.
  std::fprintf(stderr, "quib: %s\n", sent.count().c_str());
  return sent.some_failed ? kExitFailed : kExitOk;
}

// A client of the copy for `quib grpc` and `quib ws`, whose Ctrl-C (SIGTERM, a closed terminal)
// cancels what they started through the cancel event their calls name, written on this same
// connection by its own loop; their session's end (a kill) ends it too. The interrupt is watched
// from when `interrupt` is made, once the session is open.
std::expected<shell::IpcClient, int> connect_ending_with_caller(std::optional<InterruptWake>& interrupt,
                                                                std::string stopping) {
  shell::IpcClient::Options options;
  options.cancel_event = new_cancel_event();
  options.end_with_caller = true;
  auto client = connect(std::move(options));
  if (!client) return client;
  interrupt.emplace(std::move(stopping));
  if (interrupt->fd() >= 0) client->watch_interrupt(interrupt->fd());
  return client;
}

int grpc(const Grpc& grpc) {
  const int fd = grpc.input ? open_input(grpc.input) : STDIN_FILENO;
  if (fd < 0) return kExitUsage;
  // As for `quib call`: a call left running when its command is ended another way would go on
  // in the copy, unseen, for as long as its server keeps it open. An interrupt while the call
  // starts stops the start, and one after it cancels the call; either way the record's close is
  // told as a later cancel's is.
  std::optional<InterruptWake> interrupt;
  auto client = connect_ending_with_caller(interrupt, "cancelling the call");
  if (!client) return client.error();
  if (grpc.input) {
    if (auto refused = refuse_one_message_input(*client, grpc)) return *refused;
  }
  // Nothing started yet, nothing to cancel.
  if (interrupt->interrupted()) return kExitInterrupted;
  std::vector<std::string> heard;
  std::string failure;
  auto reply = start(*client, "cmd_grpc_go", {{"requestId", grpc.request_id}, {"protoFiles", grpc.proto_files}},
                     heard, &failure);
  if (!reply) {
    list_methods(*client, grpc, failure);  // after the hints of the reply's error
    return reply.error();
  }
  const codec::Json id = codec::Json::parse(*reply, nullptr, false);
  if (!id.is_string()) return failed("cmd_grpc_go answered " + *reply);
  const std::string connection = id.get<std::string>();
  std::string end_error;  // the error of the call's end, which says its status
  Follower follower(connection, "grpc_connection", [&end_error](const codec::Json& event) {
    const std::string type = text_member(event, "eventType");
    if (text_member(event, "model") != "grpc_event") return;
    if (type == "connection_end") end_error = text_member(event, "error");
    if (type != "server_message") return;
    const std::string line = one_line(text_member(event, "content"));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  LinesSent sent;
  if (grpc.input && !interrupt->interrupted()) {
    // The server's messages are shown as they come, while the lines go.
    for (const auto& early : heard) (void)follower.seen(early);
    heard.clear();
    const auto between = [&follower](std::vector<std::string> came) {
      for (const auto& message : came) (void)follower.seen(message);
    };
    // A call that ended first is followed to its end still: its status is said, and fails the exit.
    if (auto ended = send_messages(*client, connection, fd, sent, *interrupt, between); ended && !sent.call_ended) {
      return *ended;
    }
  }
  auto ended = follower.until_closed(*client, std::move(heard));
  if (!ended) {
    // A call whose record is gone goes on in the running copy: it is not wanted any more.
    (void)client->emit(std::string(kGrpcClientMessageEvent) + connection, R"("Cancel")");
    return ended.error();
  }
  const auto status = ended->value("status", std::int64_t{0});
  if (status == 0) return sent.some_failed || sent.call_ended ? kExitFailed : kExitOk;
  if (!end_error.empty()) {
    const int code = failed(end_error);
    print_error_hints(end_error);
    list_methods(*client, grpc, end_error);
    return code;
  }
  const std::string name = status > 0 && static_cast<std::size_t>(status) < std::size(kGrpcCodes)
                               ? " " + std::string(kGrpcCodes[status])
                               : std::string();
  const std::string error = text_member(*ended, "error");
  // A status below zero is none: the call failed before the server could answer, as its error says.
  const std::string said = status < 0 && !error.empty()
                               ? error
                               : "gRPC status " + std::to_string(status) + name + (error.empty() ? "" : ": " + error);
  const int code = closed(said);
  print_error_hints(error);
  list_methods(*client, grpc, error);
  return code;
}

int ws(const Ws& ws) {
  // Ctrl-C closes the connection this call makes, and no other: the copy knows it by the call's
  // cancel event, in its handshake as once it is open.
  std::optional<InterruptWake> interrupt;
  auto client = connect_ending_with_caller(interrupt, "closing the connection");
  if (!client) return client.error();
  std::vector<std::string> heard;
  auto reply = start(*client, "cmd_ws_connect", {{"requestId", ws.request_id}}, heard);
  if (!reply) return reply.error();
  const codec::Json record = codec::Json::parse(*reply, nullptr, false);
  const std::string connection = record.is_object() ? text_member(record, "id") : std::string();
  if (connection.empty()) return failed("cmd_ws_connect answered " + *reply);
  // A connection that could not open answers closed, with its error: there is none to speak of;
  // one closed by the user's Ctrl-C is what was asked.
  if (text_member(record, "state") == "closed") {
    return interrupt->interrupted() ? kExitOk : closed(text_member(record, "error"));
  }
  if (!interrupt->interrupted()) {
    std::fprintf(stderr, "quib: connected as %s (Ctrl-C closes)\n", connection.c_str());
    std::fflush(stderr);
  }
  auto ended = follow(*client, connection, "websocket_connection", std::move(heard), [](const codec::Json& event) {
    if (text_member(event, "model") != "websocket_event" || !event.value("isServer", false)) return;
    const std::string type = text_member(event, "messageType");
    if (type != "text" && type != "binary") return;
    // The message's bytes as they came: text as text, as websocat shows it.
    std::string bytes;
    for (const auto& byte : event.value("message", codec::Json::array())) {
      if (byte.is_number_integer()) bytes.push_back(static_cast<char>(byte.get<int>()));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (!ended) return ended.error();
  // The record says what ended a connection that did not close well: a reset, an end without a
  // close frame, a message past the request's size setting. A close the user asked for is theirs.
  const std::string error = text_member(*ended, "error");
  if (error.empty() || interrupt->interrupted()) return kExitOk;
  return failed("the connection ended: " + error);
}

}  // namespace quib::cli
