// Test support: one JSON text read as a record three ways (the text reader, a JSON value,
// buffered content), so a test can hold every reader to the same expectation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quib/codec/codec.hpp"

namespace quib::codec::test_support {

// "ok", or the message (with its position) of the text read as a JSON value.
inline std::string json_error(std::string_view text) {
  auto value = from_json_text<Json>(text);
  return value ? "ok" : value.error().message();
}

enum class Dialect { Text, Value, Content };
inline constexpr Dialect kAll[] = {Dialect::Text, Dialect::Value, Dialect::Content};

// The content dialect reads the value only: whatever follows it is not checked.
template <class T>
[[nodiscard]] std::expected<T, Error> read(Dialect dialect, std::string_view text) {
  switch (dialect) {
    case Dialect::Text: return from_json_text<T>(text);
    case Dialect::Value: {
      auto value = from_json_text<Json>(text);
      if (!value) return std::unexpected(value.error());
      return from_json_value<T>(std::move(*value));
    }
    case Dialect::Content: {
      TextReader reader(text);
      Content content;
      if (auto s = reader.parse_content(content); !s) return std::unexpected(s.error());
      return from_content<T>(std::move(content));
    }
  }
  return std::unexpected(Error::custom("dialect"));
}

// "ok", or the error's text without its position.
template <class T>
std::string outcome(Dialect dialect, std::string_view text) {
  auto result = read<T>(dialect, text);
  return result ? "ok" : result.error().text;
}

// The record's fields as a JSON array, in declaration order: the array form of the record.
template <class T>
Json as_array(const T& record) {
  Json array = Json::array();
  for (const auto& f : schema_of<T>().fields) array.push_back(f.write_value(&record));
  return array;
}

}  // namespace quib::codec::test_support
