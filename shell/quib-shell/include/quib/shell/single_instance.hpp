// One running copy per data directory: a lock file held for the life of the process, plus a
// local socket beside it through which a second start hands its arguments to the running copy.
// The running copy holds the lock exclusively; `quib call`s that run in-process hold it shared,
// so several run side by side and a starting copy can tell them from a running copy.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quib/shell/app.hpp"

namespace quib::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceLock {
 public:
  enum class Mode { Exclusive, Shared };
  // The lock of `data_dir`, or none when another process holds it in a conflicting mode. The
  // directory is created. Never waits.
  [[nodiscard]] static std::expected<std::optional<InstanceLock>, ShellError> try_acquire(
      const std::filesystem::path& data_dir);
  [[nodiscard]] static std::expected<std::optional<InstanceLock>, ShellError> try_acquire(
      const std::filesystem::path& data_dir, Mode mode);
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  // Turns an exclusive lock into a shared one. Fails, holding nothing, when another process
  // took the lock exclusively in the moment between (the kernel does not convert atomically).
  [[nodiscard]] std::expected<void, ShellError> share();

  // Accepts hand-overs on the app's runtime; `on_second` runs on a runtime thread. Each peer has
  // a short time and size limit, so a silent or flooding peer holds up no other.
  [[nodiscard]] std::expected<void, ShellError> listen(App app, std::function<void(Handover)> on_second);
  // Closes the socket; call after the app's runtime has stopped and before the app is gone (the
  // socket belongs to the app's runtime). The lock itself is kept until destruction.
  void stop_listening();

  struct Impl;

 private:
  explicit InstanceLock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Sends the arguments to the copy that holds the lock of `data_dir` and waits for its
// acknowledgement, once, within `time_limit`. A copy that is still starting does not listen
// yet: the caller tries again.
[[nodiscard]] std::expected<void, ShellError> hand_over(
    const std::filesystem::path& data_dir, const Handover& handover,
    std::chrono::milliseconds time_limit = std::chrono::seconds(5));

}  // namespace quib::shell
