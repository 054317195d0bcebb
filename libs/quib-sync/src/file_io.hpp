// Whole-file reads with plain POSIX calls, so every failure comes back as the system's error.
// Sync files can come from a repository, whose links may point anywhere: only a regular file is
// read, never through a link, and never by waiting on a FIFO or a device.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace quib::sync::detail {

// The file's bytes. A link fails with ELOOP, anything but a regular file with EINVAL (opening a
// FIFO does not wait for a writer), a file of more than `limit` bytes with EFBIG.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quib::sync::detail
