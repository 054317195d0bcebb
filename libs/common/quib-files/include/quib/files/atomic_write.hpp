// Replacing a file so that a kill or a full disk never leaves it half written: the bytes go to a
// sibling temporary file that is renamed into place, and what a kill leaves of those files is
// found by their names and removed later. No flush to stable storage.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quib::files {

// Replaces `target` with `bytes` through a sibling temporary file renamed into place, so the
// target is at every moment the old file or the new one. The target's permissions are kept; a
// target that cannot be opened for writing (read-only) fails. Interrupted writes are retried;
// a short write (a full disk) fails and the temporary file is removed.
[[nodiscard]] std::expected<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                                std::string_view bytes);
// The name of the next temporary file for `target`: ".<name>.<pid>-<counter>.tmp".
std::filesystem::path next_temporary_path(const std::filesystem::path& target);

// What a name made by next_temporary_path tells: the name of the file it was to replace and the
// process that wrote it. None for every other name, however close.
struct TemporaryName {
  std::string target;
  int pid = 0;
  bool operator==(const TemporaryName&) const = default;
};
[[nodiscard]] std::optional<TemporaryName> parse_temporary_name(std::string_view file_name);

// A temporary file unchanged this long is abandoned even when a process of its pid runs: pids
// are handed out again (after a restart, above all), and no write of ours pauses that long.
inline constexpr std::chrono::minutes kAbandonedAfter{10};

// Removes the temporary files that a killed writer left directly inside `dir` (not below it):
// regular files named by next_temporary_path whose writing process no longer runs, or which have
// not changed for kAbandonedAfter. A running writer's file stays. Gives the names removed, in
// listing order; a directory that cannot be listed is an error, a file that cannot be examined
// or removed is passed over (a later call tries again).
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> remove_leftover_temporaries(
    const std::filesystem::path& dir);

}  // namespace quib::files
