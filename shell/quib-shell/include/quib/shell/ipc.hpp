// The IPC channel between the shell and its front ends: a WebSocket server on 127.0.0.1 with a
// per-launch token, and the connection file that tells local clients where it listens.
//
// Protocol (JSON text messages):
//   client -> shell  {"id":N,"window":"main_0","cmd":"rpc","args":{"cmd":...,"payload":...}}
//                    (args may carry "cwd": the caller's working directory, absolute)
//                    {"event":"name","payload":...}        (an event for in-process listeners)
//   shell -> client  {"id":N,"ok":...} | {"id":N,"error":...} | {"event":"name","payload":...}
// The handshake must carry the token (`/?token=T`, optionally `&window=LABEL` to attach to a
// window; otherwise the client is attached to the first open window), and any Origin header must
// be the shell's own. Parameters and replies are never logged: they carry secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/shell/app.hpp"

namespace quib::shell {

// The origin of the shell's own pages; browsers' other origins are refused.
inline constexpr std::string_view kShellOrigin = "quib://localhost";
inline constexpr std::string_view kConnectionFileName = "ipc.json";

struct ConnectionInfo {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t pid = 0;
};

// Writes {"port","token","pid"} to `path` with mode 0600 (a fresh file renamed into place).
[[nodiscard]] std::expected<void, ShellError> write_connection_file(const std::filesystem::path& path,
                                                                    const ConnectionInfo& info);
[[nodiscard]] std::expected<ConnectionInfo, ShellError> read_connection_file(
    const std::filesystem::path& path);

// 32 random bytes from the OS, as hex.
std::string random_token();

class IpcServer {
 public:
  // Listens on 127.0.0.1, on a free port, and installs itself as the app's front end.
  [[nodiscard]] static std::expected<std::unique_ptr<IpcServer>, ShellError> start(
      App app, std::string token);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // Closes the listener and every connection; waits for nothing else.
  void stop();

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
  };
  [[nodiscard]] static std::expected<IpcClient, ShellError> connect(std::uint16_t port, Options options);
  IpcClient(IpcClient&&) noexcept;
  IpcClient& operator=(IpcClient&&) noexcept;
  ~IpcClient();

  // Sends one message as it stands.
  [[nodiscard]] std::expected<void, ShellError> send_text(std::string_view text);
  // The next message from the shell (a reply or an event).
  [[nodiscard]] std::expected<std::string, ShellError> receive();
  // Sends an rpc call and waits for its reply, keeping the events that arrive meanwhile. Gives
  // the reply's `ok` JSON text, or its `error` value (a JSON string's text, unquoted).
  // `payload_json` must be JSON text; `cwd`, when given, travels with the call.
  [[nodiscard]] std::expected<std::string, std::string> rpc(
      std::string_view command, std::string_view payload_json, std::string_view cwd = {});
  // Events received while waiting for replies, oldest first; taken out.
  std::vector<std::string> take_events();
  void close();

 private:
  struct Impl;
  explicit IpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client of the copy that runs on `data_dir` (its connection file names the port and token);
// an error when there is none or it does not answer.
[[nodiscard]] std::expected<IpcClient, ShellError> connect_running_copy(
    const std::filesystem::path& data_dir, IpcClient::Options options);

}  // namespace quib::shell
