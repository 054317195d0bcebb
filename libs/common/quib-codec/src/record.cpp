// The record engine: object and array forms in the three read dialects, and the writers, all
// driven by a record's field table. The dialects differ only where their callers rely on it:
// surplus array elements, the order in which object members are met, and error positions.
#include <algorithm>

#include "bytes.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/codec/json.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/number_text.hpp"
#include "quib/codec/schema.hpp"
#include "quib/codec/text_reader.hpp"

namespace quib::codec {
namespace {

constexpr int kUnknownField = -1;

// `hint` is the field expected next: members usually come in declaration order, so trying it
// first saves the search.
int find_field(const Schema& schema, std::string_view key, std::size_t hint = 0) {
  // The hint is an attempt, not a promise: if it is out of range or names another field, the whole
  // table is searched from the start.
  const auto& fields = schema.fields;
  if (hint < fields.size() && fields[hint].key == key) return static_cast<int>(hint);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return kUnknownField;
}

// The index must lie in 0 to 63, because shifting a 64-bit value by 64 or more is undefined. That
// ties the `seen` masks to tables of at most 64 fields.
std::uint64_t bit(int index) { return std::uint64_t{1} << index; }

// After the last member: a required field not given fails, the rest keep their defaults.
[[nodiscard]] Status check_missing(const Schema& schema, std::uint64_t seen) {
  const std::size_t n = schema.fields.size();
  // With 3 fields the full mask is bit(3) - 1 = 7. A table of 64 fields skips this shortcut, as
  // bit(64) would be undefined, and takes the loop below.
  if (n < 64 && seen == bit(static_cast<int>(n)) - 1) return {};  // every field given
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDesc& f = schema.fields[i];
    if ((seen & bit(static_cast<int>(i))) == 0 && f.absent == Absent::Required) {
      return std::unexpected(Error::missing_field(f.key));
    }
  }
  return {};
}

// An array that ended before field `from`: defaulted fields are filled, the first field without
// a default fails with its position.
[[nodiscard]] Status check_short_array(const Schema& schema, std::size_t from) {
  for (std::size_t i = from; i < schema.fields.size(); ++i) {
    // This test is stricter than the one in check_missing: there only Required fails, here
    // everything but Default does. The array `[1, 2]` for three fields without defaults fails at i
    // = 2, which is also the length reported.
    if (schema.fields[i].absent != Absent::Default) {
      return std::unexpected(Error::invalid_length(i, schema.expectation_with_length()));
    }
  }
  return {};
}

}  // namespace

std::string Schema::expectation() const {
  std::string out = kind == SchemaKind::Struct ? "struct " : "struct variant ";
  out.append(name);
  return out;
}

// For a struct named P with one field this gives "struct P with 1 element".
std::string Schema::expectation_with_length() const {
  std::string out = expectation();
  out += " with ";
  append_u64(out, fields.size());
  out += fields.size() == 1 ? " element" : " elements";
  return out;
}

// An explicit debug name wins. Otherwise the part after the last "::" is used, so "Shape::Circle"
// prints as "Circle" and a name without "::" prints whole.
std::string_view Schema::printed_name() const {
  if (!debug_name.empty()) return debug_name;
  const auto sep = name.rfind("::");
  return sep == std::string_view::npos ? name : name.substr(sep + 2);
}

Status FieldDesc::check_path(const void* record) const {
  // Paths are short, and only path fields come here: their value form is the simplest walk
  // over a text, a list of texts or an absent one alike.
  const Json value = write_value(record);
  auto holds_nul = [](const Json& text) {
    return text.is_string() && codec::holds_nul(text.get_ref<const std::string&>());
  };
  bool nul = holds_nul(value);
  // An array is not a string, so the check above gave false for it and nothing is lost by
  // overwriting the result. An absent path is neither string nor array and passes.
  if (value.is_array()) nul = std::any_of(value.begin(), value.end(), holds_nul);
  if (!nul) return {};
  std::string text = "invalid value: `";
  text.append(key).append("` holds a NUL byte, which no file path can hold");
  return std::unexpected(Error{ErrorKind::InvalidValue, std::move(text)});
}

// Expects the reader inside an object whose level was taken with enter(), and gives that level
// back itself. `first` tells whether a member has already been read from the object; a non-empty
// `reserved` is a key that must not turn up among the remaining members.
Status read_record_members_text(TextReader& reader, const Schema& schema, void* record, bool first,
                                std::string_view reserved) {
  std::uint64_t seen = 0;
  // The view may point into the reader's scratch buffer, which a later string can overwrite. Each
  // use of it therefore comes before the member's value is read, and the duplicate error below
  // quotes the table's key.
  std::string_view key;
  std::size_t next = 0;
  const auto& fields = schema.fields;
  for (;;) {
    const std::string_view expected = next < fields.size() ? fields[next].key : std::string_view();
    auto more = reader.next_key(first, key, expected);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Tested ahead of the table lookup, so a reserved key is refused whether or not the schema has
    // a field of that name.
    if (!reserved.empty() && key == reserved) {
      return std::unexpected(reader.locate(Error::duplicate_field(reserved)));
    }
    // next_key returns `expected` itself when its short path matched, so equal pointers prove the
    // field is number `next` without a search. A key read from the text points elsewhere and is
    // looked up.
    const int index = key.data() == expected.data() && !expected.empty()
                          ? static_cast<int>(next)
                          : find_field(schema, key, next);
    // An unknown member is still checked for syntax while it is skipped. `next` stays as it was,
    // so the member after it is tried against the same expected field.
    if (index == kUnknownField) {
      if (auto s = reader.parse_colon(); !s) return s;
      if (auto s = reader.skip_value(); !s) return s;
      continue;
    }
    // Checked before the value is read, so the first value is not overwritten and the error is
    // placed right after the repeated key.
    if (seen & bit(index)) {
      return std::unexpected(reader.locate(Error::duplicate_field(schema.fields[index].key)));
    }
    seen |= bit(index);
    next = static_cast<std::size_t>(index) + 1;
    // A colon directly after the key is taken here; parse_colon deals with whitespace before it
    // and with the errors.
    if (reader.peek() == ':') {
      reader.advance();
    } else if (auto s = reader.parse_colon(); !s) {
      return s;
    }
    if (auto s = schema.fields[index].read_text(reader, record); !s) return s;
  }
  // next_key has left the closing brace unread. A missing field is thus reported at the position
  // just before the brace, and end_map then consumes it.
  reader.leave();
  if (auto s = check_missing(schema, seen); !s) return std::unexpected(reader.locate(s.error()));
  return reader.end_map();
}

Status read_record_text(TextReader& reader, const Schema& schema, void* record) {
  const int c = reader.peek_ws();
  if (c == '{') {
    // The level is taken before the bracket is consumed, so a recursion limit error points at the
    // bracket itself.
    if (auto s = reader.enter(); !s) return s;
    reader.advance();
    return read_record_members_text(reader, schema, record, true, {});
  }
  if (c == '[') {
    if (auto s = reader.enter(); !s) return s;
    reader.advance();
    bool first = true;
    // At most one element per field is read. If the array goes on after the last field, end_seq
    // finds the comma and reports trailing characters, or a trailing comma for `[1,2,]`.
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (auto s = check_short_array(schema, i); !s) {
          return std::unexpected(reader.locate(s.error()));
        }
        break;
      }
      if (auto s = schema.fields[i].read_text(reader, record); !s) return s;
    }
    reader.leave();
    return reader.end_seq();
  }
  return std::unexpected(reader.invalid_type(schema.expectation()));
}

Status read_record_value(Json&& value, const Schema& schema, void* record) {
  if (value.is_object()) {
    std::uint64_t seen = 0;
    // A Json object holds a key once at most, so `seen` serves the missing-field check alone.
    // Members come in the order the Json object iterates them, which decides which of several
    // errors is reported.
    for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
      const int index = find_field(schema, key);
      if (index == kUnknownField) continue;
      seen |= bit(index);
      if (auto s = schema.fields[index].read_value(std::move(member), record); !s) return s;
    }
    return check_missing(schema, seen);
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    // The shared part is read first, so a bad element among the known fields is reported ahead of
    // a wrong length.
    const std::size_t count = std::min(elements.size(), schema.fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto s = schema.fields[i].read_value(std::move(elements[i]), record); !s) return s;
    }
    if (elements.size() < schema.fields.size()) return check_short_array(schema, elements.size());
    if (elements.size() > schema.fields.size()) {
      return std::unexpected(Error::invalid_length(elements.size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(Error::invalid_type(describe_json(value), schema.expectation()));
}

Status read_record_content(Content&& content, const Schema& schema, void* record) {
  if (content.kind() == Content::Kind::Map) {
    std::uint64_t seen = 0;
    // Buffered content keeps repeated keys, so unlike the Json form it needs the duplicate check.
    // No position is known here, and the errors carry none.
    for (auto& [key, member] : content.as_map()) {
      const int index = find_field(schema, key);
      if (index == kUnknownField) continue;
      if (seen & bit(index)) {
        return std::unexpected(Error::duplicate_field(schema.fields[index].key));
      }
      seen |= bit(index);
      if (auto s = schema.fields[index].read_content(std::move(member), record); !s) return s;
    }
    return check_missing(schema, seen);
  }
  if (content.kind() == Content::Kind::Seq) {
    auto& elements = content.as_seq();
    const std::size_t count = std::min(elements.size(), schema.fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto s = schema.fields[i].read_content(std::move(elements[i]), record); !s) return s;
    }
    if (elements.size() < schema.fields.size()) return check_short_array(schema, elements.size());
    if (elements.size() > schema.fields.size()) {
      std::string expected;
      append_u64(expected, schema.fields.size());
      expected += schema.fields.size() == 1 ? " element in sequence" : " elements in sequence";
      return std::unexpected(Error::invalid_length(elements.size(), expected));
    }
    return {};
  }
  return std::unexpected(Error::invalid_type(content.describe(), schema.expectation()));
}

void write_record_members_text(std::string& out, const Schema& schema, const void* record,
                               bool comma_first) {
  // `comma_first` is true when the object already has members. Later the flag is set only after a
  // field is written, so omitted fields leave no stray comma.
  bool comma = comma_first;
  for (const FieldDesc& f : schema.fields) {
    if (f.omit_if_none && f.is_none(record)) continue;
    // The separator, the quoted key and the colon in one step.
    const std::size_t at = out.size();
    const std::size_t n = f.key.size();
    // n + 4 is the largest size needed: comma, two quotation marks and colon. The callback returns
    // the length really used, one less without the comma. The key is copied unescaped, so it must
    // be text that stands for itself in JSON.
    out.resize_and_overwrite(at + n + 4, [&](char* p, std::size_t) {
      p += at;
      if (comma) *p++ = ',';
      *p++ = '"';
      bytes::copy(p, f.key.data(), n);
      p += n;
      *p++ = '"';
      *p++ = ':';
      return at + n + 3 + (comma ? 1 : 0);
    });
    comma = true;
    f.write_text(out, record);
  }
}

void write_record_text(std::string& out, const Schema& schema, const void* record) {
  out.push_back('{');
  write_record_members_text(out, schema, record, false);
  out.push_back('}');
}

// Assigns into the object it is given, so members already there stay unless a field has the same
// key.
void write_record_members_value(Json& object, const Schema& schema, const void* record) {
  for (const FieldDesc& f : schema.fields) {
    if (f.omit_if_none && f.is_none(record)) continue;
    object[std::string(f.key)] = f.write_value(record);
  }
}

// Prints `Name { a: 1, b: 2 }`, or just the name for a schema without fields. omit_if_none is not
// consulted, so absent fields are printed too, and secret fields go through the masking writer.
void write_record_debug(std::string& out, const Schema& schema, const void* record) {
  out.append(schema.printed_name());
  if (schema.fields.empty()) return;
  out += " { ";
  bool first = true;
  for (const FieldDesc& f : schema.fields) {
    if (!first) out += ", ";
    first = false;
    if (f.debug_name.empty()) {
      append_snake_case(out, f.key);
    } else {
      out.append(f.debug_name);
    }
    out += ": ";
    if (f.secret) {
      f.write_masked_debug(out, record);
    } else {
      f.write_debug(out, record);
    }
  }
  out += " }";
}

// "maxSize" becomes "max_size", and a leading capital gives a leading underscore: "Size" becomes
// "_size". Bytes beyond ASCII pass unchanged.
void append_snake_case(std::string& out, std::string_view camel) {
  for (const char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
}

// "max_size" becomes "MaxSize". Underscores are dropped even when doubled, and a digit uses up the
// pending capital, so "a_1b" becomes "A1b".
void append_pascal_case(std::string& out, std::string_view snake) {
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
}

}  // namespace quib::codec
