// The `quib` command line: forms, usage errors, the call's JSON argument.
#include "cli.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "quib/codec/codec.hpp"
#include "quib/codec/members.hpp"
#include "quib/codec/nearest_name.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::cli {
namespace {

// The size test comes first, so that reading the character just past the scheme stays in range.
// Nothing after the colon is looked at: the scheme and a colon alone already count as a link.
bool is_link(std::string_view arg) {
  return arg.size() > kLinkScheme.size() && arg.starts_with(kLinkScheme) &&
         arg[kLinkScheme.size()] == ':';
}

std::string in_quotes(std::string_view word) { return "'" + std::string(word) + "'"; }

// Reads the value of option `name` at args[i] ("--name VALUE" or "--name=VALUE", or the short
// form "-x VALUE"), moving i past it. None when args[i] is not that option; an error when its
// value is missing or empty.
std::optional<std::expected<std::string, std::string>> option_value(const std::vector<std::string>& args,
                                                                    std::size_t& i, std::string_view name,
                                                                    std::string_view short_name = {}) {
  // A reference to the option itself: it still names that argument after i has moved on to the
  // value.
  const std::string& arg = args[i];
  const std::string joined = std::string(name) + "=";
  std::string value;
  if (arg.starts_with(joined)) {
    value = arg.substr(joined.size());
  } else if (arg == name || (!short_name.empty() && arg == short_name)) {
    // The next argument is taken as the value whatever it looks like, so in `--until --x` the
    // event is `--x`. When the option comes last there is nothing to take, and the empty value is
    // reported below.
    if (i + 1 < args.size()) value = args[++i];
  } else {
    return std::nullopt;
  }
  // One test for three cases: `--name=` with nothing after it, an empty next argument, and no next
  // argument. Callers rely on it: since no option can hold an empty value, an empty string in
  // their structs means "not given".
  if (value.empty()) return std::unexpected(std::string(name) + " needs a value");
  return value;
}

// The options and positional arguments of form `form` (args[0]), through `take_option`, which
// answers whether it took args[i] (moving i past a value) or fails. "--" ends the options; "-"
// is positional.
template <class TakeOption>
std::expected<std::vector<std::string>, std::string> split(const std::vector<std::string>& args,
                                                           TakeOption take_option) {
  std::vector<std::string> positional;
  bool options_done = false;
  // Starts at 1 because args[0] is the form's own name. The callback may advance i too, which is
  // how an option's value is kept out of the positional arguments.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The order of the tests matters: once "--" was seen, even a second "--" or `-x` is
    // positional, so `emit -- -x` names the event `-x`.
    if (options_done || arg == "-" || !arg.starts_with('-')) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Three answers come back: an error ends the parse with the option's own message, false means
    // that no option matched, and true means that i now stands on the last argument used.
    auto taken = take_option(i);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::unexpected("unknown option " + in_quotes(arg) + " for " + args[0]);
  }
  return positional;
}

// Stores an option's value in `into`; gives whether args[i] was that option.
std::expected<bool, std::string> take(const std::vector<std::string>& args, std::size_t& i,
                                      std::string_view name, std::string& into,
                                      std::string_view short_name = {}) {
  auto value = option_value(args, i, name, short_name);
  // The layers of option_value's answer are peeled in turn: no optional means another option, with
  // i and `into` untouched; an unexpected inside means a bad value. A repeated option overwrites,
  // so `--window a --window b` leaves b.
  if (!value) return false;
  if (!*value) return std::unexpected(value->error());
  into = std::move(**value);
  return true;
}

// A form's one NAME and its optional input (JSON text, - or @FILE), its positional arguments.
struct NameAndInput {
  std::string name;
  std::optional<std::string> input;
};
// Takes the result of split() by value, error included, so that a caller can pass the split
// straight in and check once. The form, article, name and input words serve the messages only:
// `emit E {} x` gives "emit takes one EVENT and one JSON payload; got also 'x'".
std::expected<NameAndInput, std::string> name_and_input(
    std::expected<std::vector<std::string>, std::string> positional, std::string_view form,
    std::string_view article, std::string_view name, std::string_view input) {
  // An error from the options goes out before the positional arguments are counted, since there
  // are none to count after a failed split.
  if (!positional) return std::unexpected(positional.error());
  if (positional->empty()) return std::unexpected(std::string(form) + " needs " + std::string(article) + " " + std::string(name));
  if (positional->size() > 2) {
    return std::unexpected(std::string(form) + " takes one " + std::string(name) + " and one " + std::string(input) +
                           "; got also " + in_quotes((*positional)[2]));
  }
  // The input stays nullopt when it was not given, which is different from an empty one:
  // read_argument() picks a default for the first and takes the second as it stands.
  NameAndInput read{(*positional)[0], std::nullopt};
  // `@-` is standard input, as curl reads it; a file named "-" is `@./-`.
  if (positional->size() == 2) read.input = (*positional)[1] == "@-" ? std::string("-") : (*positional)[1];
  return read;
}

// For forms without options. Answering false makes split() refuse an argument that starts with a
// dash, except a lone "-", "--" and what follows "--".
std::expected<bool, std::string> no_option(std::size_t&) { return false; }

// The callback fills `call` while split() walks the arguments; the name and input come after, from
// what split() left over. Without a COMMAND this fails even when --help was given, and parse()
// turns that failure into the form's help.
std::expected<Invocation, std::string> parse_call(const std::vector<std::string>& args) {
  Call call;
  auto positional = split(args, [&](std::size_t& i) -> std::expected<bool, std::string> {
    if (args[i] == "-h" || args[i] == "--help") {
      call.help = true;
      return true;
    }
    if (args[i] == "--fail" || args[i] == "-f") {
      call.fail = true;
      return true;
    }
    // Returns on an error or on a match; only "not this option" falls through to --workspace.
    // Testing `*w` alone would read a value that an error does not have.
    if (auto w = take(args, i, "--window", call.window, "-w"); !w || *w) return w;
    return take(args, i, "--workspace", call.workspace);
  });
  auto read = name_and_input(std::move(positional), "call", "a", "COMMAND", "JSON argument");
  if (!read) return std::unexpected(read.error());
  // Emptiness is enough to tell whether each was given, as take() refuses empty values.
  // call_workspace() counts on the two not being set together.
  if (!call.window.empty() && !call.workspace.empty()) {
    return std::unexpected(std::string("call takes --window or --workspace, not both"));
  }
  call.command = std::move(read->name);
  call.argument = std::move(read->input);
  return call;
}

std::expected<Invocation, std::string> parse_emit(const std::vector<std::string>& args) {
  // The payload is only carried along here; nothing at this stage checks that it is JSON.
  auto read = name_and_input(split(args, no_option), "emit", "an", "EVENT", "JSON payload");
  if (!read) return std::unexpected(read.error());
  return Emit{std::move(read->name), std::move(read->input)};
}

// Turns the text of --timeout into milliseconds, refusing trailing characters (`5s`), numbers out
// of a double's range, NaN, zero, negatives and more than 604800 seconds.
std::expected<std::chrono::milliseconds, std::string> seconds(const std::string& text) {
  char* end = nullptr;
  // strtod() reports overflow through errno but does not clear it on success, so a value left by
  // an earlier call would be taken for an error.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // A week at most: a longer wait is a typo, and it must fit the clock.
  if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) || value > 7 * 24 * 3600) {
    return std::unexpected("--timeout takes a number of seconds above 0; got " + in_quotes(text));
  }
  // Adding 0.5 before the cast, which truncates, rounds to the nearest millisecond: 1.0006 seconds
  // becomes 1001.1 and then 1001. The upper bound checked above keeps the product well within 64
  // bits.
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000 + 0.5));
}

std::expected<Invocation, std::string> parse_listen(const std::vector<std::string>& args) {
  Listen listen;
  std::string until;
  std::string timeout;
  auto positional = split(args, [&](std::size_t& i) -> std::expected<bool, std::string> {
    // Each line returns on an error or a match, so an argument is offered to the next option only
    // when the one before did not recognise it.
    if (auto w = take(args, i, "--window", listen.window, "-w"); !w || *w) return w;
    if (auto u = take(args, i, "--until", until); !u || *u) return u;
    return take(args, i, "--timeout", timeout);
  });
  if (!positional) return std::unexpected(positional.error());
  // Any number of events is accepted, none included; the list is kept in the order given and
  // duplicates stay in it.
  listen.events = std::move(*positional);
  if (!until.empty()) listen.until = until;
  if (!timeout.empty()) {
    // Converted once the split is over, so of several --timeout options only the last is checked:
    // `--timeout x --timeout 5` waits five seconds.
    auto parsed = seconds(timeout);
    if (!parsed) return std::unexpected(parsed.error());
    listen.timeout = *parsed;
  }
  return listen;
}

// Splits off the connection id and an optional source of messages. Unlike call and emit, the
// source cannot be JSON text on the command line.
std::expected<Invocation, std::string> parse_stream(const std::vector<std::string>& args) {
  auto read = name_and_input(split(args, no_option), "stream", "a", "CONNECTION_ID", "input");
  if (!read) return std::unexpected(read.error());
  // name_and_input() has already turned `@-` into `-`, so these two spellings cover standard input
  // and files. A missing input passes and stays nullopt.
  if (read->input && *read->input != "-" && !read->input->starts_with('@')) {
    return std::unexpected("stream reads its messages from - or @FILE; got " + in_quotes(*read->input));
  }
  return Stream{std::move(read->name), std::move(read->input)};
}

std::expected<Invocation, std::string> parse_grpc(const std::vector<std::string>& args) {
  Grpc grpc;
  auto positional = split(args, [&](std::size_t& i) -> std::expected<bool, std::string> {
    // A new string for each argument, so that moving it into the list leaves nothing behind for
    // the next --proto.
    std::string file;
    auto taken = take(args, i, "--proto", file);
    // The first test is "no error", the second "it was --proto". Each repeat adds a file, in the
    // order given, where other options would overwrite.
    if (taken && *taken) grpc.proto_files.push_back(std::move(file));
    return taken;
  });
  auto read = name_and_input(std::move(positional), "grpc", "a", "REQUEST_ID", "input");
  if (!read) return std::unexpected(read.error());
  if (read->input && *read->input != "-" && !read->input->starts_with('@')) {
    return std::unexpected("grpc reads its messages from - or @FILE; got " + in_quotes(*read->input));
  }
  grpc.request_id = std::move(read->name);
  grpc.input = std::move(read->input);
  return grpc;
}

std::expected<Invocation, std::string> parse_ws(const std::vector<std::string>& args) {
  auto positional = split(args, no_option);
  if (!positional) return std::unexpected(positional.error());
  // No id and several ids get the same message, so front() below has exactly one element to move
  // from.
  if (positional->size() != 1) return std::unexpected(std::string("ws takes one REQUEST_ID"));
  return Ws{std::move(positional->front())};
}

// Reads to the end of the stream, keeping whitespace and line ends as they are. `name` is only
// used in the error message.
std::expected<std::string, std::string> read_stream(std::istream& in, std::string_view name) {
  // The parentheses around the first iterator are needed: without them the line would declare a
  // function instead of a string.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eofbit and failbit as well, so only badbit tells a real read error from
  // a normal end.
  if (in.bad()) return std::unexpected("cannot read " + std::string(name));
  return text;
}

// A file that does not say its size (a pipe, /dev/fd) is read as a stream.
std::expected<std::string, std::string> read_fd(int fd, const std::string& path) {
  // Grows the string by one 64 KiB block, reads into that new tail, then cuts it back to what
  // arrived. The descriptor stays open on every way out; read_file() closes it.
  std::string text;
  constexpr std::size_t kBlock = 1 << 16;
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kBlock);
    const ssize_t n = ::read(fd, text.data() + at, kBlock);
    if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any byte came. The unused block must go before the
      // retry, or its zero bytes would stay in the text as if they had been read.
      text.resize(at);
      continue;
    }
    if (n < 0) return std::unexpected("cannot read " + path);
    text.resize(at + static_cast<std::size_t>(n));
    // Tested after the resize, so the block added for this last read is already gone when the text
    // is returned.
    if (n == 0) return text;
  }
}

// Maps a regular file when it can and otherwise reads it. Opening fails with the system's reason
// in the message, for instance when the file does not exist.
std::expected<ArgumentText, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  struct stat status {};
  std::optional<ArgumentText> mapped;
  // A size of 0 goes to read_fd() for two reasons: mmap() refuses an empty length, and files such
  // as those under /proc report 0 while having content.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    mapped = ArgumentText::map(fd, static_cast<std::size_t>(status.st_size));
  }
  std::expected<std::string, std::string> text;
  // Also the way out when the mapping failed. Whichever way was taken, the descriptor is closed
  // once, right after; a mapping stays valid without it.
  if (!mapped) text = read_fd(fd, path);
  ::close(fd);
  if (mapped) return std::move(*mapped);
  if (!text) return std::unexpected(std::move(text.error()));
  return ArgumentText(std::move(*text));
}

bool blank(std::string_view text) {
  // Empty text is blank too, as the search then finds nothing either.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether `--help` or `-h` comes among the options of a form (before a "--").
bool asks_for_help(const std::vector<std::string>& args) {
  // Stops at "--", so in `emit -- --help` the word is an event name and not a request for help.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

// What each form does, after its usage lines, for `quib FORM --help`.
constexpr NamedText kFormTexts[] = {
    {"call", R"x(
Runs one command against the running copy (in this process when none runs) and prints its JSON
reply. The JSON argument is JSON text, - (or @-) for standard input, or @FILE; with none, standard
input when it is not a terminal, else {}. --window LABEL calls as that window of the running copy
(main_0 is the first), --workspace ID as the workspace's call window; --fail exits 22 for a
response whose status is 400 or above. `quib call COMMAND --help` lists a command's request
fields; `quib help` lists the commands.
)x"},
    {"emit", R"x(
Sends the running copy one event, as a window's front end sends it; the payload is JSON (null when
none is given). It answers a prompt or a dialog, cancels a send (the call's cancel event), or
feeds a gRPC call: grpc_client_msg_CONNECTION_ID with {"Message":"{...}"}, "Commit" or "Cancel".
)x"},
    {"listen", R"x(
Prints the events a window of the running copy receives, one JSON object a line, flushed at once:
only the EVENTs named, or every one. Ends with Ctrl-C, after printing the --until event, or when
--timeout SECONDS pass (exit 1 when the --until event did not come in that time).
)x"},
    {"stream", R"x(
Sends a client-streaming or bidirectional gRPC call (its connection id, as cmd_grpc_go answers
it) each line of the input as one message, then commits the stream at the input's end; Ctrl-C
cancels the call. Exits 1 when a line is not JSON, or when a line could not go (no such call, or
the call ended first), naming how many went.
)x"},
    {"grpc", R"x(
Calls a stored gRPC request and prints each server message as one line of JSON as it arrives; the
exit status is the call's (0 for OK; 1, its status on standard error). Without --proto the
server's reflection describes the service. With an input, each of its lines is a client message
and its end commits the stream. Ctrl-C cancels the call.
)x"},
    {"ws", R"x(
Connects a stored WebSocket request and prints each message from the server as it arrives (text
as text, one a line) until the connection closes; Ctrl-C closes it.
)x"},
    {"help", R"x(
Without a name, the whole help: the forms, the commands by group, the stored records and the exit
statuses. With a command, its request fields; with a record, its members, their types and
defaults; with a form (call, emit, listen, stream, grpc, ws, help), that form's help.
)x"},
};

}  // namespace

// Picks one form's lines out of the full usage and adds its longer text. An unknown name gives an
// empty string, which parse() uses as its test for "is this a form".
std::string form_help(std::string_view form) {
  const auto text = std::ranges::find(kFormTexts, form, &NamedText::name);
  if (text == std::end(kFormTexts)) return {};
  // The form's lines of the usage, with the line under them that says what it does.
  std::string usage;
  const std::string forms = usage_forms();
  // The trailing blank makes the match one of whole words: a form's name cannot match a longer one
  // that starts the same way.
  const std::string head = "quib " + std::string(form) + " ";
  bool in_form = false;
  for (std::size_t at = 0; at < forms.size();) {
    // The usage ends with a newline, so size() - 1 is the position of that last one. Each `line`
    // keeps its newline, and the next starts right after it.
    const std::size_t end = std::min(forms.find('\n', at), forms.size() - 1);
    const std::string_view line = std::string_view(forms).substr(at, end - at + 1);
    at = end + 1;
    // Each line starts with seven columns ("usage: " or blanks); a form's, then with "quib".
    const std::string_view shown = line.substr(std::min<std::size_t>(7, line.size()));
    // A line that begins with "quib" opens a new form and switches the copying on or off. A line
    // indented deeper leaves the switch alone, so a description follows the form above it.
    if (shown.starts_with("quib")) in_form = shown.starts_with(head);
    // The first copied line gets "usage: " and later ones seven blanks, which puts back the
    // columns cut off above and keeps the lines aligned.
    if (in_form) usage += (usage.empty() ? "usage: " : "       ") + std::string(shown);
  }
  // Each text in kFormTexts starts with a newline, which makes the blank line between the usage
  // and the description.
  return usage + std::string(text->text);
}

namespace {

// "; did you mean call?" when `word`, the first argument, is a slip of a form's name ("cal").
std::string meant_form(std::string_view word) {
  // "version" has no entry in kFormTexts and is added by hand, so that a slip of it can be
  // suggested as well.
  std::vector<std::string_view> forms{"version"};
  for (const auto& form : kFormTexts) forms.push_back(form.name);
  const std::string_view nearest = codec::nearest_name(word, forms);
  return nearest.empty() ? std::string() : "; did you mean " + std::string(nearest) + "?";
}

}  // namespace

// Decides by the first argument. No arguments is a plain start, a known form goes to its own
// parser, and anything else must be a list of links. Help is looked for before the form is parsed,
// so `quib stream --help` works without a connection id.
std::expected<Invocation, std::string> parse(const std::vector<std::string>& args) {
  if (args.empty()) return Run{};
  const std::string& first = args[0];
  // `quib FORM --help`: the form's own help, whatever else it was given. A call's command has
  // help of its own.
  if (!form_help(first).empty() && asks_for_help(args)) {
    // For `call`, a parse that gives a command is returned as a Call, its help flag telling what
    // was asked. A parse that fails, as `call --help` does for lack of a COMMAND, falls back to
    // the form's help instead of showing the error.
    if (first != "call") return Help{first};
    auto call = parse_call(args);
    if (call && !std::get<Call>(*call).command.empty()) return call;
    return Help{first};
  }
  if (first == "call") return parse_call(args);
  if (first == "emit") return parse_emit(args);
  if (first == "listen") return parse_listen(args);
  if (first == "stream") return parse_stream(args);
  if (first == "grpc") return parse_grpc(args);
  if (first == "ws") return parse_ws(args);
  if (first == "help") {
    if (args.size() > 2) {
      return std::unexpected("help takes at most one COMMAND or RECORD; got also " + in_quotes(args[2]));
    }
    Help help;
    // The topic is not checked here: an unknown command or record passes as it is.
    if (args.size() == 2) help.topic = args[1];
    return help;
  }
  if (first == "-h" || first == "--help") {
    if (args.size() > 1) return std::unexpected(first + " takes nothing after it");
    return Help{};
  }
  if (first == "-V" || first == "--version" || first == "version") {
    if (args.size() > 1) return std::unexpected(first + " takes nothing after it");
    return Version{};
  }
  Run run;
  // Starts again from the first argument, since that one may be a link too. One argument that is
  // not a link refuses the whole line, so links and options cannot be mixed.
  for (const auto& arg : args) {
    if (!is_link(arg)) {
      if (arg.starts_with('-')) return std::unexpected("unknown option " + in_quotes(arg));
      // The addresses are compared, not the texts: the suggestion is for the first argument only,
      // where a form's name would stand. `quib cal` can be told about call, while a stray word
      // after a link gets the plain message.
      return std::unexpected(in_quotes(arg) + " is neither a command nor a " + std::string(kLinkScheme) +
                             ": link" + (&arg == &first ? meant_form(arg) : std::string()));
    }
    run.links.push_back(arg);
  }
  return run;
}

// form_help() cuts this text up by its layout: seven columns before each "quib", deeper
// indentation for the lines that belong to the form above, and a newline at the very end. A new or
// changed line must keep all three, or a form's help loses lines or gains another's.
std::string usage_forms() {
  return "usage: quib                       start Quib (a second start brings the running copy forward)\n"
         "       quib quib://LINK...        start with deep links, or hand them to the running copy\n"
         "       quib call [--window LABEL | --workspace ID] [--fail] COMMAND [JSON | - | @FILE]\n"
         "                                  run one command and print its JSON reply\n"
         "       quib emit EVENT [JSON | - | @FILE]\n"
         "                                  send the running copy an event, as a window's front end does\n"
         "       quib listen [--window LABEL] [--until EVENT] [--timeout SECONDS] [EVENT...]\n"
         "                                  print the events a window receives, one JSON object a line\n"
         "       quib stream CONNECTION_ID [- | @FILE]\n"
         "                                  send a gRPC call each input line as a message, then commit\n"
         "       quib grpc [--proto FILE]... REQUEST_ID [- | @FILE]\n"
         "                                  call a stored gRPC request; print each server message a line\n"
         "       quib ws REQUEST_ID         connect a stored WebSocket request; print each message it gets\n"
         "       quib help [COMMAND | RECORD]\n"
         "                                  list the commands, a command's request or a record's members\n"
         "       quib --version             print the version\n";
}

// Prints the message, a blank line and the whole usage, and returns the exit status for the caller
// to use. A string_view need not end in a zero byte, hence the explicit length.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "quib: %.*s\n\n%s", static_cast<int>(message.size()), message.data(),
               usage_forms().c_str());
  return kExitUsage;
}

// Puts "quib: " before every line, so that a message with an excerpt under it stays recognisable.
// The text is put together first and written with one call.
void print_error(std::string_view text) {
  std::string said;
  // The `<=` lets empty text still print one prefixed line. With "a\nb" the steps start at 0 and 2
  // and end at 4; a text that ends in a newline gives one more line with the prefix alone.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    said += "quib: ";
    said += text.substr(at, end - at);
    said += '\n';
    at = end + 1;
  }
  std::fputs(said.c_str(), stderr);
}

// For an argument whose content is wrong while the form is right: the same exit status as
// usage_error(), without the usage after it.
int argument_error(std::string_view message) {
  std::fprintf(stderr, "quib: %.*s\n", static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

std::optional<ArgumentText> ArgumentText::map(int fd, std::size_t size) {
  // Populated at once: the pages are the file's own in the page cache, neither copied nor zeroed.
  void* block = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  // Not reported as an error: nullopt tells read_file() to read the file the ordinary way.
  if (block == MAP_FAILED) return std::nullopt;
  ArgumentText text;
  // munmap() needs the length as well as the address, so the deleter carries it. From here the
  // mapping belongs to the returned object and ends with it.
  text.mapped_ = std::unique_ptr<char, Unmap>(static_cast<char*>(block), Unmap{size});
  return text;
}

// unique_ptr calls its deleter for a non-null pointer only, so an object with no mapping unmaps
// nothing.
void ArgumentText::Unmap::operator()(char* block) const noexcept { ::munmap(block, size); }

// Finds the text of a call's argument: nothing given, `-`, `@FILE`, or the text itself. What comes
// back is not yet known to be JSON; check_json() and read_json() judge that.
std::expected<ArgumentText, std::string> read_argument(const std::optional<std::string>& argument) {
  auto from_standard_input = []() -> std::expected<ArgumentText, std::string> {
    auto text = read_stream(std::cin, "standard input");
    if (!text) return std::unexpected(std::move(text.error()));
    // Blank standard input counts as an empty object, so a command run with its input at /dev/null
    // sends `{}`. This goes for standard input only: a blank file or a blank literal is passed on
    // as it is.
    return ArgumentText(blank(*text) ? std::string("{}") : std::move(*text));
  };
  if (!argument) {
    // Without this test, a command typed with no argument would sit waiting for the user to type
    // one. An explicit `-` does read from a terminal.
    if (::isatty(STDIN_FILENO)) return ArgumentText(std::string("{}"));
    return from_standard_input();
  }
  if (*argument == "-") return from_standard_input();
  if (argument->starts_with('@')) return read_file(argument->substr(1));
  return ArgumentText(*argument);
}

std::expected<void, std::string> check_json(std::string_view text) {
  // Scanned without building a value: a large request is only read again by the command. Text
  // that fails the scan is read as before, for the reader's own message.
  codec::TextReader scan(text);
  // The quick way out needs all three tests to pass. Failing one is not yet a refusal: read_json()
  // has the last word, and text it accepts is accepted.
  if (scan.skip_value() && scan.finish() && codec::TextReader::within_nesting_budget(text)) return {};
  auto value = read_json(text);
  if (value) return {};
  return std::unexpected(std::move(value.error()));
}

// Builds the value, or a message with the reader's words and, where the position is known, the
// offending line with a caret under it.
std::expected<codec::Json, std::string> read_json(std::string_view text) {
  auto value = codec::from_json_text<codec::Json>(text);
  if (value) return std::move(*value);
  const codec::Error& error = value.error();
  std::string message = "the JSON argument does not read: " + error.message();
  // Lines count from 1, so 0 stands for an error without a position, which has no line to show.
  if (error.line > 0) message += "\n" + excerpt(text, error.line, error.column);
  return std::unexpected(std::move(message));
}

// Cuts a window out of the given line, up to 30 bytes before the error and 20 from it on, and puts
// a caret under the error. `line` and `column` count from 1; column 0 means before the first
// character.
std::string excerpt(std::string_view text, std::uint32_t line, std::uint32_t column) {
  constexpr std::size_t kBefore = 30;
  constexpr std::size_t kAfter = 20;
  std::size_t start = 0;
  // Stops early when the text has fewer lines than asked for, leaving `start` at the last one
  // instead of running off the end.
  for (std::uint32_t l = 1; l < line; ++l) {
    auto next = text.find('\n', start);
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  auto end = text.find('\n', start);
  // An error at the very start of a line (the input ended after a newline) is shown at the end
  // of the line before it.
  if (column == 0 && start > 0) {
    end = start - 1;
    start = text.rfind('\n', end == 0 ? 0 : end - 1);
    // The test of `end == 0` covers a text whose first line is empty: the search would find the
    // newline at 0 itself, and one past it would put the start beyond the end.
    start = start == std::string_view::npos || end == 0 ? 0 : start + 1;
    column = static_cast<std::uint32_t>(end - start + 1);
  }
  std::string_view row = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  // From here on the position counts from 0, and is held to the row's length so that an error past
  // the end points just after the last character.
  std::size_t at = std::min<std::size_t>(column > 0 ? column - 1 : 0, row.size());
  std::size_t from = at > kBefore ? at - kBefore : 0;
  // With column 50 in a row of 100 bytes, `at` is 49 and the window runs from 19 to 69.
  std::size_t to = std::min(row.size(), at + kAfter);
  // Cut at whole UTF-8 characters.
  auto continuation = [&](std::size_t i) {
    // Every UTF-8 byte after a character's first has the bits 10xxxxxx, which the mask picks out.
    // The range test also ends the search for a cut at the end of the row.
    return i < row.size() && (static_cast<unsigned char>(row[i]) & 0xC0) == 0x80;
  };
  while (from > 0 && continuation(from)) --from;
  while (continuation(to)) ++to;

  std::string shown = from > 0 ? "..." : "";
  // Starts after the dots, if any, since they shift the whole row to the right.
  std::size_t caret = shown.size();
  for (std::size_t i = from; i < to; ++i) {
    unsigned char c = static_cast<unsigned char>(row[i]);
    // Counts characters, not bytes: "é" takes two bytes but moves the caret one column.
    if (i < at && !continuation(i)) ++caret;
    // A tab or another control character becomes one blank, which keeps the row on one line and as
    // wide as the caret's count assumes.
    shown += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  if (to < row.size()) shown += "...";
  return "  " + shown + "\n  " + std::string(caret, ' ') + "^";
}

bool answers_text(std::string_view command) {
  // An exact match on the name; another command whose reply is formatted text has to be added
  // here.
  return command == "cmd_format_json" || command == "cmd_format_graphql";
}

// The words say what is being done, ready to go into a message. A command that is not listed gives
// nullopt, so a new one that can be stopped needs its line here.
std::optional<std::string> stopped_on_interrupt(std::string_view command) {
  if (command == "cmd_send_http_request" || command == "cmd_send_ephemeral_request") return "cancelling the send";
  if (command == "cmd_grpc_go") return "cancelling the gRPC call";
  if (command == "cmd_grpc_reflect") return "cancelling the reflection";
  if (command == "cmd_git_clone") return "cancelling the clone";
  if (command == "cmd_git_fetch_all") return "cancelling the fetch";
  if (command == "cmd_git_push") return "cancelling the push";
  if (command == "cmd_git_pull" || command == "cmd_git_pull_force_reset" || command == "cmd_git_pull_merge") {
    return "cancelling the pull";
  }
  if (command == "cmd_git_delete_remote_branch") return "cancelling the remote branch's delete";
  if (command == "cmd_ws_connect") return "closing the WebSocket connection";
  return std::nullopt;
}

// A new random part on each use keeps the events of two calls apart.
std::string new_cancel_event() { return "quib://cancel-call/" + shell::random_token().substr(0, 32); }

shell::CallWorkspace call_workspace(const Call& call) {
  // With only a window named, this returns the empty workspace on purpose instead of the default
  // below. The default is for a call that names neither.
  if (!call.workspace.empty() || !call.window.empty()) return call.workspace;
  return shell::kWorkspaceOfRecord;
}

std::string working_directory() {
  std::error_code ec;
  // The overload with an error code does not throw, for instance when the directory has been
  // removed; the caller gets an empty string then.
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

namespace {

// What the command line can add to a command's error: the way to give the call what it lacked.
struct ErrorHint {
  // Looked for anywhere in the error's text, letter for letter, so it has to follow the exact
  // wording of whoever writes the error.
  std::string_view error_part;
  // A complete line with its own "quib: " in front; print_error_hints() adds only the newline.
  std::string_view hint;
};
// The shared hints are constants so that several error parts can lead to the same text, which is
// then printed once.
constexpr std::string_view kNeedsWorkspace =
    "quib: the command needs a workspace: name it with `quib call --workspace wk_... COMMAND`, or call as a "
    "window open on it with `--window LABEL`";
constexpr std::string_view kNoReflection =
    "quib: the server may not offer reflection: give the service's files instead, as "
    "`\"protoFiles\":[\"path/to/service.proto\"]` (`quib grpc --proto FILE`)";
constexpr std::string_view kUntrustedCertificate =
    "quib: to trust a private CA, start the running copy with SSL_CERT_FILE=/path/to/ca.pem in its "
    "environment (no setting holds a CA); or send without validating, with "
    "`\"settingValidateCertificates\":{\"enabled\":true,\"value\":false}` on the request (or its folder), or "
    "`\"settingValidateCertificates\":false` on its workspace";
constexpr std::string_view kMaySpeakTls =
    "quib: the server may speak TLS: if so, write the request's `url` with https:// (http://, or no "
    "scheme, calls it in plaintext)";
// Searched from top to bottom without stopping at the first match, so an error that holds several
// parts gets several hints, in this order.
constexpr ErrorHint kErrorHints[] = {
    {"workspace_id missing from plugin context", kNeedsWorkspace},
    {"Failed to get workspace_id from window URL", kNeedsWorkspace},
    // What a reflection request gets from a server that offers none.
    {"Method not found!", kNoReflection},
    {"GRPC error: Unimplemented (12)", kNoReflection},
    // libcurl's words, then OpenSSL's (WebSocket, gRPC).
    {"SSL certificate problem", kUntrustedCertificate},
    {"certificate verify failed", kUntrustedCertificate},
    // gRPC's words for a server that ended a plaintext connection at once, as a TLS one does
    // (which of the two depends on whether gRPC had started writing when the end came).
    {"Socket closed", kMaySpeakTls},
    {"Unavailable (14): Transport closed", kMaySpeakTls},
    {"missing field `protoFiles`",
     "quib: `\"protoFiles\":[]` asks the server's reflection for the service; else list its files, "
     "`\"protoFiles\":[\"path/to/service.proto\"]`"},
};

// A URL written with the braces other clients template with, which are text here: the tag to
// write instead, for the name between the first pair.
std::string braces_hint(std::string_view error) {
  const auto open = error.find("{{");
  // Both signs are required: braces alone may be part of some other error, and an invalid URL may
  // have nothing to do with templates.
  if (error.find("invalid URL") == std::string_view::npos || open == std::string_view::npos) return {};
  std::string_view name = error.substr(open + 2);
  // Without a closing pair, find() gives npos and the rest of the text is kept; the check for odd
  // characters below then decides.
  name = name.substr(0, name.find("}}"));
  // A name of blanks only makes the search give npos, which min() turns into the full length,
  // leaving an empty name. The next line relies on npos + 1 wrapping round to 0 in the same case.
  name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
  name = name.substr(0, name.find_last_not_of(' ') + 1);
  // Anything but a single plain word is replaced by a placeholder: `{{ host }}` suggests `${[ host
  // ]}`, while `{{a/b}}` suggests `${[ name ]}`.
  if (name.empty() || name.find_first_of("{}/ \"") != std::string_view::npos) name = "name";
  return "quib: `{{ }}` is not a template here: write `${[ " + std::string(name) + " ]}` for the variable";
}

// Colours as jq 1.7.1 gives them by default: null in grey, which a dark terminal still shows
// (bold black, jq 1.7's, is unreadable there).
constexpr std::string_view kNullColour = "0;90";
constexpr std::string_view kPlainColour = "0;39";  // false, true, numbers
constexpr std::string_view kStringColour = "0;32";
constexpr std::string_view kContainerColour = "1;39";
constexpr std::string_view kKeyColour = "34;1";

// Says only whether the environment allows colours; print_reply() asks whether the output is a
// terminal. An empty NO_COLOR counts as unset, and an unset, empty or "dumb" TERM means no
// colours.
bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

// Lays JSON out again token by token without building a value, so numbers, escapes, repeated keys
// and member order stay exactly as written. It does not validate: text that is not JSON comes out
// in some form instead of failing. It holds a view, so the text must outlive it, and it serves for
// one run.
class Pretty {
 public:
  Pretty(std::string_view json, bool colour) : in_(json), colour_(colour) { out_.reserve(json.size() * 2); }

  std::string run() {
    while (at_ < in_.size()) {
      const char c = in_[at_];
      // Whitespace between tokens is dropped, as the layout is made anew; blanks inside strings
      // are kept by string_token().
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++at_;
      } else if (c == '{' || c == '[') {
        open(c);
      } else if (c == '}' || c == ']') {
        close(c);
      } else if (c == ',') {
        ++at_;
        paint(kContainerColour, ",");
        new_line();
        // After a comma, the next string is a key only when the innermost open container is an
        // object; in an array it is a value.
        expect_key_ = !stack_.empty() && stack_.back() == '{';
      } else if (c == ':') {
        ++at_;
        paint(kContainerColour, ":");
        out_ += ' ';
      } else if (c == '"') {
        // The flag is read and cleared together, so in `{"a":"b"}` the first string is painted as
        // a key and the second as a value.
        const bool key = expect_key_;
        expect_key_ = false;
        paint(key ? kKeyColour : kStringColour, string_token());
      } else {
        scalar();
      }
    }
    return std::move(out_);
  }

 private:
  void open(char c) {
    ++at_;
    expect_key_ = false;
    const char closing = c == '{' ? '}' : ']';
    // Looks past whitespace for the closing bracket, so `{ }` is printed as `{}` on one line and
    // never reaches the stack.
    std::size_t next = in_.find_first_not_of(" \t\r\n", at_);
    if (next != std::string_view::npos && in_[next] == closing) {
      at_ = next + 1;
      paint(kContainerColour, c == '{' ? "{}" : "[]");
      return;
    }
    paint(kContainerColour, std::string_view(&c, 1));
    // Pushed before new_line(), which takes the indentation from the stack's depth: the first
    // member has to sit one level deeper.
    stack_.push_back(c);
    new_line();
    expect_key_ = c == '{';
  }
  void close(char c) {
    ++at_;
    // Popped before new_line(), so that the bracket lines up with the line that opened the
    // container. The test keeps a stray closing bracket from popping an empty stack.
    if (!stack_.empty()) stack_.pop_back();
    new_line();
    paint(kContainerColour, std::string_view(&c, 1));
  }
  // Returns the string with its quotes and escapes untouched. A backslash skips two characters, so
  // an escaped quote does not end the string.
  std::string_view string_token() {
    const std::size_t start = at_++;
    while (at_ < in_.size() && in_[at_] != '"') at_ += in_[at_] == '\\' ? 2 : 1;
    // Steps over the closing quote. In a string that is never closed, the position may already be
    // past the end, and min() brings it back.
    at_ = std::min(at_ + 1, in_.size());
    return in_.substr(start, at_ - start);
  }
  void scalar() {
    const std::size_t start = at_;
    while (at_ < in_.size() && std::string_view(" \t\r\n,:]}").find(in_[at_]) == std::string_view::npos) ++at_;
    if (at_ == start) ++at_;  // not JSON; kept as it is
    std::string_view token = in_.substr(start, at_ - start);
    paint(token == "null" ? kNullColour : kPlainColour, token);
  }
  void new_line() {
    out_ += '\n';
    // Two blanks for each open container.
    out_.append(stack_.size() * 2, ' ');
  }
  void paint(std::string_view colour, std::string_view text) {
    // Without colours the token goes out bare, so the layout is the same either way. With them,
    // each token has its own start and reset, and no colour runs into the next.
    if (!colour_) {
      out_ += text;
      return;
    }
    out_ += "\x1b[";
    out_ += colour;
    out_ += 'm';
    out_ += text;
    out_ += "\x1b[0m";
  }

  std::string_view in_;
  bool colour_;
  std::size_t at_ = 0;
  std::string out_;
  std::string stack_;  // the open containers' brackets
  // True from an object's opening bracket or comma until the next string.
  bool expect_key_ = false;
};

}  // namespace

std::string pretty(std::string_view json, bool colour) { return Pretty(json, colour).run(); }

std::string start_a_copy(std::string_view data_dir) {
  return "no copy of Quib runs on " + std::string(data_dir) +
         ": start one with `quib` (or ./scripts/run) in another terminal, then run this again";
}

void print_call_warnings(const std::vector<std::string>& events) {
  for (const auto& event : events) {
    // The last argument turns exceptions off: an event that is not JSON gives a discarded value,
    // which fails the object test below and is skipped.
    const codec::Json message = codec::Json::parse(event, nullptr, false);
    if (!message.is_object() || message.value("event", "") != shell::kCallWarningEvent) continue;
    const auto payload = message.find("payload");
    // The type must be known before get_ref() is used, as it throws when the value is not a
    // string.
    if (payload == message.end() || !payload->is_string()) continue;
    std::fprintf(stderr, "quib: warning: %s\n", payload->get_ref<const std::string&>().c_str());
  }
}

// Picks three facts out of a reply's top-level members and skips the rest, without building the
// reply as a value. If reading stops at a fault, what was found before it is kept.
ReplyOutcome reply_outcome(std::string_view json) {
  ReplyOutcome outcome;
  codec::TextReader reader(json);
  codec::read_members(reader, [&](const std::string& key) {
    const int next = reader.peek_ws();
    // The kind of the value is looked at first, so an `error` that is null or an object is skipped
    // like any other member.
    if (key == "error" && next == '"') return bool(reader.parse_string(outcome.error));
    if (key == "model" && next == '"') {
      outcome.record = true;
      return bool(reader.skip_value());
    }
    // A minus or a digit starts a JSON number; a `status` given as text falls through to the skip.
    if (key == "status" && (next == '-' || (next >= '0' && next <= '9'))) {
      codec::Number number;
      if (!reader.parse_number(number)) return false;
      outcome.status = number.kind == codec::Number::Kind::U64 ? static_cast<std::int64_t>(number.u) : number.i;
      return true;
    }
    return bool(reader.skip_value());
  });
  return outcome;
}

namespace {

// The value an "invalid type" error names, as JSON text: `5` for "integer `5`", "\"x\"" for
// "string \"x\"", `null` for "null"; empty for a container or another error.
std::string named_value(std::string_view error) {
  // The example "invalid type: integer `5`, expected a string" loses this beginning and then
  // everything from ", expected ", which leaves "integer `5`".
  constexpr std::string_view kInvalid = "invalid type: ";
  if (!error.starts_with(kInvalid)) return {};
  std::string_view found = error.substr(kInvalid.size());
  // Searched from the end, so that a string value that itself contains ", expected " is not cut in
  // the middle.
  found = found.substr(0, found.rfind(", expected "));
  if (found == "null" || found == "unit value") return "null";
  const auto tick = found.find('`');
  // For "integer `5`" the first tick is at 8 of 11 characters, so one character is taken from 9
  // on: the 5.
  if (tick != std::string_view::npos && found.ends_with('`')) return std::string(found.substr(tick + 1, found.size() - tick - 2));
  // Skips "string " but keeps the opening quote, because the result is compared with JSON text,
  // quotes included.
  if (found.starts_with("string \"")) return std::string(found.substr(7));
  return {};
}

// Walks every value of a JSON text with the path that leads to it.
class MemberPaths {
 public:
  MemberPaths(std::string_view text, std::string wanted) : reader_(text), wanted_(std::move(wanted)) {}
  std::vector<std::string> run() {
    (void)value("");
    return std::move(found_);
  }

 private:
  // Calls itself for each member and element with a longer path, and compares at the scalars.
  // Looking for `5` in `{"a":[1,{"b":5}]}` goes through a, a[0], a[1] and finds `a[1].b`. False
  // ends the walk, and run() still returns the paths found so far.
  bool value(const std::string& path) {
    const int next = reader_.peek_ws();
    if (next == '{') {
      return codec::read_members(reader_, [&](const std::string& key) { return value(path.empty() ? key : path + "." + key); });
    }
    if (next == '[') {
      if (!reader_.enter()) return false;
      reader_.advance();
      bool first = true;
      std::size_t index = 0;
      for (auto more = reader_.next_element(first); more && *more; more = reader_.next_element(first)) {
        if (!value(path + "[" + std::to_string(index++) + "]")) return false;
      }
      reader_.leave();
      return bool(reader_.end_seq());
    }
    const std::size_t start = reader_.pos();
    if (!reader_.skip_value()) return false;
    // Compares spelling, not meaning: `5.0` is not a match for `5`. A payload that is itself the
    // scalar has no path to name and is left out.
    if (reader_.text().substr(start, reader_.pos() - start) == wanted_ && !path.empty()) found_.push_back(path);
    return true;
  }

  codec::TextReader reader_;
  std::string wanted_;
  std::vector<std::string> found_;
};

}  // namespace

std::string member_of_error(std::string_view payload, std::string_view error) {
  std::string wanted = named_value(error);
  if (wanted.empty() || payload.empty()) return {};
  auto paths = MemberPaths(payload, std::move(wanted)).run();
  // A path is given only when exactly one value matches. With the same value in two members there
  // is no telling which one the error means, so nothing is said.
  return paths.size() == 1 ? paths.front() : std::string();
}

void print_error_hints(std::string_view error) {
  std::vector<std::string_view> printed;
  for (const auto& [part, hint] : kErrorHints) {
    // A hint is compared by its text with those already printed, so two parts that share one hint
    // print it once.
    if (error.find(part) == std::string_view::npos || std::ranges::find(printed, hint) != printed.end()) continue;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(hint.size()), hint.data());
    printed.push_back(hint);
  }
  if (const std::string braces = braces_hint(error); !braces.empty()) std::fprintf(stderr, "%s\n", braces.c_str());
}

// Prints a reply or an error and returns the exit status. A reply is written in full before it is
// judged, so its text is there even when the status says failure. `payload` is the request's text,
// used only to name the member an error speaks of.
int print_reply(const std::expected<std::string_view, std::string>& reply, bool fail, bool as_text,
                std::string_view payload) {
  if (!reply) {
    print_error(reply.error());
    if (const std::string member = member_of_error(payload, reply.error()); !member.empty()) {
      std::fprintf(stderr, "quib: the value is the request's `%s`\n", member.c_str());
    }
    // The request lacks what its reader needs: the command line was wrong, as with JSON that
    // does not read.
    if (reply.error().starts_with("missing field `")) {
      print_error_hints(reply.error());
      std::fprintf(stderr, "quib: `quib help COMMAND` lists the command's request fields\n");
      return kExitUsage;
    }
    print_error_hints(reply.error());
    return kExitFailed;
  }
  // Only a terminal gets the text unwrapped; into a pipe or a file the reply stays JSON. A reply
  // that does not parse gives a value that is not a string and goes to the branches below.
  const codec::Json text = as_text && ::isatty(STDOUT_FILENO) ? codec::Json::parse(*reply, nullptr, false)
                                                                : codec::Json();
  if (text.is_string()) {
    // Formatted text, to be read: as it is, not as a JSON string.
    const auto& shown = text.get_ref<const std::string&>();
    std::fwrite(shown.data(), 1, shown.size(), stdout);
  } else if (::isatty(STDOUT_FILENO)) {
    const std::string shown = pretty(*reply, colour_wanted());
    std::fwrite(shown.data(), 1, shown.size(), stdout);
  } else {
    // Not a terminal: the reply's bytes go out unchanged, without layout or colours, for another
    // program to read.
    std::fwrite(reply->data(), 1, reply->size(), stdout);
  }
  std::fputc('\n', stdout);
  // A reply cut short by a full disk or a closed pipe is a failure, whatever was written of it.
  errno = 0;
  // Output is buffered, so a failed write may show only at the flush; ferror() also catches one
  // that failed earlier. In that case errno may still be 0, hence the general words below.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "quib: cannot write the reply: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return kExitFailed;
  }
  const ReplyOutcome outcome = reply_outcome(*reply);
  // An `error` member counts as a failure only beside a `model` string; a reply without that may
  // carry an `error` as ordinary data.
  if (outcome.record && !outcome.error.empty()) {
    print_error(outcome.error);
    print_error_hints(outcome.error);
    return kExitFailed;
  }
  // Applies only with --fail: a status of 404 gives the HTTP exit status then, and success
  // otherwise. The check above comes first, so a record with an error exits as failed whatever its
  // status.
  if (fail && outcome.status >= 400) {
    std::fprintf(stderr, "quib: the server answered %lld\n", static_cast<long long>(outcome.status));
    return kExitHttpError;
  }
  return kExitOk;
}

}  // namespace quib::cli
