// Variant names in the three read dialects.
#include "quib/codec/enums.hpp"

#include "quib/codec/describe.hpp"
#include "quib/codec/number_text.hpp"
#include "quib/codec/text_reader.hpp"

namespace quib::codec {
namespace {

// Shared by the JSON tree and the buffered content readers, so both word these errors alike.
constexpr std::string_view kSingleKey = "map with a single key";
constexpr std::string_view kStringOrMap = "string or map";

}  // namespace

// The match is exact, case included, and the result is the position in `names`: callers depend on
// the order of that list. If a name were listed twice, the first position would win.
std::expected<std::size_t, Error> variant_from_name(std::string_view name, Names names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(Error::unknown_variant(name, names));
}

// Reads "A" whole, but of {"A": payload} only the part up to the colon. When in_object is true the
// caller must read the payload and then call end_variant_text, which closes the object and gives
// back the nesting level taken here.
std::expected<TextVariant, Error> begin_variant_text(TextReader& reader, Names names) {
  const int c = reader.peek_ws();
  std::string_view name;
  if (c == '"') {
    if (auto s = reader.parse_string_view(name); !s) return std::unexpected(std::move(s.error()));
    auto index = variant_from_name(name, names);
    // variant_from_name knows nothing of the reader, so its error goes through locate() before it
    // is returned.
    if (!index) return std::unexpected(reader.locate(std::move(index.error())));
    return TextVariant{*index, false};
  }
  if (c == TextReader::kEnd) {
    return std::unexpected(reader.error_at_pos(ErrorKind::Eof, "EOF while parsing a value"));
  }
  if (c != '{') return std::unexpected(reader.error_at_peek(ErrorKind::Syntax, "expected value"));

  // Counts the object against the reader's nesting before its brace is consumed; leave() in
  // end_variant_text is the counterpart.
  if (auto s = reader.enter(); !s) return std::unexpected(std::move(s.error()));
  reader.advance();
  const int k = reader.peek_ws();
  // An empty object names no variant, so {} is an error here.
  if (k == '}') return std::unexpected(reader.error_at_peek(ErrorKind::Syntax, "expected value"));
  if (k == TextReader::kEnd) {
    return std::unexpected(reader.error_at_peek(ErrorKind::Eof, "EOF while parsing an object"));
  }
  if (k != '"') {
    return std::unexpected(reader.error_at_peek(ErrorKind::Syntax, "key must be a string"));
  }
  if (auto s = reader.parse_string_view(name); !s) return std::unexpected(std::move(s.error()));
  auto index = variant_from_name(name, names);
  if (!index) return std::unexpected(reader.locate(std::move(index.error())));
  if (auto s = reader.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  // The reader now stands right after the colon, with the payload unread.
  return TextVariant{*index, true};
}

Status read_unit_payload_text(TextReader& reader) {
  const int v = reader.peek_ws();
  // Only null counts as a unit payload in text. An empty object is refused, though
  // check_unit_payload_content lets one pass.
  if (v == 'n') return reader.parse_ident("null");
  if (v == TextReader::kEnd) {
    return std::unexpected(reader.error_at_pos(ErrorKind::Eof, "EOF while parsing a value"));
  }
  return std::unexpected(reader.invalid_type("unit"));
}

Status end_variant_text(TextReader& reader) {
  // Undoes the enter() of begin_variant_text, so call this only for a variant with in_object set.
  reader.leave();
  const int end = reader.peek_ws();
  if (end == '}') {
    reader.advance();
    return {};
  }
  if (end == TextReader::kEnd) {
    return std::unexpected(reader.error_at_peek(ErrorKind::Eof, "EOF while parsing an object"));
  }
  // A comma lands here as well: {"A":null,"B":null} fails after the first member, since an object
  // holds exactly one variant.
  return std::unexpected(reader.error_at_peek(ErrorKind::Syntax, "expected value"));
}

std::expected<std::size_t, Error> read_enum_text(TextReader& reader, Names names) {
  auto variant = begin_variant_text(reader, names);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The string form has no payload and opened no object, so both steps are skipped: "A" and
  // {"A":null} give the same index.
  if (variant->in_object) {
    if (auto s = read_unit_payload_text(reader); !s) return std::unexpected(std::move(s.error()));
    if (auto s = end_variant_text(reader); !s) return std::unexpected(std::move(s.error()));
  }
  return variant->index;
}

std::expected<SplitValue, Error> split_variant_value(Json&& value, Names names) {
  if (value.is_string()) {
    auto index = variant_from_name(value.get_ref<const std::string&>(), names);
    if (!index) return std::unexpected(std::move(index.error()));
    // No payload at all is kept apart from a null one: "A" gives nullopt, {"A":null} gives a
    // payload holding null.
    return SplitValue{*index, std::nullopt};
  }
  if (value.is_object()) {
    auto& object = value.get_ref<Json::object_t&>();
    // This must precede object.begin(), which may not be dereferenced on an empty object.
    if (object.size() != 1) return std::unexpected(Error::invalid_value("map", kSingleKey));
    auto& [key, member] = *object.begin();
    auto index = variant_from_name(key, names);
    if (!index) return std::unexpected(std::move(index.error()));
    // The payload is moved out of the tree, so `value` must not be read after success.
    return SplitValue{*index, std::move(member)};
  }
  return std::unexpected(Error::invalid_type(describe_json(value), kStringOrMap));
}

Status check_unit_payload_value(const std::optional<Json>& payload) {
  // Null and absent are equal here; anything else, {} included, is an invalid type.
  if (!payload || payload->is_null()) return {};
  return std::unexpected(Error::invalid_type(describe_json(*payload), "unit"));
}

std::expected<std::size_t, Error> read_enum_value(Json&& value, Names names) {
  auto split = split_variant_value(std::move(value), names);
  if (!split) return std::unexpected(std::move(split.error()));
  // The payload is checked after the name, so an unknown variant is reported even if its payload
  // is wrong too.
  if (auto s = check_unit_payload_value(split->payload); !s) return std::unexpected(s.error());
  return split->index;
}

std::expected<std::size_t, Error> variant_from_content(Content&& identifier, Names names) {
  switch (identifier.kind()) {
    case Content::Kind::String: return variant_from_name(identifier.as_string(), names);
    case Content::Kind::U64: {
      const std::uint64_t n = identifier.as_u64();
      // Compared at 64 bits before the cast, so a huge index cannot be cut down to a valid one.
      // With three names 0 to 2 pass, and 3 reports "variant index 0 <= i < 3".
      if (n < names.size()) return static_cast<std::size_t>(n);
      std::string expected = "variant index 0 <= i < ";
      append_u64(expected, names.size());
      return std::unexpected(Error::invalid_value(describe_u64(n), expected));
    }
    default:
      // Signed integers are refused too; only the U64 kind serves as an index.
      return std::unexpected(Error::invalid_type(identifier.describe(), "variant identifier"));
  }
}

std::expected<SplitContent, Error> split_variant_content(Content&& content, Names names) {
  if (content.kind() == Content::Kind::String) {
    auto index = variant_from_name(content.as_string(), names);
    if (!index) return std::unexpected(std::move(index.error()));
    return SplitContent{*index, std::nullopt};
  }
  if (content.kind() == Content::Kind::Map) {
    auto& entries = content.as_map();
    // Entries are a list that keeps repeated keys, so A:1, A:2 counts as two and is refused.
    if (entries.size() != 1) return std::unexpected(Error::invalid_value("map", kSingleKey));
    auto index = variant_from_name(entries.front().first, names);
    if (!index) return std::unexpected(std::move(index.error()));
    // Moves the payload out, leaving `content` with an emptied entry.
    return SplitContent{*index, std::move(entries.front().second)};
  }
  return std::unexpected(Error::invalid_type(content.describe(), kStringOrMap));
}

Status check_unit_payload_content(const std::optional<Content>& payload) {
  if (!payload || payload->is_unit()) return {};
  // Buffered content also takes an empty map as unit, unlike check_unit_payload_value.
  if (payload->kind() == Content::Kind::Map && payload->as_map().empty()) return {};
  return std::unexpected(Error::invalid_type(payload->describe(), "unit"));
}

std::expected<std::size_t, Error> read_enum_content(Content&& content, Names names) {
  auto split = split_variant_content(std::move(content), names);
  if (!split) return std::unexpected(std::move(split.error()));
  if (auto s = check_unit_payload_content(split->payload); !s) return std::unexpected(s.error());
  return split->index;
}

}  // namespace quib::codec
