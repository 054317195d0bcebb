// The help texts. A command's fields come from its request record's field table (key, JSON type,
// required or not), the one the command's decoder reads the payload with, and a stored record's
// members (with their defaults) from the record's own table, so that neither can disagree with
// what the codec reads.
#include "help.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "cli.hpp"
#include "quib/app_client/app.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/codec/nearest_name.hpp"
#include "quib/codec/schema.hpp"
#include "quib/models/any_model.hpp"

namespace quib::help {
namespace {

using app_client::app_commands::Router;

// The width is counted in bytes by `size()`, so a character that takes several bytes in UTF-8
// counts as several. It applies only to text that goes through `wrapped` or `hanging`; the long
// literals further down carry their own line breaks and have to be kept narrow by hand.
constexpr std::size_t kWidth = 100;

// Words after `indent`, wrapped at kWidth.
std::string wrapped(const std::vector<std::string>& words, std::size_t indent) {
  // The indent is already in `out` before the first word, and `column` starts there too, so an
  // empty word list gives a line of blanks alone. `hanging` relies on the result starting with
  // exactly `indent` spaces.
  std::string out(indent, ' ');
  std::size_t column = indent;
  bool first = true;
  for (const auto& word : words) {
    // The 1 is the space that would go before the word, and a line may reach kWidth exactly: after
    // an indent of 4 and a word of 50, column is 54, so a word of 45 still fits (54 + 1 + 45 =
    // 100) and one of 46 starts a new line. The first word on a line skips the test, so a word
    // longer than the width stands whole on a line of its own.
    if (!first && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      // Marks the word about to be written as the first of its line, which keeps a separating
      // space from being added after the indent.
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out + "\n";
}

// `prefix` then the words of `text`, wrapped at kWidth under the first word.
std::string hanging(const std::string& prefix, std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    auto space = text.find(' ', at);
    // With no space left, the word runs to the end of the text. Using the size instead of npos
    // matters for the step below: npos + 1 wraps round to 0 and would start the scan again, while
    // size + 1 ends the loop.
    if (space == std::string_view::npos) space = text.size();
    // Two spaces in a row give an empty stretch, which is skipped, so runs of spaces in `text`
    // come out as one. Only spaces separate words; a line break inside `text` would stay within
    // its word and not be counted by the wrapping.
    if (space > at) words.emplace_back(text.substr(at, space - at));
    at = space + 1;
  }
  // The text is wrapped as if the prefix were blanks of the same length, and those blanks are then
  // cut off and replaced by the prefix itself. The first line thus leaves room for the prefix and
  // later lines start under the first word. Empty text gives the prefix and a line break.
  std::string body = wrapped(words, prefix.size());
  return prefix + body.substr(prefix.size());
}

// The stored kinds' tags, in the any-model union's order.
std::vector<std::string> record_names() {
  std::vector<std::string> names;
  for (const models::RecordKind* kind : models::record_kinds()) names.emplace_back(kind->model);
  return names;
}

// Gives the message without the "quib: " in front or a line break at the end; both callers add
// them. `records` widens the wording and the candidates together, so a caller that accepts only
// commands never suggests a record.
std::string unknown_name(std::string_view name, const Router& router, bool records) {
  std::string message = std::string(records ? "no command or record" : "no command") + " named '" +
                        std::string(name) + "'";
  std::vector<std::string> close;
  std::vector<std::string> known = router.names();
  if (records) {
    for (auto& record : record_names()) known.push_back(std::move(record));
  }
  // A slip of the fingers, or a name without its group's prefix (`send_http_request`).
  for (const auto& candidate : known) {
    // Drops everything up to the first underscore: `cmd_send_http_request` becomes
    // `send_http_request`. For a candidate with no underscore, find gives npos, and npos + 1 wraps
    // to 0, so the whole name is kept.
    const std::string_view unprefixed = std::string_view(candidate).substr(candidate.find('_') + 1);
    // Up to three edits count as a slip, but a name without its prefix has to match exactly, since
    // the missing prefix alone is usually more than three edits. `cmd_git_pul` is one edit from
    // `cmd_git_pull` and two from `cmd_git_push`, so both are suggested, in the order of `known`
    // and not by closeness.
    if (codec::edit_distance(name, candidate) <= 3 || unprefixed == name) {
      close.push_back(candidate);
    }
  }
  if (!close.empty()) {
    message += "; did you mean";
    for (std::size_t i = 0; i < close.size(); ++i) message += (i ? ", " : " ") + close[i];
    message += "?";
  } else {
    message += " (`quib help` lists them)";
  }
  return message;
}

// The type text of the union of stored kinds, as the codec writes it. `command_help` looks for
// this text in the type of each request field to tell which commands take a whole record, so it
// has to come from the same naming code as the fields' types.
std::string any_model_type() {
  std::string type;
  codec::append_type_name_of<codec::Codec<models::AnyModel>>(type);
  return type;
}

// A default as help shows it: its JSON text, cut short when long.
std::string default_text(const codec::FieldDesc& field, const codec::Schema& schema) {
  constexpr std::size_t kLongest = 60;
  // Reads through `schema.defaults`, so the caller must have checked that it is not null, as
  // `members` does. The indent of -1 keeps the JSON on one line, and the replace handler puts a
  // replacement character where a string is not valid UTF-8, where the default handler would
  // throw.
  std::string text = field.write_value(schema.defaults).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  // The dots count towards the limit: a text of 60 bytes is shown whole, and one of 61 is cut to
  // 57 and three dots, 60 again.
  if (text.size() > kLongest) text = text.substr(0, kLongest - 3) + "...";
  return text;
}

// One line (wrapped) per member: key, JSON type, and whether it is required or its default.
std::string members(const codec::Schema& schema, bool with_defaults) {
  std::size_t key_width = 0;
  // The longest key sets the column for the whole table, so the subtraction in the padding below
  // can't go under zero. With keys `url` and `method` the width is 6: `url` gets 5 spaces after it
  // and `method` gets 2, and what follows starts 10 characters in on both lines.
  for (const auto& field : schema.fields) key_width = std::max(key_width, field.key.size());
  std::string text;
  for (const auto& field : schema.fields) {
    std::string type;
    field.write_type(type);
    // Added before the suffixes below, so that the line reads type, path rule, then required,
    // optional or default.
    if (field.caller_path) type += "; a relative path is taken from your working directory";
    std::string prefix = "  " + std::string(field.key) + std::string(key_width - field.key.size() + 2, ' ');
    if (!with_defaults) {
      // Both words are padded to 10 characters, so the types after them line up. This form is for
      // a command's own request, where a field that falls back to a default is shown simply as
      // optional; the default itself appears only when `with_defaults` is set.
      prefix += field.absent == codec::Absent::Required ? "required  " : "optional  ";
    } else if (field.absent == codec::Absent::Required) {
      type += "; required";
    } else if (field.absent == codec::Absent::Optional || schema.defaults == nullptr) {
      // A table may come without a default record to read from. Testing for null here keeps
      // `default_text` from reading through a null pointer, and its fields that are not required
      // are then called optional.
      type += "; optional";
    } else {
      type += "; default " + default_text(field, schema);
    }
    text += hanging(prefix, type);
  }
  return text;
}

// The members of the records nested in `schema` (a header of a request, say), each table once,
// after the record's own; the stored kinds are named, not repeated.
std::string nested_members(const codec::Schema& schema) {
  std::string text;
  // Tables are told apart by address. Starting with the record's own table means that a record
  // which holds itself, directly or through another table, is not listed a second time.
  std::vector<const codec::Schema*> shown{&schema};
  std::vector<std::pair<const codec::Schema*, std::string>> queue;
  // Each table with the keys that hold it, in the order they were met.
  auto enqueue = [&](const codec::Schema& from) {
    for (const auto& field : from.fields) {
      const codec::Schema* nested = field.nested_schema();
      if (nested == nullptr) continue;
      const std::string key = "`" + std::string(field.key) + "`";
      // The queue is searched before `shown` because a queued table is in both: finding it there
      // adds the new key to its heading. If `headers` and `metadata` hold the same table, it is
      // queued once and headed "(in `headers`, `metadata`):".
      auto queued = std::ranges::find(queue, nested, &std::pair<const codec::Schema*, std::string>::first);
      if (queued != queue.end()) {
        queued->second += ", " + key;
      } else if (std::ranges::find(shown, nested) == shown.end()) {
        shown.push_back(nested);
        queue.emplace_back(nested, key);
      }
    }
  };
  enqueue(schema);
  // The queue grows while it is walked, since `enqueue` appends the tables found inside each
  // nested one, so deeper levels follow the shallower ones. An index stays valid when the vector
  // reallocates, where an iterator or a range-for would not. Each table enters the queue at most
  // once, so the walk ends even when tables refer to each other.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const codec::Schema* nested = queue[i].first;
    text += "\n" + hanging(std::string(nested->printed_name()) + " ", "(in " + queue[i].second + "):");
    // Nested tables are shown with their defaults even under a command's request, whose own
    // members are shown without them.
    text += members(*nested, true);
    enqueue(*nested);
  }
  return text;
}

// What a record's field table cannot say: how its members work together. Shown after the
// record's members.
constexpr cli::NamedText kRecordNotes[] = {
    {"http_request", R"x(
Bodies: `bodyType` says how the send reads `body`. The send adds no Content-Type header but
multipart's, so a request gives its own. A file path is absolute: the running copy reads a
relative one from the directory it started in (it is warned of when stored and sent). Without
`bodyType` (null) no body goes. "binary", "graphql" and the two form types are read as below; any other `bodyType`
(a content type) sends `body.text` (for application/json without its comments, unless
`sendJsonComments` is true). Form rows take `enabled` (default true) and, in multipart, `file`,
`filename` and `contentType`; a GraphQL GET puts the query in the URL. One example of each, the
members to give the record:
  text: {"bodyType":"text/plain","body":{"text":"Hello"},"headers":[{"name":"Content-Type","value":"text/plain"}]}
  JSON: {"bodyType":"application/json","body":{"text":"{\"name\":\"Ann\"}"},"headers":[{"name":"Content-Type","value":"application/json"}]}
  form: {"bodyType":"application/x-www-form-urlencoded","body":{"form":[{"name":"name","value":"Ann"},{"name":"city","value":"Paris"}]},"headers":[{"name":"Content-Type","value":"application/x-www-form-urlencoded"}]}
  multipart: {"bodyType":"multipart/form-data","body":{"form":[{"name":"name","value":"Ann"},{"name":"photo","file":"/path/to/photo.png"}]}}
  file: {"bodyType":"binary","body":{"filePath":"/path/to/data.bin"},"headers":[{"name":"Content-Type","value":"application/octet-stream"}]}
  GraphQL: {"bodyType":"graphql","body":{"query":"query { user(id: 1) { name } }","variables":"{\"id\":1}"},"headers":[{"name":"Content-Type","value":"application/json"}]}
)x"},
    {"grpc_request", R"x(
Calls: `url` is the server's address, host:port, after http:// (plain) or https:// (TLS); without
a scheme http:// is taken. `service` is the service's full name, its package first (pkg.Service),
and `method` the name of one of its methods. `message` is the request message as JSON text (a
string holding JSON, template tags allowed), sent by a unary or server-streaming call; a client
stream's messages come from `quib grpc REQUEST_ID -` or `quib stream`, one line of JSON each. An
example, the members to give the record:
  {"url":"localhost:50051","service":"helloworld.Greeter","method":"SayHello","message":"{\"name\":\"Ann\"}"}
)x"},
    {"environment", R"x(
Kinds: `parentModel` and `parentId` say whose variables these are; `base` is true exactly for a
workspace's base environment, derived from `parentModel` when the record is read (a `base` given
is not stored). One example of each, the members to give the record:
  "workspace", no `parentId`: the workspace's base environment, one a workspace (one is made
  when none is found: give its `id` to change it):
    {"workspaceId":"wk_1","parentModel":"workspace","name":"Global Variables","variables":[{"name":"host","value":"localhost"}]}
  "environment", `parentId` the base environment's id: a sub-environment, which a call may choose:
    {"workspaceId":"wk_1","parentModel":"environment","parentId":"ev_1","name":"Production","variables":[{"name":"host","value":"api.example.com"}]}
  "folder", `parentId` a folder's id: that folder's environment, one a folder, named after it:
    {"workspaceId":"wk_1","parentModel":"folder","parentId":"fl_1","variables":[{"name":"token","value":"abc"}]}
Sharing: a `public` environment is shared with the workspace. A private one (`public` false) stays on
this machine: it is left out of the workspace's sync directory (cmd_sync_* removes one synced when it
was public), and out of cmd_export_data unless `includePrivateEnvironments` is true.
)x"},
};

// What a command's request table cannot say: what it answers. Shown after its members.
constexpr cli::NamedText kCommandNotes[] = {
    {"models_workspace_models", R"x(
The reply is one JSON string whose text is the list of records, not the list itself: the settings,
the workspaces, the key values and the plugins, then with `workspaceId` that workspace's cookie
jars, environments, folders, requests, responses, connections and its meta record (its base
environment, a cookie jar and its meta record are made when missing). Read the list with jq -r .
(quib call models_workspace_models '{"workspaceId":"wk_1"}' | jq -r . | jq '.[].model'), or
in one go with jq 'fromjson | .[]'.
)x"},
    {"cmd_send_ephemeral_request", R"x(
The reply is not the response record a stored send (cmd_send_http_request) answers, but
{"response": RESPONSE, "body": [BYTES]}: `response` is the http_response record of the send (its
`status`, `headers`, `elapsed`, `error`...: read `.response.status`, not `.status`), and `body` the
response's body, one number (0 to 255) a byte. Neither is stored: the request and its response stay
out of the request's history, and cmd_http_response_body and the other response commands do not find
the response's id. With jq, the body as it came: jq '.body[]' | perl -ne 'print chr'; a text body
in ASCII also as jq -r '.body | implode'. The reply is one message of at most 256 MiB, and each
byte takes up to four in it: a larger one is refused, and a body past 128 MiB fails the send as it
arrives. A stored send keeps its body in a file, and cmd_save_response copies it anywhere: they
carry any size.
)x"},
};

// The settings' `proxy` is a union its field table names only by its type: the members of the
// alternative that has some, from that alternative's own table.
std::string proxy_note() {
  const codec::Schema& enabled = codec::schema_of<models::ProxySettingEnabled>();
  std::string text =
      "\nProxy: `proxy` null sends through the proxies the environment names (http_proxy, https_proxy,\n"
      "no_proxy), {\"type\":\"disabled\"} through none, and {\"type\":\"enabled\", ...} through those its\n"
      "members give:\n";
  // The member lines follow the table by themselves, but the prose and the example after them are
  // fixed text that names `http`, `https`, `auth`, `bypass` and `disabled`. A change to those
  // members has to be made there by hand as well.
  text += members(enabled, true);
  text += nested_members(enabled);
  text +=
      "`http` is the proxy of http:// URLs and `https` that of https:// URLs (empty: none for them),\n"
      "`auth` the proxy's user and password (null: none), `bypass` the hosts and domains reached\n"
      "directly, separated by commas (\"*\" for all), and `disabled` true falls back to the\n"
      "environment's proxies, keeping these. An example, the member to give the record:\n"
      "  {\"proxy\":{\"type\":\"enabled\",\"http\":\"http://proxy.example:3128\","
      "\"https\":\"http://proxy.example:3128\","
      "\"auth\":{\"user\":\"ann\",\"password\":\"secret\"},\"bypass\":\"localhost,.internal.example\"}}\n";
  return text;
}

// The unnamed pointer is never read; it exists so that the compiler can deduce `Kinds` from the
// variant's type, and callers pass null. Each kind is tried in turn by the fold over `||`, which
// stops at the first that matches. When none does, the text stays empty, and that is how callers
// learn that the name is not a record.
template <class... Kinds>
std::string record_help_of(std::string_view name, const std::variant<Kinds...>*) {
  std::string text;
  // Called with a typed null pointer for each kind, only to carry the type into the lambda. The
  // result says whether this kind was the one asked for, and true ends the fold.
  auto describe = [&]<class Kind>(const Kind*) {
    if (Kind::kind.model != name) return false;
    const codec::Schema& schema = codec::schema_of<Kind>();
    text = std::string(name) + ": a stored record (" + std::string(schema.printed_name()) + ").\n" +
           "models_upsert takes it as {\"model\": {\"model\": \"" + std::string(name) +
           "\", ...}}; the models_* commands and the\n"
           "model_writes events give it back. A member left out takes its default.\n\n"
           "Members:\n";
    text += members(schema, true);
    text += nested_members(schema);
    // The notes are matched by name against a hand-written table, so a record without an entry
    // simply gets none. An entry whose name no longer equals the kind's model would silently stop
    // being shown.
    for (const auto& note : kRecordNotes) {
      if (note.name == name) text += note.text;
    }
    // The proxy note is built at run time because it includes members read from a table, which the
    // constant notes cannot do.
    if (name == models::Settings::kind.model) text += proxy_note();
    return true;
  };
  (describe(static_cast<const Kinds*>(nullptr)) || ...);
  return text;
}

}  // namespace

int print_help() {
  // The text is gathered whole and written once at the end. The command names, options and limits
  // in the literals are plain prose that nothing compares with the router or the parser, so a
  // change there needs the same change here; the usage forms, command groups and record names are
  // filled in from their own sources.
  std::string text =
      "quib: the core of an API client, headless. A running copy (`quib` with no arguments) owns\n"
      "its data directory; `quib call` runs one command against it, or in this process when no\n"
      "copy runs.\n\n";
  text += cli::usage_forms();
  text +=
      "\nThe JSON argument is JSON text, `-` (or `@-`) for standard input, or `@FILE`; with none, standard\n"
      "input when it is not a terminal, else {}. Relative paths in it (a `filepath`, say) are\n"
      "taken from your working directory; a path stored in a record (a body's `filePath`, a form\n"
      "row's `file`) is read by the running copy wherever it started, so it is stored absolute (a\n"
      "relative one is warned of). `--window LABEL` calls as that window of the running\n"
      "copy (main_0 is the first; cmd_new_main_window opens main_1, main_2, ...); `--workspace ID`\n"
      "as the workspace's call window, workspace_ID, opened for the call when it is not open (secure\n"
      "values, plugin contexts and window-scoped renders need a workspace; the 16 most recently used\n"
      "stay open). With neither, a call naming a stored request, folder or workspace (`requestId`,\n"
      "`folderId`, `workspaceId`) runs in that record's workspace, as a front end open on it would;\n"
      "members the command does not read, and what the command's own work warns of (an environment\n"
      "that is not stored, a sync file that does not read or was left out), are warned of on standard\n"
      "error, to that call alone. Ctrl-C (or SIGTERM, or a closed terminal) during cmd_send_http_request,\n"
      "cmd_send_ephemeral_request, cmd_grpc_go, cmd_grpc_reflect, cmd_ws_connect or a git command that\n"
      "reaches a remote (cmd_git_clone, cmd_git_fetch_all, cmd_git_push, cmd_git_pull and its two forms,\n"
      "cmd_git_delete_remote_branch) cancels what the call started (the send, the call, the reflection,\n"
      "the connection, git itself, which is let undo what it half made), says so on one line and exits\n"
      "130.\n";
  auto data_dir = app_client::data_directory();
  text += "The data directory is $QUIB_DATA_DIR, else $XDG_DATA_HOME/<identifier>";
  // When no data directory can be worked out, the sentence ends after the rule and no path is
  // shown; help still prints and succeeds.
  text += data_dir ? "\n(here: " + data_dir->string() + ").\n" : ".\n";
  text +=
      "\nA running copy also takes events, as a window's front end sends them, and shows the events a\n"
      "window receives: `quib emit` answers a prompt or a dialog, cancels a send, or feeds a gRPC\n"
      "call (`quib stream` sends each line of its input as a message, then commits); `quib listen`\n"
      "prints each event as one line of JSON (model_writes for records written, WebSocket and gRPC\n"
      "messages among them, the watches' stream events, prompts...), until Ctrl-C, its --until event\n"
      "or its --timeout. cmd_grpc_go, cmd_ws_connect, cmd_ws_send and the watches need a running copy.\n"
      "`quib grpc REQUEST_ID` calls a stored gRPC request and prints each server message as a line of\n"
      "JSON, exiting with the call's status (0 OK; 1, the status on standard error); `quib ws\n"
      "REQUEST_ID` connects a stored WebSocket request and prints each message from the server as text.\n"
      "On a terminal replies are indented (and coloured, unless NO_COLOR is set); piped, compact.\n";
  text += "\nCommands, by group (`quib help COMMAND` shows a command's request fields):\n";
  // Groups come from the command table with their purposes, and their commands are wrapped four
  // spaces in, two deeper than the purpose line above them.
  for (const auto& group : app_client::app_commands::command_groups()) {
    text += "  " + std::string(group.purpose) + ":\n";
    text += wrapped(group.commands, 4);
  }
  text += "\nStored records (`quib help RECORD` lists a record's members, their types and defaults):\n";
  text += wrapped(record_names(), 2);
  // The statuses are written as digits here, while the code returns constants such as
  // `cli::kExitOk` and `cli::kExitUsage`; the two have to be kept equal by hand.
  text +=
      "\nExit status: 0 success; 1 the command failed (its error is on standard error), or the record it\n"
      "printed carries an error (an http_response, grpc_connection or websocket_connection whose send or\n"
      "connection failed: any HTTP status is a success; an `error` in another reply, such as a filter's\n"
      "that does not apply to the body, is part of a success and exits 0); 2 usage (an unknown form,\n"
      "option or command, a JSON argument that does not read or lacks a required field, or a command\n"
      "that needs a running copy when none runs); 22 with --fail, a response whose status is 400 or above;\n"
      "130 a send or connection cancelled by Ctrl-C.\n";
  // `fputs` writes the text as it is. As a printf format, a percent sign in the data directory's
  // path would be taken for a conversion.
  std::fputs(text.c_str(), stdout);
  return cli::kExitOk;
}

// An empty result means that no such command exists; `print_topic_help` then goes on to the
// records. A known command therefore has to give some text in every branch, even when its request
// has no fields.
std::string command_help(std::string_view command) {
  const Router router = app_client::app_commands::build_router();
  const auto* entry = router.find(command);
  if (!entry) return {};
  std::string text = "quib call " + std::string(command) + " [JSON | - | @FILE]\n\n";
  const codec::Schema* schema = entry->request_schema();
  // Three cases: no table at all means that any JSON value is taken, a table without fields means
  // that nothing need be given, and otherwise the members are listed. The null test has to come
  // first, as the next line reads the table.
  if (!schema) return text + "The request is any JSON value.\n";
  if (schema->fields.empty()) return text + "The request has no fields: {} (or nothing).\n";
  text += "The request is a JSON object with these members:\n";
  text += members(*schema, false);
  // Chosen by the field and not by the command's name, so any command whose request has a
  // `cookieJarId` gets this paragraph without being listed anywhere.
  if (std::ranges::any_of(schema->fields, [](const codec::FieldDesc& field) { return field.key == "cookieJarId"; })) {
    text +=
        "\nWithout --window or --workspace, a call naming a stored request runs in that request's workspace, and\n"
        "with no `cookieJarId` it sends with the workspace's first cookie jar (made, named \"Default\", when the\n"
        "workspace has none), as a front end sends with its active jar: cookies persist from send to send.\n";
  }
  text += nested_members(*schema);
  for (const auto& note : kCommandNotes) {
    if (note.name == command) text += note.text;
  }
  const std::string any_model = any_model_type();
  for (const auto& field : schema->fields) {
    std::string type;
    field.write_type(type);
    // A search within the type text and not a comparison, so a field whose type only contains the
    // union's name, as part of a longer type, counts too.
    if (type.find(any_model) == std::string::npos) continue;
    text += "\n`quib help RECORD` lists the members of a stored record, RECORD one of:\n";
    text += wrapped(record_names(), 2);
    // One list is enough, however many fields take a record.
    break;
  }
  return text;
}

std::string record_help(std::string_view record) {
  // The null pointer only carries the union's type; nothing reads through it.
  return record_help_of(record, static_cast<const models::AnyModel*>(nullptr));
}

// Only whether an entry was found is used, so the router can be a temporary that ends with the
// statement.
bool known_command(std::string_view command) {
  return app_client::app_commands::build_router().find(command) != nullptr;
}

int unknown_command(std::string_view name) {
  // The router and the message are both temporaries; they live until the whole `fprintf` call is
  // done, so the pointer from `c_str()` is still good when it is printed. Records are left out
  // because only a command can be called.
  std::fprintf(stderr, "quib: %s\n", unknown_name(name, app_client::app_commands::build_router(), false).c_str());
  return cli::kExitUsage;
}

// The topic is tried as a form, then a command, then a record, and the first text that is not
// empty wins. A form that shares its name with a command therefore hides the command's help.
int print_topic_help(std::string_view topic) {
  std::string text = cli::form_help(topic);
  if (text.empty()) text = command_help(topic);
  if (text.empty()) text = record_help(topic);
  // Nothing has gone to standard output at this point, so an unknown topic leaves it empty and
  // shows only on standard error and in the exit status. The suggestions cover both commands and
  // records, since either would have been accepted.
  if (text.empty()) {
    std::fprintf(stderr, "quib: %s\n", unknown_name(topic, app_client::app_commands::build_router(), true).c_str());
    return cli::kExitUsage;
  }
  std::fputs(text.c_str(), stdout);
  return cli::kExitOk;
}

}  // namespace quib::help
