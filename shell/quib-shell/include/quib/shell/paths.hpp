// The directories of one installation on this platform.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quib/shell/app.hpp"

namespace quib::shell {

// $QUIB_DATA_DIR when set (made absolute against the working directory), else
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> app_data_dir(std::string_view identifier);
// The same without $QUIB_DATA_DIR: where a shell that has not set it looks.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> default_app_data_dir(
    std::string_view identifier);
// $XDG_STATE_HOME/<identifier>/logs, else ~/.local/state/<identifier>/logs.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> app_log_dir(std::string_view identifier);
// The directory of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> resource_dir();
// The running executable's path.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> executable_path();

}  // namespace quib::shell
