// The `quib` program's front. It answers `quib call` against a running copy by itself, and the
// event forms (`emit`, `listen`, `stream`), linking only the IPC client and the JSON reader, so
// that they start like a small tool. Every other form, and a call when no copy runs or that the
// copy does not know (the whole program has the command table, to suggest a name), goes on in
// the whole program (`quib-app`, beside this one), which this process becomes: same process id,
// arguments and standard streams. The JSON argument is read first, and checked here only for a
// running copy: the whole program reads it anyway, with the same errors, so it is not read twice.
// When the whole program takes the call over, JSON that came from standard input is handed to it
// in an anonymous file (`@/dev/fd/N`).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "events.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/paths.hpp"

namespace {

namespace cli = quib::cli;
namespace shell = quib::shell;

// The call's exit status when a running copy answered it (or its argument does not read); none
// when no copy runs here, or when it knows no such command.
std::optional<int> call_running_copy(const cli::Call& call, std::string_view payload) {
  auto data_dir = shell::app_data_dir(QUIB_APP_IDENTIFIER);
  if (!data_dir) return std::nullopt;
  shell::IpcClient::Options options;
  options.window = call.window;
  options.timeout = std::chrono::minutes(10);
  // A call prints its warnings, never the window's events: a change it makes, broadcast with
  // its whole record, would be read and kept beside its reply.
  options.broadcasts = false;
  // A call that sends or connects is cancelled on an interrupt, by an event it names.
  const auto stopping = cli::stopped_on_interrupt(call.command);
  if (stopping) options.cancel_event = cli::new_cancel_event();
  auto client = shell::connect_running_copy(*data_dir, std::move(options), cli::say_waiting_for_a_session);
  // It runs, and will not take the call: running it in-process beside it is no answer.
  if (!client && (shell::is_session_limit(client.error()) || shell::is_copy_stopping(client.error()))) {
    std::fprintf(stderr, "quib: %s\n", client.error().text.c_str());
    return cli::kExitFailed;
  }
  if (!client) return std::nullopt;
  if (auto checked = cli::check_json(payload); !checked) return cli::argument_error(checked.error());
  // Watched by the call's own loop: its cancel goes on its own connection, whatever the copy's
  // sessions.
  std::optional<cli::InterruptWake> interrupt;
  if (stopping) {
    interrupt.emplace(*stopping);
    if (interrupt->fd() >= 0) client->watch_interrupt(interrupt->fd());
  }
  // Printed where the client read it: a large reply is not copied out first. An interrupted
  // call's reply is not printed: what it started is stopped, and the exit says so.
  int code = cli::kExitOk;
  std::optional<std::string> started;
  auto answered = client->rpc(call.command, payload, cli::working_directory(), cli::call_workspace(call),
                              [&](std::string_view reply) {
                                cli::print_call_warnings(client->take_events());
                                if (interrupt && interrupt->interrupted()) {
                                  started = std::string(reply);
                                  code = cli::kExitInterrupted;
                                  return;
                                }
                                code = cli::print_reply(reply, call.fail, cli::answers_text(call.command));
                              });
  if (started) cli::stop_what_started(call.command, *started, &*client);
  if (!answered && answered.error() == "unknown command: " + call.command) return std::nullopt;
  cli::print_call_warnings(client->take_events());
  if (interrupt && interrupt->interrupted()) return cli::kExitInterrupted;
  if (!answered) return cli::print_reply(std::unexpected(std::move(answered.error())), false, false, payload);
  return code;
}

// The same call for the whole program, with JSON read from standard input or from a file that
// cannot be read twice (a pipe: `@<(...)`) in an anonymous file it can read again.
std::expected<std::vector<std::string>, std::string> handed_on(const cli::Call& call, char* program,
                                                               const cli::ArgumentText& payload) {
  std::vector<std::string> args{program, "call"};
  if (!call.window.empty()) args.insert(args.end(), {"--window", call.window});
  if (!call.workspace.empty()) args.insert(args.end(), {"--workspace", call.workspace});
  if (call.fail) args.push_back("--fail");
  args.insert(args.end(), {"--", call.command});
  const bool from_file = call.argument && call.argument->starts_with('@');
  if (call.argument && *call.argument != "-" && (!from_file || payload.mapped())) {
    args.push_back(*call.argument);
    return args;
  }
  const std::string_view text = payload.view();
  const std::string kept = "cannot keep " + (from_file ? call.argument->substr(1) : std::string("standard input"));
  int fd = ::memfd_create("quib-call-json", 0);
  if (fd < 0) return std::unexpected(kept + ": " + std::strerror(errno));
  for (std::size_t written = 0; written < text.size();) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(kept + ": " + std::strerror(errno));
    written += static_cast<std::size_t>(n);
  }
  args.push_back("@/dev/fd/" + std::to_string(fd));
  return args;
}

// glibc's malloc asks for transparent huge pages on the large blocks it maps: a call of tens of
// megabytes then takes a page fault per 2 MiB instead of per 4 KiB, which was half its time in the
// running copy. A user's own setting stands.
constexpr const char* kHugePages = "glibc.malloc.hugetlb=1";

bool ask_for_huge_pages() { return ::setenv("GLIBC_TUNABLES", kHugePages, 0) == 0; }

int become_whole_program(char** argv) {
  ask_for_huge_pages();
  std::string self(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0) {
    std::fprintf(stderr, "quib: cannot find the program's own path: %s\n", std::strerror(errno));
    return cli::kExitFailed;
  }
  self.resize(static_cast<std::size_t>(length));
  std::string whole = self.substr(0, self.rfind('/') + 1) + "quib-app";
  ::execv(whole.c_str(), argv);
  std::fprintf(stderr, "quib: cannot run %s: %s\n", whole.c_str(), std::strerror(errno));
  return cli::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto invocation = cli::parse(args);
  if (!invocation) return cli::usage_error(invocation.error());
  if (const auto* emit = std::get_if<cli::Emit>(&*invocation)) return cli::emit(*emit);
  if (const auto* listen = std::get_if<cli::Listen>(&*invocation)) return cli::listen(*listen);
  if (const auto* stream = std::get_if<cli::Stream>(&*invocation)) return cli::stream(*stream);
  if (const auto* grpc = std::get_if<cli::Grpc>(&*invocation)) return cli::grpc(*grpc);
  if (const auto* ws = std::get_if<cli::Ws>(&*invocation)) return cli::ws(*ws);
  const auto* call = std::get_if<cli::Call>(&*invocation);
  if (!call || call->help) return become_whole_program(argv);

  auto payload = cli::read_argument(call->argument);
  if (!payload) return cli::argument_error(payload.error());
  if (auto code = call_running_copy(*call, payload->view())) return *code;
  auto whole_args = handed_on(*call, argv[0], *payload);
  if (!whole_args) {
    std::fprintf(stderr, "quib: %s\n", whole_args.error().c_str());
    return cli::kExitFailed;
  }
  std::vector<char*> pointers;
  for (auto& arg : *whole_args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return become_whole_program(pointers.data());
}
