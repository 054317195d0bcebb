// The `quib` program's front. It answers `quib call` against a running copy by itself, linking
// only the IPC client and the JSON reader, so that a call starts like a small tool. Every other
// form, and a call when no copy runs, goes on in the whole program (`quib-app`, beside this
// one), which this process becomes: same process id, arguments and standard streams.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/paths.hpp"

namespace {

namespace cli = quib::cli;
namespace shell = quib::shell;

// The call's exit status when a running copy answered it; none when no copy runs here. The
// argument is read only once a copy answered, so the whole program can still read it.
std::optional<int> call_running_copy(const cli::Call& call) {
  auto data_dir = shell::app_data_dir(QUIB_APP_IDENTIFIER);
  if (!data_dir) return std::nullopt;
  shell::IpcClient::Options options;
  options.window = call.window;
  options.timeout = std::chrono::minutes(10);
  auto client = shell::connect_running_copy(*data_dir, std::move(options));
  if (!client) return std::nullopt;
  auto payload = cli::read_argument(call.argument);
  if (!payload) return cli::argument_error(payload.error());
  if (auto checked = cli::check_json(*payload); !checked) return cli::argument_error(checked.error());
  return cli::print_reply(client->rpc(call.command, *payload, cli::working_directory()));
}

int become_whole_program(char** argv) {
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
  if (const auto* call = std::get_if<cli::Call>(&*invocation); call && !call->help) {
    if (auto code = call_running_copy(*call)) return *code;
  }
  return become_whole_program(argv);
}
