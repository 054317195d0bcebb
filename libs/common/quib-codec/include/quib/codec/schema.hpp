// Record field tables. A record declares its fields once, in declaration order; the object and
// array readers of all three read dialects (JSON text, JSON value, buffered content), the text
// and value writers and the debug form are all derived from that one table.
//
//   const RecordSchema<NameValue>& record_schema(const NameValue*) {
//     static const Field<NameValue> fields[] = {
//         field<&NameValue::enabled>("enabled"),
//         field<&NameValue::name>("name").required(),
//     };
//     static const RecordSchema schema{"NameValue", fields};
//     return schema;
//   }
//
// The table is found by argument-dependent lookup of `record_schema(const T*)`, declared beside
// the record. A table and each of its fields are typed by their record, so a member of another
// record, or another record's table, does not compile. A member absent from the input keeps the
// value of the record's default instance (`T{}`), unless the field is required, or optional
// without a default (none in the object form, but its element must be present in the array form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quib/codec/content.hpp"
#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"

namespace quib::codec {

class TextReader;

// A database column's value: NULL, INTEGER, REAL, TEXT or BLOB.
using ColumnValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
// A column's value as written: JSON columns refuse a value their reader could not read back.
using ColumnResult = std::expected<ColumnValue, Error>;

enum class Absent : std::uint8_t { Default, Required, Optional };

// The readers keep the fields met so far in one 64-bit mask.
inline constexpr std::size_t kMaxFields = 64;

// The conversions of one member type under one JSON codec, shared by every member of that type
// and codec. Each takes the member's address.
struct MemberCodecOps {
  Status (*read_text)(TextReader&, void*);
  Status (*read_value)(Json&&, void*);
  Status (*read_content)(Content&&, void*);
  void (*write_text)(std::string&, const void*);
  Json (*write_value)(const void*);
  void (*write_debug)(std::string&, const void*);
  // The debug form of a masked member: "***", or for an optional "None" / "Some(***)".
  void (*write_masked_debug)(std::string&, const void*);
  // True when the member is an empty optional (always false for other members).
  bool (*is_none)(const void*);
  // The JSON type the member reads, as help texts name it ("string", "array of integer").
  void (*write_type)(std::string&);
  // The table of the record the member holds, itself or as the element of a list or an
  // optional, for help texts to list its members; null for other members.
  const class Schema* (*nested_schema)();
};

// The same for one member type under one column codec.
struct MemberColumnOps {
  ColumnResult (*to_column)(const void*);
  Status (*from_column)(ColumnValue&&, void*);
  // A text member stored as it is: the member itself, which a writer may bind without a copy
  // (a stream's message texts may be megabytes); null for every other member.
  const std::string* (*stored_text)(const void*);
  // The same for a member of bytes stored as a BLOB (a stream's messages).
  const std::vector<std::uint8_t>* (*stored_bytes)(const void*);
};

// One field as the record engine sees it: the record type erased. Made only by `field<>()`
// (field.hpp), through a record's typed `Field<R>`. All that is particular to the member is
// where it lies in its record; the conversions are those of its type.
struct FieldDesc {
  std::string_view key;
  Absent absent = Absent::Default;
  bool secret = false;             // masked in the debug form
  bool omit_if_none = false;       // an absent optional is left out of both writers' objects
  bool stored = true;              // false: the member has no database column
  // A file or directory on the caller's side: a relative one names a place in the caller's
  // working directory, not the running copy's.
  bool caller_path = false;
  // The text names a file or directory (every caller path does): a NUL byte in it, which the
  // system calls would read as its end, fails the read with the field's key.
  bool path = false;
  std::string_view debug_name;     // empty: the key in snake_case
  std::string_view column;         // empty: the key in snake_case
  std::size_t offset = 0;          // of the member within its record
  const MemberCodecOps* codec = nullptr;
  const MemberColumnOps* column_codec = nullptr;

  [[nodiscard]] Status read_text(TextReader& r, void* record) const {
    auto read = codec->read_text(r, member(record));
    return read && path ? check_path(record) : read;
  }
  [[nodiscard]] Status read_value(Json&& v, void* record) const {
    auto read = codec->read_value(std::move(v), member(record));
    return read && path ? check_path(record) : read;
  }
  [[nodiscard]] Status read_content(Content&& c, void* record) const {
    auto read = codec->read_content(std::move(c), member(record));
    return read && path ? check_path(record) : read;
  }
  void write_text(std::string& out, const void* record) const {
    codec->write_text(out, member(record));
  }
  Json write_value(const void* record) const { return codec->write_value(member(record)); }
  void write_debug(std::string& out, const void* record) const {
    codec->write_debug(out, member(record));
  }
  void write_masked_debug(std::string& out, const void* record) const {
    codec->write_masked_debug(out, member(record));
  }
  bool is_none(const void* record) const { return codec->is_none(member(record)); }
  void write_type(std::string& out) const { codec->write_type(out); }
  const Schema* nested_schema() const { return codec->nested_schema(); }
  [[nodiscard]] ColumnResult to_column(const void* record) const {
    return column_codec->to_column(member(record));
  }
  [[nodiscard]] Status from_column(ColumnValue&& value, void* record) const {
    return column_codec->from_column(std::move(value), member(record));
  }
  // The member when its column is its text as it is (to_column would give a copy of it).
  const std::string* stored_text(const void* record) const {
    return column_codec->stored_text(member(record));
  }
  const std::vector<std::uint8_t>* stored_bytes(const void* record) const {
    return column_codec->stored_bytes(member(record));
  }

 private:
  // The member of a path field as read: refused when one of its texts holds a NUL byte.
  [[nodiscard]] Status check_path(const void* record) const;
  void* member(void* record) const { return static_cast<std::byte*>(record) + offset; }
  const void* member(const void* record) const {
    return static_cast<const std::byte*>(record) + offset;
  }
};

enum class SchemaKind : std::uint8_t { Struct, StructVariant };

// A record's table as the engine sees it. Only RecordSchema<R> builds one.
class Schema {
 public:
  std::string_view name;  // "HttpRequest", or "Union::Variant" for a struct variant
  std::span<const FieldDesc> fields;
  SchemaKind kind = SchemaKind::Struct;
  std::string_view debug_name = {};  // empty: `name` (for a variant: the part after "::")
  // A record holding the defaults, whose members help texts show; null for a record without
  // members.
  const void* defaults = nullptr;

  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // "struct HttpRequest" / "struct variant Union::Variant"
  std::string expectation() const;
  // The same followed by " with N elements" ("1 element").
  std::string expectation_with_length() const;
  std::string_view printed_name() const;

 protected:
  Schema(std::string_view name_, std::span<const FieldDesc> fields_, SchemaKind kind_,
         std::string_view debug_name_, const void* defaults_ = nullptr)
      : name(name_), fields(fields_), kind(kind_), debug_name(debug_name_), defaults(defaults_) {}
  ~Schema() = default;
};

template <class R>
class Field;

// The table of record R: built from R's fields only, at most kMaxFields of them.
template <class R>
class RecordSchema final : public Schema {
 public:
  template <std::size_t N>
  RecordSchema(std::string_view name_, const Field<R> (&fields_)[N],
               SchemaKind kind_ = SchemaKind::Struct, std::string_view debug_name_ = {})
      : RecordSchema(name_, fields_, kind_, debug_name_, new R{}) {}
  // A record without members.
  explicit RecordSchema(std::string_view name_, SchemaKind kind_ = SchemaKind::Struct,
                        std::string_view debug_name_ = {})
      : Schema(name_, {}, kind_, debug_name_) {}

 private:
  // The engine walks one array of FieldDesc. The copy, and the default record its offsets are
  // measured on (so that the engine finds a member by an addition rather than a call per field),
  // are never freed: tables are static and may still be read while other statics are destroyed.
  template <std::size_t N>
  RecordSchema(std::string_view name_, const Field<R> (&fields_)[N], SchemaKind kind_,
               std::string_view debug_name_, const R* defaults_)
      : Schema(name_, keep(fields_, *defaults_), kind_, debug_name_, defaults_) {
    static_assert(N <= kMaxFields, "a record's field table holds at most 64 fields");
  }
  template <std::size_t N>
  static std::span<const FieldDesc> keep(const Field<R> (&fields)[N], const R& probe) {
    auto* copy = new FieldDesc[N];
    for (std::size_t i = 0; i < N; ++i) copy[i] = fields[i].placed_in(probe);
    return {copy, N};
  }
};

// The table of a struct variant, one alternative of a union ("Union::Variant"), built once.
template <class R, std::size_t N>
const RecordSchema<R>& variant_schema(std::string_view name, const Field<R> (&fields)[N]) {
  static const RecordSchema<R> schema{name, fields, SchemaKind::StructVariant};
  return schema;
}

// The generic record engine, over a record instance that already holds its default values.
[[nodiscard]] Status read_record_text(TextReader& reader, const Schema& schema, void* record);
// The members of an object whose opening brace the reader has passed (and, unless `first`, some
// members too), through its closing brace. A member named `reserved` (a union's tag, read by the
// caller already) fails as a repeated one.
[[nodiscard]] Status read_record_members_text(TextReader& reader, const Schema& schema, void* record,
                                              bool first, std::string_view reserved);
[[nodiscard]] Status read_record_value(Json&& value, const Schema& schema, void* record);
[[nodiscard]] Status read_record_content(Content&& content, const Schema& schema, void* record);
// Object members without the braces, each preceded by a comma when `comma_first` (for records
// written after a union tag).
void write_record_members_text(std::string& out, const Schema& schema, const void* record,
                               bool comma_first);
void write_record_text(std::string& out, const Schema& schema, const void* record);
void write_record_members_value(Json& object, const Schema& schema, const void* record);
void write_record_debug(std::string& out, const Schema& schema, const void* record);

// "createdAt" -> "created_at", for debug field names.
void append_snake_case(std::string& out, std::string_view camel);
// "client_message" -> "ClientMessage", for debug variant names.
void append_pascal_case(std::string& out, std::string_view snake);

}  // namespace quib::codec
