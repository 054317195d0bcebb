// The `quib` command line: its forms, the reading of a call's JSON argument and the checking of
// it. Shared by the small `quib` front (which answers calls against a running copy itself) and
// the whole program; it knows nothing of the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quib/shell/call_workspace.hpp"

namespace quib::cli {

// Exit statuses, as curl, git and jq use them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// `--fail`: an HTTP status of 400 or above, as `curl --fail` gives it.
inline constexpr int kExitHttpError = 22;

// The only links a start takes (and hands to a running copy).
inline constexpr std::string_view kLinkScheme = "quib";

struct Run {
  std::vector<std::string> links;
};
struct Call {
  std::string command;
  std::string window;                   // empty: the first window
  std::string workspace;                // empty: none named; else the call runs as a window on it
  std::optional<std::string> argument;  // JSON text, "-" or "@FILE"; none: standard input or {}
  bool help = false;                    // `quib call COMMAND --help`
  bool fail = false;                    // `--fail`: a response's status >= 400 gives kExitHttpError
};
// `quib emit EVENT [JSON]`: one event to the running copy, as a front end sends it.
struct Emit {
  std::string event;
  std::optional<std::string> argument;  // the payload, read as a call's argument; none: null
};
// `quib listen`: the events a window receives, one JSON object a line.
struct Listen {
  std::string window;                 // empty: the first window
  std::vector<std::string> events;    // only these; empty: every event
  std::optional<std::string> until;   // ends after printing this event
  std::optional<std::chrono::milliseconds> timeout;
};
// `quib stream CONNECTION_ID`: each line of the input is a message of a client-streaming or
// bidirectional gRPC call; the end of the input commits the stream.
struct Stream {
  std::string connection_id;
  std::optional<std::string> input;  // "-" or "@FILE"; none: standard input
};
// `quib grpc [--proto FILE]... REQUEST_ID [- | @FILE]`: a stored gRPC request's call, each server
// message printed as one line of JSON as it arrives; the exit status is the call's (0 for OK).
// With an input, each of its lines is a client message, and its end commits the stream; a call
// whose client sends one message (unary, server streaming) takes the input's one line in place
// of the stored message.
struct Grpc {
  std::string request_id;
  std::vector<std::string> proto_files;  // none: the server's reflection
  std::optional<std::string> input;      // "-" or "@FILE"; none: the stored message alone
};
// `quib ws REQUEST_ID`: a stored WebSocket request's connection, each message from the server
// printed as it arrives (text as text, one a line), until the connection closes; Ctrl-C closes it.
struct Ws {
  std::string request_id;
};
struct Help {
  std::optional<std::string> topic;  // a form, a command or a record kind
};
struct Version {};
using Invocation = std::variant<Run, Call, Emit, Listen, Stream, Grpc, Ws, Help, Version>;

// The invocation `args` (without the program name) asks for, or the usage error's text.
[[nodiscard]] std::expected<Invocation, std::string> parse(const std::vector<std::string>& args);

// A text kept for a name (a form's, a command's, a record's), in the tables of help texts.
struct NamedText {
  std::string_view name;
  std::string_view text;
};

// The forms, one per line, for usage errors and the head of --help.
std::string usage_forms();
// `quib FORM --help` (and `quib help FORM`): the form's usage and what it does; empty for a
// name that is no form.
std::string form_help(std::string_view form);

// Prints "quib: MESSAGE", the forms, and gives kExitUsage.
int usage_error(std::string_view message);
// Prints a command's error on standard error, "quib: " before each of its lines.
void print_error(std::string_view text);
// Prints "quib: MESSAGE" (an argument that cannot be read, or does not read as JSON) and gives
// kExitUsage.
int argument_error(std::string_view message);

// A call's argument text. A file's is mapped rather than copied: a request of tens of megabytes
// then costs neither a copy nor a page fault per 4 KiB. (A file cut short by someone else while
// it is read ends the program with SIGBUS, as it would any program that maps its input.)
class ArgumentText {
 public:
  explicit ArgumentText(std::string text) : owned_(std::move(text)) {}
  // The `size` bytes of `fd` (a regular file) mapped; none when the file cannot be mapped.
  static std::optional<ArgumentText> map(int fd, std::size_t size);

  // Whether it is a file's mapping (so that the file can be read again).
  bool mapped() const { return mapped_ != nullptr; }

  std::string_view view() const {
    return mapped_ ? std::string_view(mapped_.get(), mapped_.get_deleter().size) : std::string_view(owned_);
  }

 private:
  struct Unmap {
    std::size_t size;
    void operator()(char* block) const noexcept;
  };
  ArgumentText() = default;

  std::string owned_;
  std::unique_ptr<char, Unmap> mapped_;
};

// The call's JSON text: the argument itself, standard input for "-" (and for no argument when
// standard input is not a terminal; empty input there means {}), or a file's content for "@FILE".
[[nodiscard]] std::expected<ArgumentText, std::string> read_argument(
    const std::optional<std::string>& argument);

// Checks that `text` is one JSON value, as the command's reader will read it. The error gives the
// reader's message with its line and column, and a short excerpt of the text at that place.
[[nodiscard]] std::expected<void, std::string> check_json(std::string_view text);

// Reads `text` as one JSON value, refusing what check_json refuses with the same error: for a
// caller that needs the value, so that the text is read once.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(std::string_view text);

// The excerpt of `text` around a 1-based line and byte column: at most a few dozen bytes of that
// line, then a caret under the place: two lines of two-space indent, the last without a newline.
std::string excerpt(std::string_view text, std::uint32_t line, std::uint32_t column);

// The workspace a call carries: the one it names; with neither --window nor --workspace, the
// running copy's mark for a caller with no window of its own, which then calls in the workspace
// of the record the payload names, as a front end open on it would (sending with its first
// cookie jar).
shell::CallWorkspace call_workspace(const Call& call);

// The working directory, for the call to carry (empty when it cannot be read).
std::string working_directory();

// Prints a call's reply (its JSON on standard output, or its error on standard error, with a
// hint when the command line can help) and gives the exit status. On a terminal the JSON is
// indented and, unless NO_COLOR is set, coloured, as jq shows it; elsewhere it stays compact.
// A record that carries an error (a send that failed and closed its response) gives
// kExitFailed, its error repeated on standard error, as curl fails a transport error; any HTTP
// status is a success, unless `fail` and the status is 400 or above.
// `as_text`: a reply that is a JSON string is printed as its text on a terminal (a formatter's
// output); piped, it stays JSON.
// `payload`, the call's JSON text: a reader's "invalid type" error is followed by the member it is
// about, when one member alone holds the value it names.
int print_reply(const std::expected<std::string_view, std::string>& reply, bool fail = false, bool as_text = false,
                std::string_view payload = {});

// Prints on standard error what the command line can do about a command's `error` (give a
// workspace, give a gRPC service's files): each hint once, however many parts of the error ask
// for it.
void print_error_hints(std::string_view error);

// The path (`model.url`, `headers[1].value`) of the one member of `payload` whose value is the
// one a reader's "invalid type: KIND `VALUE`, expected ..." error names; empty when none or more
// than one is.
std::string member_of_error(std::string_view payload, std::string_view error);

// An interrupted call (Ctrl-C, SIGTERM, a closed terminal), as a shell gives SIGINT's.
inline constexpr int kExitInterrupted = 130;
// What an interrupt of a call of `command` stops, as the line saying so names it ("cancelling the
// send"): the commands that send or connect. None for the others, which end at once.
std::optional<std::string> stopped_on_interrupt(std::string_view command);
// A fresh name for the event that cancels one call.
std::string new_cancel_event();

// Whether `command` answers text to be read (a formatter's output).
bool answers_text(std::string_view command);

// What a reply's top-level members say of its outcome: its `error` (a string, empty when none
// or null), its `status` (0 when none), and whether it is a stored record (it has a `model`
// tag). Only a record's `error` is a failure (a send or a connection that failed); other
// replies carry one as part of a success (a filter that does not apply to the body).
struct ReplyOutcome {
  std::string error;
  std::int64_t status = 0;
  bool record = false;
};
ReplyOutcome reply_outcome(std::string_view json);

// Prints on standard error the warnings among `events` (the messages a running copy sent during a
// call): "quib: warning: ...".
void print_call_warnings(const std::vector<std::string>& events);

// `json` (valid JSON text) indented by two spaces, with ANSI colours when `colour`.
std::string pretty(std::string_view json, bool colour);

// What `quib` tells a user to do when no copy runs on `data_dir` for a form that needs one.
std::string start_a_copy(std::string_view data_dir);

}  // namespace quib::cli
