// The codec's error type: one kind and one fixed message text, plus the text position for errors
// met while reading JSON text. Errors met in a JSON value or buffered content carry no position.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quib::codec {

enum class ErrorKind : std::uint8_t {
  Eof,                 // "EOF while parsing ..."
  Syntax,              // "expected value", "invalid escape", ...
  TrailingComma,       // "trailing comma"
  TrailingCharacters,  // "trailing characters"
  RecursionLimit,      // "recursion limit exceeded"
  InvalidType,         // "invalid type: {found}, expected {expectation}"
  InvalidValue,        // "invalid value: {found}, expected {expectation}"
  InvalidLength,       // "invalid length {n}, expected {expectation}"
  UnknownVariant,      // "unknown variant `{name}`, expected {names}"
  MissingField,        // "missing field `{key}`"
  DuplicateField,      // "duplicate field `{key}`"
  Message,             // any other fixed text (date-time parse texts, "value is missing", ...)
};

struct Error {
  ErrorKind kind = ErrorKind::Message;
  std::string text;
  // 1-based; zero when the error was not met in JSON text.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // The full message: the text, and " at line L column C" when the error carries a position.
  std::string message() const;

  [[nodiscard]] static Error invalid_type(std::string_view found, std::string_view expected);
  [[nodiscard]] static Error invalid_value(std::string_view found, std::string_view expected);
  [[nodiscard]] static Error invalid_length(std::uint64_t n, std::string_view expected);
  [[nodiscard]] static Error missing_field(std::string_view key);
  [[nodiscard]] static Error duplicate_field(std::string_view key);
  // names: the valid names in declaration order.
  template <class Names>
  [[nodiscard]] static Error unknown_variant(std::string_view name, const Names& names);
  [[nodiscard]] static Error custom(std::string text);
};

using Status = std::expected<void, Error>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_list(const std::string_view* names, std::size_t count);

template <class Names>
Error Error::unknown_variant(std::string_view name, const Names& names) {
  Error e;
  e.kind = ErrorKind::UnknownVariant;
  if (std::size(names) == 0) {
    e.text = "unknown variant `" + std::string(name) + "`, there are no variants";
  } else {
    e.text = "unknown variant `" + std::string(name) + "`, expected " +
             variant_list(std::data(names), std::size(names));
  }
  return e;
}

}  // namespace quib::codec
