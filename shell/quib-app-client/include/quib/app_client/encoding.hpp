// Response body bytes to text: the charset of the content type picks the decoder (the labels of
// the WHATWG Encoding Standard, a few more that servers send, and UTF-7), a byte order mark
// overrides it, and malformed input becomes U+FFFD. Decoding never fails.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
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

// A body decoded as decode_body_text decodes it, given a piece at a time: the text of the pieces
// is decode_body_text's of their bytes together, a character cut between two pieces decoded
// once its last byte has come. Holds a few bytes between pieces, never the body.
class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view content_type);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Appends the text of what has come, but for a character it may stop inside.
  void decode(std::string_view piece, std::string& text);
  // Appends the text of what the last piece left; the body has ended.
  void finish(std::string& text);
  // Whether the rest of the body makes a byte of text at the least of each of its bytes, as
  // UTF-8 and the single-byte encodings do; false while its first bytes have not told the
  // encoding (a byte order mark may choose UTF-16).
  bool makes_a_byte_of_text_per_byte() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file's bytes decoded as decode_body_text does; none when the file cannot be read. Blocks:
// call it on the blocking pool.
std::optional<std::string> read_body_as_text(const std::filesystem::path& body_path,
                                             std::string_view content_type);

enum class BodyTextFailure {
  unreadable,
  bytes_too_many,  // refused by its size, unread
  text_too_long,
};

// What a piece of text takes of a bound: its size at the least (its size as a JSON string
// writes it, escapes and all, for a bound on a reply).
using TextCost = std::size_t (*)(std::string_view text);

// read_body_as_text's text, bounded at `max_text` (counted by `cost`, the text's size when none)
// as it is made: the file is read and decoded a MiB at a time, and refused once the text passes
// the bound, never held whole. A body whose encoding makes a byte of text at the least of every
// two of its bytes (UTF-16's), as all do but UTF-7, ISO-2022-JP and "replacement", whose bytes can
// make none, is refused by its size when it is longer than twice the bound, unread; one that
// makes a byte of text of each byte (UTF-8's) once it is longer than the bound and its first
// piece has told its encoding. Blocks.
std::expected<std::string, BodyTextFailure> read_body_as_text_within(const std::filesystem::path& body_path,
                                                                     std::string_view content_type,
                                                                     std::size_t max_text, TextCost cost = nullptr);

}  // namespace quib::app_client
