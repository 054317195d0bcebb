// Record field tables. A record declares its fields once, in declaration order; the object and
// array readers of all three read dialects (JSON text, JSON value, buffered content), the text
// and value writers and the debug form are all derived from that one table.
//
//   const Schema& record_schema(const NameValue*) {
//     static const FieldDesc fields[] = {
//         field<&NameValue::enabled>("enabled"),
//         field<&NameValue::name>("name").required(),
//     };
//     static const Schema schema{"NameValue", fields};
//     return schema;
//   }
//
// The table is found by argument-dependent lookup of `record_schema(const T*)`, declared beside
// the record. A member absent from the input keeps the value of the record's default instance
// (`T{}`), unless the field is required, or optional without a default (none in the object
// form, but its element must be present in the array form).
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

  constexpr FieldDesc required() const { FieldDesc f = *this; f.absent = Absent::Required; return f; }
  constexpr FieldDesc optional() const { FieldDesc f = *this; f.absent = Absent::Optional; return f; }
  constexpr FieldDesc masked() const { FieldDesc f = *this; f.secret = true; return f; }
  constexpr FieldDesc omitted_if_none() const {
    FieldDesc f = *this;
    f.omit_if_none = true;
    return f;
  }
  constexpr FieldDesc debug_as(std::string_view name) const {
    FieldDesc f = *this;
    f.debug_name = name;
    return f;
  }
  constexpr FieldDesc column_as(std::string_view name) const {
    FieldDesc f = *this;
    f.column = name;
    return f;
  }
  // A member that has no column (it is derived when a row is read, or not kept).
  constexpr FieldDesc not_stored() const { FieldDesc f = *this; f.stored = false; return f; }
};

enum class SchemaKind : std::uint8_t { Struct, StructVariant };

struct Schema {
  std::string_view name;  // "HttpRequest", or "Union::Variant" for a struct variant
  std::span<const FieldDesc> fields;
  SchemaKind kind = SchemaKind::Struct;
  std::string_view debug_name = {};  // empty: `name` (for a variant: the part after "::")

  // "struct HttpRequest" / "struct variant Union::Variant"
  std::string expectation() const;
  // The same followed by " with N elements" ("1 element").
  std::string expectation_with_length() const;
  std::string_view printed_name() const;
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
