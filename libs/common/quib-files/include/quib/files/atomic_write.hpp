// Replacing a file so that a kill or a full disk never leaves it half written: the bytes go to a
// sibling temporary file that is renamed into place. No flush to stable storage.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quib::files {

// Replaces `target` with `bytes` through a sibling temporary file renamed into place, so the
// target is at every moment the old file or the new one. The target's permissions are kept; a
// target that cannot be opened for writing (read-only) fails. Interrupted writes are retried;
// a short write (a full disk) fails and the temporary file is removed.
[[nodiscard]] std::expected<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                                std::string_view bytes);
// The name of the next temporary file for `target`: ".<name>.<pid>-<counter>.tmp".
std::filesystem::path next_temporary_path(const std::filesystem::path& target);

}  // namespace quib::files
