// `quib emit`, `quib listen` and `quib stream`: a front end's events over the IPC client. Line in,
// line out: `listen` writes each event as the one-line JSON object it arrived as, flushed at once,
// so that it can be piped; `stream` sends each line of its input as it is read, so that a
// bidirectional call can be typed into.
#include "events.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quib/codec/json.hpp"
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
  std::fprintf(stderr, "quib: %.*s\n", static_cast<int>(message.size()), message.data());
  return kExitFailed;
}

// A client of the copy running on this data directory; the exit status when there is none.
std::expected<shell::IpcClient, int> connect(shell::IpcClient::Options options) {
  auto data_dir = shell::app_data_dir(QUIB_APP_IDENTIFIER);
  if (!data_dir) return std::unexpected(failed(data_dir.error().text));
  if (!fs::exists(*data_dir / shell::kConnectionFileName)) {
    return std::unexpected(argument_error(start_a_copy(data_dir->string())));
  }
  auto client = shell::connect_running_copy(*data_dir, std::move(options));
  if (!client) {
    return std::unexpected(failed("cannot reach the copy running on " + data_dir->string() + ": " +
                                  client.error().text));
  }
  return std::move(*client);
}

std::string json_text(std::string_view text) {
  return codec::Json(text).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

std::atomic<bool> interrupted{false};
void note_interrupt(int) { interrupted = true; }

}  // namespace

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
  if (auto sent = client->emit(emit.event, payload); !sent) return failed(sent.error().text);
  // The close waits for the copy's answer, which comes after it has read the event.
  client->close();
  return kExitOk;
}

int listen(const Listen& listen) {
  shell::IpcClient::Options options;
  options.window = listen.window;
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
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return listen.until == name;
  };
  for (const auto& early : client->take_events()) {
    if (shown(early)) return kExitOk;
  }
  const auto deadline = listen.timeout ? std::chrono::steady_clock::now() + *listen.timeout
                                       : std::chrono::steady_clock::time_point::max();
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

int stream(const Stream& stream) {
  int fd = STDIN_FILENO;
  if (stream.input && stream.input->starts_with('@')) {
    const std::string path = stream.input->substr(1);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return argument_error("cannot read " + path + ": " + std::strerror(errno));
  }
  shell::IpcClient::Options options;
  options.events = false;
  auto client = connect(std::move(options));
  if (!client) return client.error();
  const std::string event = std::string(kGrpcClientMessageEvent) + stream.connection_id;

  // Ctrl-C cancels the call: the read of the input is interrupted, not restarted.
  struct sigaction action{};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);

  auto send_line = [&](std::string_view line) -> std::expected<void, shell::ShellError> {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return {};
    return client->emit(event, R"({"Message":)" + json_text(line) + "}");
  };
  std::string pending;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = interrupted ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !interrupted) continue;
    if (interrupted) {
      if (auto sent = client->emit(event, R"("Cancel")"); !sent) return failed(sent.error().text);
      client->close();
      return 128 + SIGINT;
    }
    if (n < 0) return failed(std::string("cannot read the messages: ") + std::strerror(errno));
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (auto sent = send_line(std::string_view(pending).substr(start, end - start)); !sent) {
        return failed(sent.error().text);
      }
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (auto sent = send_line(pending); !sent) return failed(sent.error().text);
  if (auto sent = client->emit(event, R"("Commit")"); !sent) return failed(sent.error().text);
  client->close();
  return kExitOk;
}

}  // namespace quib::cli
