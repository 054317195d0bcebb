// Removing a response's body file. Shared by the response delete and the workspace cascade, which
// log its failure each in their own words.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace quib::models::stored_bodies {

// Removes the file `body_path` names when it lies inside `responses_dir`; a path outside is left
// alone with a warning on `log`. The error is the file system's text (a missing file included).
[[nodiscard]] std::expected<void, std::string> remove_body_file(
    const std::filesystem::path& responses_dir, std::string_view body_path, spdlog::logger& log);

}  // namespace quib::models::stored_bodies
