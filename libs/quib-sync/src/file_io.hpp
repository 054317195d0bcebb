// Whole-file reads with plain POSIX calls, so every failure comes back as the system's error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quib::sync::detail {

[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path);

}  // namespace quib::sync::detail
