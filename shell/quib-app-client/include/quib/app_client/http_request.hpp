// What the HTTP send path shares with the command layer: closing the response of a send that
// failed, and the text form of a body file's path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quib/app_client/app_error.hpp"
#include "quib/models/change.hpp"
#include "quib/models/http_response.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

// Closes the response of a failed send: state closed, `elapsed` (and `elapsed_headers` while it
// is still 0) set to `elapsed_ms`, `error` to `message`. A stored response (non-empty id) is
// re-read and written in one transaction with `source`, and the stored record replaces
// `response`; when that fails `response` is left as it was and the models error is returned.
// An ephemeral response (empty id) is changed in memory only.
std::expected<void, AppError> persist_response(const shell::App& app, models::HttpResponse& response,
                                               const models::UpdateSource& source,
                                               std::string_view message, std::int32_t elapsed_ms);

// The path's text; bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> path_to_string_lossy(const std::optional<std::filesystem::path>& path);

}  // namespace quib::app_client
