// Reading and writing variant names: unit enumerations (a JSON string, or an object whose single
// member names the variant and holds null) and the variant identifiers of unions.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quib/codec/content.hpp"
#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"

namespace quib::codec {

class TextReader;

using Names = std::span<const std::string_view>;

// Exact, case-sensitive match; else the unknown-variant error listing `names` in order.
[[nodiscard]] std::expected<std::size_t, Error> variant_from_name(std::string_view name,
                                                                Names names);

// The text form of a variant: a string names it; an object's single key names it and the
// reader stops at the member's value (`in_object`), for the caller to read and then close the
// object with end_variant_text().
struct TextVariant {
  std::size_t index = 0;
  bool in_object = false;
};
[[nodiscard]] std::expected<TextVariant, Error> begin_variant_text(TextReader& reader, Names names);
[[nodiscard]] Status end_variant_text(TextReader& reader);
// The member value of a unit variant in the object form: the literal null.
[[nodiscard]] Status read_unit_payload_text(TextReader& reader);

// A unit enumeration's value index, from each dialect.
[[nodiscard]] std::expected<std::size_t, Error> read_enum_text(TextReader& reader, Names names);
[[nodiscard]] std::expected<std::size_t, Error> read_enum_value(Json&& value, Names names);
[[nodiscard]] std::expected<std::size_t, Error> read_enum_content(Content&& content, Names names);

// A variant name in buffered content: a string, or an unsigned integer taken as the position.
[[nodiscard]] std::expected<std::size_t, Error> variant_from_content(Content&& identifier,
                                                                   Names names);

// The parts of an externally tagged value: the variant's index and, for the single-key object
// form, the member's value. A missing payload means the bare-string form.
struct SplitValue {
  std::size_t index = 0;
  std::optional<Json> payload;
};
struct SplitContent {
  std::size_t index = 0;
  std::optional<Content> payload;
};
[[nodiscard]] std::expected<SplitValue, Error> split_variant_value(Json&& value, Names names);
[[nodiscard]] std::expected<SplitContent, Error> split_variant_content(Content&& content,
                                                                    Names names);

// A unit variant's payload: absent or null (and, in buffered content, an empty map).
[[nodiscard]] Status check_unit_payload_value(const std::optional<Json>& payload);
[[nodiscard]] Status check_unit_payload_content(const std::optional<Content>& payload);

}  // namespace quib::codec
