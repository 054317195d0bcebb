// The work of reading a stored response back: its body path, its timeline, the request body sent
// with it, and copying or writing files for the user. Lookups take a context the caller borrowed
// and gives back; the file steps take paths the caller has already checked, since only the
// caller knows where the responses directory is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/commands/error.hpp"
#include "quib/models/http_response.hpp"

namespace quib::models {
class ClientDbReader;
class BlobContext;
}  // namespace quib::models

namespace quib::commands {

// Why a body command will not open a stored `bodyPath`: it leads outside the responses
// directory (records can be written by the front end and by imports).
inline constexpr std::string_view kBodyOutsideResponses =
    "Response body is outside the responses directory";

// The response's stored `bodyPath` as it stands, none when it has none; the file is not looked
// at. No such response is the models error.
[[nodiscard]] std::expected<std::optional<std::string>, Error> http_response_body_path(
    models::ClientDbReader& db, std::string_view response_id);

// The response's stored `bodyPath` for a save: "Response does not have a body" without one.
[[nodiscard]] std::expected<std::string, Error> body_path_to_save(models::ClientDbReader& db,
                                                                  std::string_view response_id);

// The response's timeline, oldest first, as stored; empty for an id that names no response.
[[nodiscard]] std::expected<std::vector<models::HttpResponseEvent>, Error> http_response_events(
    models::ClientDbReader& db, std::string_view response_id);

// The request body stored with the response: its chunks' data joined in index order; none when
// no chunk is stored.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, Error> http_request_body(
    models::BlobContext& blobs, std::string_view response_id);

// The whole file; the operating system's error when it cannot be read.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path);

// The file's bytes in order, handed to `take` up to `piece` at a time, until its end or until
// `take` answers false; the operating system's error when it cannot be read.
[[nodiscard]] std::expected<void, std::error_code> read_file_pieces(
    const std::filesystem::path& path, std::size_t piece, const std::function<bool(std::string_view)>& take);

// As read_file_pieces, but only up to the end of the file's last line end (CR or LF): the bytes
// after it, a line not finished, are never handed or held. Nothing when the file holds no line end.
[[nodiscard]] std::expected<void, std::error_code> read_file_lines(
    const std::filesystem::path& path, std::size_t piece, const std::function<bool(std::string_view)>& take);

// Copies `from` to `to`, replacing a file there. A failure is the operating system's text, then
// a sentence naming `to` (and its folder, when that is missing).
[[nodiscard]] std::expected<void, Error> copy_file_replacing(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Creates `to`, or empties it first, and writes `bytes`. A failure is worded as for
// copy_file_replacing.
[[nodiscard]] std::expected<void, Error> write_file_replacing(const std::filesystem::path& to,
                                                              std::string_view bytes);

}  // namespace quib::commands
