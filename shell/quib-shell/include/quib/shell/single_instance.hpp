// One running copy per data directory: a lock file held for the life of the process, plus a
// local socket beside it through which a second start hands its arguments to the running copy.
#pragma once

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
  // The lock of `data_dir`, or none when another process holds it. The directory is created.
  [[nodiscard]] static std::expected<std::optional<InstanceLock>, ShellError> try_acquire(
      const std::filesystem::path& data_dir);
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  // Accepts hand-overs on the app's runtime; `on_second` runs on a runtime thread.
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
// acknowledgement; retries for a while, since that copy may still be starting.
[[nodiscard]] std::expected<void, ShellError> hand_over(const std::filesystem::path& data_dir,
                                                        const Handover& handover);

}  // namespace quib::shell
