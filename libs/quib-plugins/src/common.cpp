// Field tables and names of the protocol's shared value types.
#include "quib/plugins/events_common.hpp"

#include "quib/codec/codec.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/number_text.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::Names;
using codec::RecordSchema;

// Supplies the building blocks that other payloads are made from: tagged primitive values, the
// text names of enumerations, two small schemas and a debug printer for JSON values. The primitive
// overloads wrap a C++ value in the tag matching its type, and json_primitive_from_value relies on
// them. The enum_names and record_schema overloads are picked by argument type alone. The debug
// printer calls itself for nested values and feeds error messages.
JsonPrimitive primitive(std::string text) { return Tagged<"string", std::string>{std::move(text)}; }
// Needed for string literals: without this overload a const char* would convert to bool, a
// built-in conversion that ranks above constructing a std::string, and "abc" would become the
// boolean true.
JsonPrimitive primitive(const char* text) { return primitive(std::string(text)); }
// An integer argument is ambiguous between this overload and the bool one, so callers cast to
// double first, as json_primitive_from_value does.
JsonPrimitive primitive(double number) { return Tagged<"number", double>{number}; }
JsonPrimitive primitive(bool flag) { return Tagged<"boolean", bool>{flag}; }
JsonPrimitive null_primitive() { return Tagged<"null">{}; }

// The parameter has no name because only its type matters. The array is static so that it still
// exists once the function has returned; the same holds for the other name lists.
Names enum_names(RenderPurpose) {
  static constexpr std::string_view names[] = {"send", "preview"};
  return names;
}
Names enum_names(IconName) {
  static constexpr std::string_view names[] = {"alert_triangle", "check", "check_circle",
                                               "chevron_down",   "copy",  "info",
                                               "pin",            "search", "trash"};
  return names;
}
Names enum_names(Color) {
  static constexpr std::string_view names[] = {"primary", "secondary", "info",  "success",
                                               "notice",  "warning",   "danger"};
  return names;
}
Names enum_names(PromptFormSize) {
  static constexpr std::string_view names[] = {"sm", "md", "lg", "full", "dynamic"};
  return names;
}
Names enum_names(PreviewType) {
  static constexpr std::string_view names[] = {"live", "click", "none"};
  return names;
}
Names enum_names(CompletionOptionType) {
  static constexpr std::string_view names[] = {"constant", "variable"};
  return names;
}
Names enum_names(EditorLanguage) {
  static constexpr std::string_view names[] = {
      "text",   "javascript", "json", "html",   "xml",         "graphql", "markdown", "c",
      "clojure", "csharp",    "go",   "http",   "java",        "kotlin",  "objective_c",
      "ocaml",  "php",        "powershell", "python", "r",     "ruby",    "shell",    "swift"};
  return names;
}

const RecordSchema<EmptyPayload>& record_schema(const EmptyPayload*) {
  // With no field array to deduce from, the template argument has to be written out.
  static const RecordSchema<EmptyPayload> schema{"EmptyPayload"};
  return schema;
}

const RecordSchema<HttpHeader>& record_schema(const HttpHeader*) {
  static const Field<HttpHeader> fields[] = {
      field<&HttpHeader::name>("name"),
      field<&HttpHeader::value>("value"),
  };
  static const RecordSchema schema{"HttpHeader", fields};
  return schema;
}

// Appends to out without clearing it, so callers can put a prefix there first. Nested values
// recurse, one call per level: [1, null, [true]] prints as Array [Number(1), Null, Array
// [Bool(true)]].
void JsonValueCodec::write_debug(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "Null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case Json::value_t::number_integer:
      out += "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
      return;
    // Unsigned numbers have their own case because values above the signed 64-bit maximum, such as
    // 18446744073709551615, would come out negative through std::int64_t.
    case Json::value_t::number_unsigned:
      out += "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
      return;
    case Json::value_t::number_float:
      out += "Number(";
      codec::append_f64_debug(out, value.get<double>());
      out.push_back(')');
      return;
    case Json::value_t::string:
      out += "String(";
      // Reads the string by reference, which avoids copying a possibly long text just to print it.
      codec::Codec<std::string>::write_debug(out, value.get_ref<const std::string&>());
      out.push_back(')');
      return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const Json& element : value) {
        // The separator goes before every element but the first, so an empty array prints as
        // "Array []" with nothing to trim.
        if (!first) out += ", ";
        first = false;
        write_debug(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys are written by the string codec directly, without the String(...) wrapper that
        // string values get.
        codec::Codec<std::string>::write_debug(out, key);
        out += ": ";
        write_debug(out, member);
      }
      out.push_back('}');
      return;
    }
    // Reached by the library's kinds with no JSON counterpart, binary and discarded, which print
    // like null.
    default: out += "Null"; return;
  }
}

}  // namespace quib::plugins
