// The asset route: files of the application's data (stored response bodies) and resources, for
// the front end to load. Served over HTTP on 127.0.0.1 from an origin of its own, never the
// origin of the shell's pages (which alone may open the IPC channel and call `rpc`), and every
// answer carries a sandboxing content security policy: a response body from any server is
// shown as an opaque, script-less document that can reach nothing of the application.
//
// A file's URL is "<origin>/<token>/<absolute path, percent-encoded>"; only the files inside
// the asset scope are served, after their path is resolved (symbolic links, ".."). The server
// owns its coroutines on the application's runtime; stop() ends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quib/permissions/model.hpp"
#include "quib/shell/app.hpp"

namespace quib::shell {

// Scripts, plugins, forms, frames and every fetch off; inline styles and inline images only.
inline constexpr std::string_view kAssetPolicy =
    "sandbox; default-src 'none'; img-src data:; media-src data:; style-src 'unsafe-inline'";

struct AssetLimits {
  std::size_t max_connections = 32;
  // For each request, from its first byte to the end of its answer.
  std::chrono::milliseconds timeout{30000};
};

class AssetServer {
 public:
  // Listens on 127.0.0.1 on a free port. `scope` holds path patterns with base-directory
  // variables, resolved against the application's directories (base_dirs).
  [[nodiscard]] static std::expected<std::unique_ptr<AssetServer>, ShellError> start(
      App app, const permissions::AddonScope& scope, std::string token, AssetLimits limits = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // "<origin>/<token>": what a file's absolute path is appended to, percent-encoded.
  std::string base_url() const;
  // The URL of `file`; whether it is served is decided when it is asked for.
  std::string url_for(const std::filesystem::path& file) const;
  // Closes the listener and every connection. Idempotent; any thread.
  void stop();

  struct Impl;

 private:
  explicit AssetServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quib::shell
