// Finding the running copy of a data directory from another process: its connection file, then
// a WebSocket session with the token it names, asked again while the places it may take are all
// held (by calls, which end, or by windows, which may close).
#include <algorithm>
#include <thread>

#include "quib/shell/ipc.hpp"

namespace quib::shell {

namespace {
constexpr std::string_view kNoSessionFree = "the running copy has no session free: ";
}

ShellError session_limit_error(std::string_view why) {
  if (why.starts_with(kSessionsBusy)) why.remove_prefix(kSessionsBusy.size());
  return ShellError{std::string(kNoSessionFree) + std::string(why.empty() ? "every place is held" : why)};
}

bool is_session_limit(const ShellError& error) { return error.text.starts_with(kNoSessionFree); }

ShellError copy_stopping_error() { return ShellError{"the running copy is stopping"}; }

bool is_copy_stopping(const ShellError& error) { return error.text == copy_stopping_error().text; }

std::expected<IpcClient, ShellError> connect_running_copy(const std::filesystem::path& data_dir,
                                                          IpcClient::Options options,
                                                          const std::function<void(const ShellError&)>& waiting) {
  auto info = read_connection_file(data_dir / kConnectionFileName);
  if (!info) return std::unexpected(info.error());
  options.token = info->token;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto wait = std::chrono::milliseconds(20);
  while (true) {
    auto client = IpcClient::connect(info->port, options);
    if (client || !is_session_limit(client.error())) return client;
    if (waiting && wait == std::chrono::milliseconds(20)) waiting(client.error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return client;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, deadline - now));
    wait = std::min(wait * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace quib::shell
