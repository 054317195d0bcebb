// Response body bytes to text: the charset of the content type picks the decoder (the labels of
// the WHATWG Encoding Standard, a few more that servers send, and UTF-7), a byte order mark
// overrides it, and malformed input becomes U+FFFD. Decoding never fails.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quib::app_client {

// The name of the encoding a charset label selects ("windows-1252" for "latin1", "UTF-7" for
// "utf-7"), ASCII white space around it and ASCII case ignored; none for a label no table knows.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The `charset` parameter of a media type ("text/html; charset=utf-8"); none when the text is
// not a media type or has no such parameter.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The body decoded as the content type's charset says ("utf-8" when it names none).
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// The file's bytes decoded as decode_body_text does; none when the file cannot be read. Blocks:
// call it on the blocking pool.
std::optional<std::string> read_body_as_text(const std::filesystem::path& body_path,
                                             std::string_view content_type);

enum class BodyTextFailure {
  unreadable,
  bytes_too_many,  // refused by its size, unread
  text_too_long,
};

// read_body_as_text's text, bounded at `max_text` bytes of it. Every encoding but UTF-7 makes a
// byte of text at the least of every two of the body (UTF-16's), so a body longer than twice the
// bound is refused by its size before it is read; a UTF-7 one (13 bytes can be 4 characters) is
// decoded a piece at a time and refused once its text passes the bound, never held whole. Blocks.
std::expected<std::string, BodyTextFailure> read_body_as_text_within(
    const std::filesystem::path& body_path, std::string_view content_type, std::size_t max_text);

}  // namespace quib::app_client
