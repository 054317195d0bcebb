// Finding the running copy of a data directory from another process: its connection file, then
// a WebSocket session with the token it names.
#include "quib/shell/ipc.hpp"

namespace quib::shell {

std::expected<IpcClient, ShellError> connect_running_copy(const std::filesystem::path& data_dir,
                                                          IpcClient::Options options) {
  auto info = read_connection_file(data_dir / kConnectionFileName);
  if (!info) return std::unexpected(info.error());
  options.token = info->token;
  return IpcClient::connect(info->port, std::move(options));
}

}  // namespace quib::shell
