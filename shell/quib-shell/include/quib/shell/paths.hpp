// The directories of one installation on this platform.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quib/shell/app.hpp"

namespace quib::shell {

// $`variable` when it holds an absolute path, else `fallback` below the home directory: the XDG
// base directories ("XDG_CONFIG_HOME", ".config").
[[nodiscard]] std::expected<std::filesystem::path, ShellError> xdg_dir(const char* variable, std::string_view fallback);

// $QUIB_DATA_DIR when set (made absolute against the working directory), else
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> app_data_dir(std::string_view identifier);
// The same without $QUIB_DATA_DIR: where a shell that has not set it looks.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> default_app_data_dir(
    std::string_view identifier);
// $XDG_STATE_HOME/<identifier>/logs, else ~/.local/state/<identifier>/logs; with $QUIB_DATA_DIR
// naming another data directory than the default, its "logs" directory, so that two copies on
// two data directories never share a log file.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> app_log_dir(std::string_view identifier);

// Makes files and directories this process creates from now on readable by its user alone
// (file-creation mask 077): the databases, their journals, response bodies and logs hold
// requests' secrets. Call first thing, before any file or thread exists.
void use_private_file_mode();

// Creates `dir` (and its missing parents) for its user alone (0700). When `dir` already exists
// open to others (group or other permission bits), it and everything below it lose those bits;
// the one warning line to log about it is returned then, none otherwise.
[[nodiscard]] std::expected<std::optional<std::string>, ShellError> make_private_dir(
    const std::filesystem::path& dir);
// The directory of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> resource_dir();
// The running executable's path.
[[nodiscard]] std::expected<std::filesystem::path, ShellError> executable_path();

}  // namespace quib::shell
