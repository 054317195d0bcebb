// Response body bytes to text: the charset of the content type picks the decoder (the labels of
// the WHATWG Encoding Standard, a few more that servers send, and UTF-7), a byte order mark
// overrides it, and malformed input becomes U+FFFD. Decoding never fails.
#pragma once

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

}  // namespace quib::app_client
