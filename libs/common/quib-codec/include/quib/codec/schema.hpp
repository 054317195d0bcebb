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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quib/codec/content.hpp"
#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"

#include <variant>
#include <vector>

namespace quib::codec {

class TextReader;

// A database column's value: NULL, INTEGER, REAL, TEXT or BLOB.
using ColumnValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

enum class Absent : std::uint8_t { Default, Required, Optional };

// The readers keep the fields met so far in one 64-bit mask.
inline constexpr std::size_t kMaxFields = 64;

// One field as the record engine sees it: the record type erased. Made only by `field<>()`
// (field.hpp), through a record's typed `Field<R>`.
struct FieldDesc {
  std::string_view key;
  Absent absent = Absent::Default;
  bool secret = false;             // masked in the debug form
  bool omit_if_none = false;       // an absent optional is left out of both writers' objects
  std::string_view debug_name;     // empty: the key in snake_case
  Status (*read_text)(TextReader&, void*) = nullptr;
  Status (*read_value)(Json&&, void*) = nullptr;
  Status (*read_content)(Content&&, void*) = nullptr;
  void (*write_text)(std::string&, const void*) = nullptr;
  Json (*write_value)(const void*) = nullptr;
  void (*write_debug)(std::string&, const void*) = nullptr;
  // The debug form of a masked field: "***", or for an optional "None" / "Some(***)".
  void (*write_masked_debug)(std::string&, const void*) = nullptr;
  // The database column: its name (empty: the key in snake_case), whether the member is stored
  // at all, and its value in and out.
  std::string_view column;
  bool stored = true;
  ColumnValue (*to_column)(const void*) = nullptr;
  Status (*from_column)(ColumnValue&&, void*) = nullptr;
  // True when the member is an empty optional (always false for other members).
  bool (*is_none)(const void*) = nullptr;
};

enum class SchemaKind : std::uint8_t { Struct, StructVariant };

// A record's table as the engine sees it. Only RecordSchema<R> builds one.
class Schema {
 public:
  std::string_view name;  // "HttpRequest", or "Union::Variant" for a struct variant
  std::span<const FieldDesc> fields;
  SchemaKind kind = SchemaKind::Struct;
  std::string_view debug_name = {};  // empty: `name` (for a variant: the part after "::")

  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // "struct HttpRequest" / "struct variant Union::Variant"
  std::string expectation() const;
  // The same followed by " with N elements" ("1 element").
  std::string expectation_with_length() const;
  std::string_view printed_name() const;

 protected:
  Schema(std::string_view name, std::span<const FieldDesc> fields, SchemaKind kind,
         std::string_view debug_name)
      : name(name), fields(fields), kind(kind), debug_name(debug_name) {}
  ~Schema() = default;
};

template <class R>
class Field;

// The table of record R: built from R's fields only, at most kMaxFields of them.
template <class R>
class RecordSchema final : public Schema {
 public:
  template <std::size_t N>
  RecordSchema(std::string_view name, const Field<R> (&fields)[N],
               SchemaKind kind = SchemaKind::Struct, std::string_view debug_name = {})
      : Schema(name, keep(fields), kind, debug_name) {
    static_assert(N <= kMaxFields, "a record's field table holds at most 64 fields");
  }
  // A record without members.
  explicit RecordSchema(std::string_view name, SchemaKind kind = SchemaKind::Struct,
                        std::string_view debug_name = {})
      : Schema(name, {}, kind, debug_name) {}

 private:
  // The engine walks one array of FieldDesc. The copy is never freed: tables are static and may
  // still be read while other statics are destroyed.
  template <std::size_t N>
  static std::span<const FieldDesc> keep(const Field<R> (&fields)[N]) {
    auto* copy = new FieldDesc[N];
    for (std::size_t i = 0; i < N; ++i) copy[i] = fields[i].desc();
    return {copy, N};
  }
};

// The generic record engine, over a record instance that already holds its default values.
Status read_record_text(TextReader& reader, const Schema& schema, void* record);
Status read_record_value(Json&& value, const Schema& schema, void* record);
Status read_record_content(Content&& content, const Schema& schema, void* record);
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
