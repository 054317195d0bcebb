// The codec of every member type, and the entry points that read and write whole values.
//
// Codec<T> gives, for one C++ type, its readers from JSON text, from a JSON value and from
// buffered content, its compact text writer, its JSON-value writer and its debug form:
//   static Status read_text(TextReader&, T&);
//   static Status read_value(Json&&, T&);
//   static Status read_content(Content&&, T&);
//   static void write_text(std::string&, const T&);
//   static Json write_value(const T&);
//   static void write_debug(std::string&, const T&);
//   static void append_type_name(std::string&);   (the JSON type, for help texts)
// Records (with a field table), unit enumerations, lists, maps, options, numbers, texts,
// date-times and JSON values are covered here; unions in unions.hpp.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quib/codec/content.hpp"
#include "quib/codec/date_time.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/enums.hpp"
#include "quib/codec/error.hpp"
#include "quib/codec/json.hpp"
#include "quib/codec/number_text.hpp"
#include "quib/codec/schema.hpp"
#include "quib/codec/text_reader.hpp"
#include "quib/codec/text_writer.hpp"

namespace quib::codec {

// The primary template is declared but never defined, so naming a type that no specialization
// covers fails to compile instead of falling back to some default form. Lists, maps and options
// call Codec of their inner type, so support for a nested type is settled while compiling too. A
// type that met both the Record and the UnitEnum concept would be ambiguous here.
template <class T, class Enable = void>
struct Codec;

// The JSON type codec C reads, as help texts name it ("string", "array of integer", ...).
template <class C>
void append_type_name_of(std::string& out) {
  // The type name is the one optional part of a codec. A codec without the function still
  // compiles, and help texts then say "value" for it, also inside a longer name such as "array of
  // value".
  if constexpr (requires { C::append_type_name(out); }) {
    C::append_type_name(out);
  } else {
    out += "value";
  }
}

// Lists reserve room for their elements up front, but never more than this much.
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;

// ---- records -------------------------------------------------------------------------------

// A type with a field table of its own: `const RecordSchema<T>& record_schema(const T*)`.
template <class T>
concept Record = requires(const T* p) {
  { record_schema(p) } -> std::same_as<const RecordSchema<T>&>;
};

// The null pointer is only a tag that selects the overload of record_schema for T by
// argument-dependent lookup. An overload must therefore never dereference its argument.
template <Record T>
const RecordSchema<T>& schema_of() {
  return record_schema(static_cast<const T*>(nullptr));
}

// Nothing here knows a field. Every operation passes the schema of T and the address of the record
// to a shared record function, so a change to how members are read or written belongs there or in
// the field table, not in this struct.
template <Record T>
struct Codec<T> {
  // Reads into a record that is its default already (a list's new element), without resetting.
  static constexpr bool kReadsIntoDefault = true;
  // The caller promises that out still equals T{}, because no reset happens here. ListCodec keeps
  // that promise by passing the element it has just added; handing over a used record would let
  // old field values remain.
  [[nodiscard]] static Status read_text_into_default(TextReader& r, T& out) {
    return read_record_text(r, schema_of<T>(), &out);
  }
  // The reset comes first so that nothing from an earlier use of out mixes with the new value. It
  // also means that a failed read has already lost the old contents.
  [[nodiscard]] static Status read_text(TextReader& r, T& out) {
    out = T{};
    return read_record_text(r, schema_of<T>(), &out);
  }
  // The same reset as in read_text, for a value that is already parsed. The value is taken by
  // rvalue reference and handed on as such, so the caller must not count on its contents
  // afterwards.
  [[nodiscard]] static Status read_value(Json&& v, T& out) {
    out = T{};
    return read_record_value(std::move(v), schema_of<T>(), &out);
  }
  [[nodiscard]] static Status read_content(Content&& c, T& out) {
    out = T{};
    return read_record_content(std::move(c), schema_of<T>(), &out);
  }
  static void write_text(std::string& out, const T& v) { write_record_text(out, schema_of<T>(), &v); }
  // It starts from an empty object rather than a default Json, which would be null, so a record
  // that adds no members still comes out as an object.
  static Json write_value(const T& v) {
    Json object = Json::object();
    write_record_members_value(object, schema_of<T>(), &v);
    return object;
  }
  static void write_debug(std::string& out, const T& v) { write_record_debug(out, schema_of<T>(), &v); }
  static void append_type_name(std::string& out) {
    out += "object (";
    out += schema_of<T>().printed_name();
    out += ')';
  }
};

// ---- unit enumerations ---------------------------------------------------------------------
// An enum class with values 0..N-1 and `Names enum_names(E)` found by argument-dependent lookup.

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires(E e) {
  { enum_names(e) } -> std::convertible_to<Names>;
};

// The enumerator passed is merely zero of the right type, there to find the overload. An
// enum_names function has to return the full table whatever value it is given.
template <UnitEnum E>
Names names_of() {
  return enum_names(E{});
}

template <UnitEnum E>
struct Codec<E> {
  // The three readers share this step: each looks up a position in the name table, and the
  // position is cast straight to the enumerator. Position 2 becomes the enumerator with value 2,
  // so the table must list names in the order of the values, without gaps. On an error out keeps
  // its old value.
  [[nodiscard]] static Status set(std::expected<std::size_t, Error> index, E& out) {
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  [[nodiscard]] static Status read_text(TextReader& r, E& out) {
    return set(read_enum_text(r, names_of<E>()), out);
  }
  [[nodiscard]] static Status read_value(Json&& v, E& out) {
    return set(read_enum_value(std::move(v), names_of<E>()), out);
  }
  [[nodiscard]] static Status read_content(Content&& c, E& out) {
    return set(read_enum_content(std::move(c), names_of<E>()), out);
  }
  // The reverse of set: the enumerator's value is the index into the table, without a range check.
  // A value cast from an integer outside 0..N-1 must not get here.
  static std::string_view name(E v) { return names_of<E>()[static_cast<std::size_t>(v)]; }
  // The name is copied between the quotes without escaping, so a name table must not hold a quote,
  // a backslash or a control character. Texts from outside go through append_json_string instead.
  static void write_text(std::string& out, E v) {
    out.push_back('"');
    out.append(name(v));
    out.push_back('"');
  }
  static Json write_value(E v) { return std::string(name(v)); }
  static void write_debug(std::string& out, E v) { append_pascal_case(out, name(v)); }
  // The allowed names are listed after the type. A table of "on" and "off" gives string: "on" |
  // "off", the first flag choosing a plain space or a bar as the separator.
  static void append_type_name(std::string& out) {
    out += "string:";
    bool first = true;
    for (std::string_view n : names_of<E>()) {
      out += first ? " \"" : " | \"";
      first = false;
      out += n;
      out += '"';
    }
  }
};

// ---- texts and booleans --------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view kExpected = "a string";
  // Looking at the next character before parsing lets a value of another kind, such as a number,
  // be reported as a wrong type that names what was expected, rather than as a malformed string.
  [[nodiscard]] static Status read_text(TextReader& r, std::string& out) {
    if (r.peek_ws() == '"') return r.parse_string(out);
    return std::unexpected(r.invalid_type(kExpected));
  }
  [[nodiscard]] static Status read_value(Json&& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    // The mutable reference lets the text be moved out of the value instead of copied, which
    // leaves v with an unspecified string.
    out = std::move(v.get_ref<std::string&>());
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, std::string& out) {
    if (c.kind() != Content::Kind::String) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    out = std::move(c.as_string());
    return {};
  }
  static void write_text(std::string& out, const std::string& v) { append_json_string(out, v); }
  static Json write_value(const std::string& v) { return v; }
  static void write_debug(std::string& out, const std::string& v) {
    out.push_back('"');
    append_debug_escaped(out, v);
    out.push_back('"');
  }
  static void append_type_name(std::string& out) { out += "string"; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  [[nodiscard]] static Status read_text(TextReader& r, bool& out) {
    const int c = r.peek_ws();
    // One letter decides which word must follow, and parse_ident then checks the whole word. The
    // input "tru" therefore fails there, before out is assigned.
    if (c == 't' || c == 'f') {
      if (auto s = r.parse_ident(c == 't' ? "true" : "false"); !s) return s;
      out = c == 't';
      return {};
    }
    return std::unexpected(r.invalid_type(kExpected));
  }
  [[nodiscard]] static Status read_value(Json&& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    out = v.get<bool>();
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, bool& out) {
    if (c.kind() != Content::Kind::Bool) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    out = c.as_bool();
    return {};
  }
  static void write_text(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Json write_value(bool v) { return v; }
  static void write_debug(std::string& out, bool v) { out += v ? "true" : "false"; }
  static void append_type_name(std::string& out) { out += "boolean"; }
};

// ---- numbers -------------------------------------------------------------------------------

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

template <class T>
struct IntegerName {
  static constexpr std::string_view value = integer_name<T>();
};

// Integers: only integer numbers within the type's range; a float, even a whole one, is refused.
// `Name` gives the type's name in error texts.
template <class T, class Name = IntegerName<T>>
struct IntegerCodec {
  // The limit is compared as an unsigned 64-bit number, before narrowing, so the cast below cannot
  // change the value. For an 8-bit type 255 passes, while 300 is refused instead of wrapping to
  // 44.
  [[nodiscard]] static Status from_u64(std::uint64_t u, T& out) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(Error::invalid_value(describe_u64(u), Name::value));
    }
    out = static_cast<T>(u);
    return {};
  }
  // For an unsigned T the sign is tested before the conversion, which would otherwise turn -1 into
  // 18446744073709551615. What is left is not negative, so from_u64 can check the upper limit. A
  // signed T is compared with both of its limits directly.
  [[nodiscard]] static Status from_i64(std::int64_t i, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return std::unexpected(Error::invalid_value(describe_i64(i), Name::value));
      return from_u64(static_cast<std::uint64_t>(i), out);
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return std::unexpected(Error::invalid_value(describe_i64(i), Name::value));
      }
      out = static_cast<T>(i);
      return {};
    }
  }
  // A number can start only with a minus sign or a digit, so anything else is a type error before
  // parsing. The number is parsed in full first and then checked against T, which lets an error
  // quote the number as it was read.
  [[nodiscard]] static Status read_text(TextReader& r, T& out) {
    const int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.invalid_type(Name::value));
    Number n;
    if (auto s = r.parse_number(n); !s) return s;
    Status s;
    switch (n.kind) {
      case Number::Kind::U64: s = from_u64(n.u, out); break;
      case Number::Kind::I64: s = from_i64(n.i, out); break;
      case Number::Kind::F64:
        s = std::unexpected(Error::invalid_type(describe_f64(n.f), Name::value));
        break;
    }
    // The range helpers are shared with the value and content readers, which have no text
    // position, so their errors carry none. The position is added here, where the reader is at
    // hand.
    if (!s) return std::unexpected(r.locate(std::move(s.error())));
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, T& out) {
    // The unsigned test has to come first, because the library's is_number_integer is true for
    // unsigned numbers as well. In the other order 18446744073709551615 would be fetched as a
    // signed number and refused as negative.
    if (v.is_number_unsigned()) return from_u64(v.get<std::uint64_t>(), out);
    if (v.is_number_integer()) return from_i64(v.get<std::int64_t>(), out);
    return std::unexpected(Error::invalid_type(describe_json(v), Name::value));
  }
  [[nodiscard]] static Status read_content(Content&& c, T& out) {
    if (c.kind() == Content::Kind::U64) return from_u64(c.as_u64(), out);
    if (c.kind() == Content::Kind::I64) return from_i64(c.as_i64(), out);
    return std::unexpected(Error::invalid_type(c.describe(), Name::value));
  }
  static void write_text(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      append_i64(out, v);
    } else {
      append_u64(out, v);
    }
  }
  static Json write_value(T v) { return v; }
  static void write_debug(std::string& out, T v) { write_text(out, v); }
  static void append_type_name(std::string& out) { out += "integer"; }
};

// These are the only integer types with a codec: there is none for 8-bit or 16-bit signed
// integers. A platform's other 64-bit type, whichever of long and long long is not std::int64_t,
// has none either, so fields should use the fixed-width names.
template <> struct Codec<std::int32_t> : IntegerCodec<std::int32_t> {};
template <> struct Codec<std::int64_t> : IntegerCodec<std::int64_t> {};
template <> struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t> {};
template <> struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t> {};
template <> struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t> {};
template <> struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t> {};

// Machine-word counts (byte counts of timeline events) name their type "usize" in errors.
struct UsizeName {
  static constexpr std::string_view value = "usize";
};
using UsizeCodec = IntegerCodec<std::uint64_t, UsizeName>;

// Floats: any number; an integer becomes the nearest float. Not-a-number is written as null.
// A 32-bit float refuses a number beyond its range, as integers do.
template <class T>
struct FloatCodec {
  static constexpr std::string_view kExpected = std::is_same_v<T, float> ? "f32" : "f64";
  // Integers always fit; a finite double that would overflow the conversion does not.
  static bool fits(double d) { return std::is_same_v<T, double> || float_fits(d); }
  // Integers are accepted and may be rounded: 9007199254740993 becomes the double
  // 9007199254740992, and 16777217 becomes the float 16777216. Neither is an error; only a
  // floating-point number beyond the range of T is refused.
  [[nodiscard]] static Status read_text(TextReader& r, T& out) {
    const int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.invalid_type(kExpected));
    Number n;
    if (auto s = r.parse_number(n); !s) return s;
    switch (n.kind) {
      case Number::Kind::U64: out = static_cast<T>(n.u); break;
      case Number::Kind::I64: out = static_cast<T>(n.i); break;
      case Number::Kind::F64:
        // This test must stand before the cast, since converting a double outside the range of
        // float is undefined behavior. As a 32-bit float 1e39 is refused here, while a double
        // takes it.
        if (!fits(n.f)) {
          return std::unexpected(r.locate(Error::invalid_value(describe_f64(n.f), kExpected)));
        }
        out = static_cast<T>(n.f);
        break;
    }
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, T& out) {
    // As with integers, the unsigned case goes first because is_number_integer would claim it too,
    // and a number above the signed 64-bit maximum would turn negative.
    if (v.is_number_unsigned()) {
      out = static_cast<T>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      out = static_cast<T>(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      if (!fits(d)) return std::unexpected(Error::invalid_value(describe_f64(d), kExpected));
      out = static_cast<T>(d);
    } else {
      return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    }
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, T& out) {
    switch (c.kind()) {
      case Content::Kind::U64: out = static_cast<T>(c.as_u64()); return {};
      case Content::Kind::I64: out = static_cast<T>(c.as_i64()); return {};
      case Content::Kind::F64:
        if (!fits(c.as_f64())) {
          return std::unexpected(Error::invalid_value(c.describe(), kExpected));
        }
        out = static_cast<T>(c.as_f64());
        return {};
      default: return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
  }
  static void write_text(std::string& out, T v) {
    if constexpr (std::is_same_v<T, float>) {
      append_f32(out, v);
    } else {
      append_f64(out, v);
    }
  }
  // The comparison of wide with itself is true only for not-a-number; both infinities become null
  // as well, since JSON has no form for any of them. The readers above refuse null, so such a
  // field reads back only as an option or as a JSON value. A 32-bit float is stored widened: 0.1
  // is held as 0.10000000149011612, where write_text has a 32-bit form of its own.
  static Json write_value(T v) {
    const auto wide = static_cast<double>(v);
    if (wide != wide || wide == std::numeric_limits<double>::infinity() ||
        wide == -std::numeric_limits<double>::infinity()) {
      return nullptr;
    }
    return wide;
  }
  static void write_debug(std::string& out, T v) {
    if constexpr (std::is_same_v<T, float>) {
      append_f32_debug(out, v);
    } else {
      append_f64_debug(out, v);
    }
  }
  static void append_type_name(std::string& out) { out += "number"; }
};

template <> struct Codec<double> : FloatCodec<double> {};
template <> struct Codec<float> : FloatCodec<float> {};

// ---- date-times ----------------------------------------------------------------------------

template <>
struct Codec<DateTime> {
  static constexpr std::string_view kExpected = "a formatted date and time string";
  // The three readers meet here. A parse failure is a plain message and is wrapped as a custom
  // error; out is assigned only once the whole text has parsed.
  [[nodiscard]] static Status parse(std::string_view text, DateTime& out) {
    auto parsed = parse_date_time(text);
    if (!parsed) return std::unexpected(Error::custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  [[nodiscard]] static Status read_text(TextReader& r, DateTime& out) {
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type(kExpected));
    std::string_view text;
    // A view is enough because the text is parsed at once and not kept, which spares a string for
    // every date. It must not be stored, as it refers to memory this codec does not own.
    if (auto s = r.parse_string_view(text); !s) return s;
    if (auto s = parse(text, out); !s) return std::unexpected(r.locate(std::move(s.error())));
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, DateTime& out) {
    if (!v.is_string()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    return parse(v.get_ref<const std::string&>(), out);
  }
  [[nodiscard]] static Status read_content(Content&& c, DateTime& out) {
    if (c.kind() != Content::Kind::String) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    return parse(c.as_string(), out);
  }
  static void write_text(std::string& out, const DateTime& v) {
    out.push_back('"');
    append_date_time(out, v);
    out.push_back('"');
  }
  static Json write_value(const DateTime& v) { return format_date_time(v); }
  static void write_debug(std::string& out, const DateTime& v) { append_date_time(out, v); }
  static void append_type_name(std::string& out) { out += "string (date and time)"; }
};

// ---- JSON values ---------------------------------------------------------------------------

template <>
struct Codec<Json> {
  // Every JSON value is acceptable, so there is no type to check, and what can fail is the text
  // itself. The value and content readers cannot fail at all.
  [[nodiscard]] static Status read_text(TextReader& r, Json& out) { return r.parse_json(out); }
  [[nodiscard]] static Status read_value(Json&& v, Json& out) {
    out = std::move(v);
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, Json& out) {
    out = std::move(c).to_json();
    return {};
  }
  static void write_text(std::string& out, const Json& v) { append_json(out, v); }
  static Json write_value(const Json& v) { return v; }
  static void write_debug(std::string& out, const Json& v) { append_json(out, v); }
  static void append_type_name(std::string& out) { out += "any JSON value"; }
};

// ---- options -------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  // Among JSON values only null begins with the letter n, so one character tells the cases apart,
  // and parse_ident then checks the full word. An empty option takes precedence over a T that
  // could itself read null: an option of Json given null ends up empty, not holding a null, and a
  // nested option loses its inner level.
  [[nodiscard]] static Status read_text(TextReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      out.reset();
      return r.parse_ident("null");
    }
    // The option is filled before its content is read, so after a failed read it holds a value
    // that may be half done. The caller has to go by the status, not by whether out is set.
    return Codec<T>::read_text(r, out.emplace());
  }
  [[nodiscard]] static Status read_value(Json&& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return Codec<T>::read_value(std::move(v), out.emplace());
  }
  [[nodiscard]] static Status read_content(Content&& c, std::optional<T>& out) {
    if (c.is_unit()) {
      out.reset();
      return {};
    }
    return Codec<T>::read_content(std::move(c), out.emplace());
  }
  static void write_text(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_text(out, *v);
    } else {
      out += "null";
    }
  }
  static Json write_value(const std::optional<T>& v) {
    return v ? Codec<T>::write_value(*v) : Json(nullptr);
  }
  // The debug form keeps apart what the JSON text may merge: a number 5 shows as Some(5), an empty
  // option as None, and an option holding a JSON null as Some(null), though both of the last two
  // are written as null.
  static void write_debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::write_debug(out, *v);
    out.push_back(')');
  }
  static void append_type_name(std::string& out) {
    append_type_name_of<Codec<T>>(out);
    out += " or null";
  }
};

// ---- lists ---------------------------------------------------------------------------------

template <class T, class ElementCodec = Codec<T>>
struct ListCodec {
  static constexpr std::string_view kExpected = "a sequence";
  // The room is capped in bytes, not in elements: 16-byte elements get at most 65536 places, and a
  // longer list grows as it is filled. The lower bound of one keeps the cap from falling to zero
  // for an element larger than the whole limit.
  static void reserve(std::vector<T>& out, std::size_t count) {
    out.reserve(std::min(count, std::max<std::size_t>(1, kMaxReserveBytes / sizeof(T))));
  }
  // The pattern is enter, step over the bracket, read elements until none is left, leave, then
  // end_seq. The nesting level is claimed before anything inside is read, so deeply nested lists
  // are stopped on the way down by an error rather than by running out of stack. After a failure
  // out may hold the elements read so far, the last one incomplete.
  [[nodiscard]] static Status read_text(TextReader& r, std::vector<T>& out) {
    out.clear();
    if (r.peek_ws() != '[') return std::unexpected(r.invalid_type(kExpected));
    if (auto s = r.enter(); !s) return s;
    r.advance();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      // The loop ends before any room is reserved, so an empty list allocates nothing.
      if (!*more) break;
      // Short lists are the common case: room for a few at once rather than growing 1, 2, 4.
      if (out.capacity() == 0) reserve(out, 4);
      // The element was value-initialized by emplace_back just now, so a codec with this flag can
      // skip its own reset, which would build and assign a second default record for every
      // element. Reading in place also saves a move into the list.
      if constexpr (requires { ElementCodec::kReadsIntoDefault; }) {
        if (auto s = ElementCodec::read_text_into_default(r, out.emplace_back()); !s) return s;
      } else {
        if (auto s = ElementCodec::read_text(r, out.emplace_back()); !s) return s;
      }
    }
    // This matches the enter above; without it lists that merely follow one another would use up
    // the nesting budget as if they were nested.
    r.leave();
    return r.end_seq();
  }
  [[nodiscard]] static Status read_value(Json&& v, std::vector<T>& out) {
    out.clear();
    if (!v.is_array()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    // The elements are reached by mutable reference so that each can be moved into its reader. The
    // array in v is left with spent elements.
    auto& elements = v.get_ref<Json::array_t&>();
    reserve(out, elements.size());
    for (auto& element : elements) {
      if (auto s = ElementCodec::read_value(std::move(element), out.emplace_back()); !s) return s;
    }
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, std::vector<T>& out) {
    out.clear();
    if (c.kind() != Content::Kind::Seq) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    auto& elements = c.as_seq();
    reserve(out, elements.size());
    for (auto& element : elements) {
      if (auto s = ElementCodec::read_content(std::move(element), out.emplace_back()); !s) return s;
    }
    return {};
  }
  static void write_text(std::string& out, const std::vector<T>& v) {
    constexpr std::size_t kSample = 16;
    const std::size_t start = out.size();
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A long list reserves what its first elements foretell (and an eighth more), so the text
      // grows in one step rather than through many copies.
      if (i == kSample && v.size() >= 4 * kSample) {
        // With sixteen nine-digit numbers written, the bracket, digits and fifteen commas make 160
        // characters, so the estimate is 160 / 16 + 1 = 11 for each element. The added one makes
        // up for the part the division drops.
        const std::size_t per_element = (out.size() - start) / kSample + 1;
        // For 100 such elements the 84 still to come give 11 * 84 = 924, then 924 / 8 * 9 = 1035
        // more characters, where 841 are needed. The estimate only affects speed: if later
        // elements are longer, the string grows as usual.
        out.reserve(out.size() + per_element * (v.size() - kSample) / 8 * 9);
      }
      if (i > 0) out.push_back(',');
      ElementCodec::write_text(out, v[i]);
    }
    out.push_back(']');
  }
  static Json write_value(const std::vector<T>& v) {
    // An explicit array is needed for the empty list, which would otherwise stay a null.
    Json array = Json::array();
    for (const auto& element : v) array.push_back(ElementCodec::write_value(element));
    return array;
  }
  static void write_debug(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      ElementCodec::write_debug(out, v[i]);
    }
    out.push_back(']');
  }
  static void append_type_name(std::string& out) {
    out += "array of ";
    append_type_name_of<ElementCodec>(out);
  }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// ---- maps from text ------------------------------------------------------------------------
// Written in ascending key order; a key repeated in the input keeps its last value.

template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static constexpr std::string_view kExpected = "a map";
  // The steps are those of the list reader, with a key and a colon before each value. A value is
  // read into a local first, so a member that fails to read is never added, though the earlier
  // ones stay in out.
  [[nodiscard]] static Status read_text(TextReader& r, Map& out) {
    out.clear();
    if (r.peek_ws() != '{') return std::unexpected(r.invalid_type(kExpected));
    if (auto s = r.enter(); !s) return s;
    r.advance();
    bool first = true;
    std::string_view key_view;
    for (;;) {
      auto more = r.next_key(first, key_view);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // The key is copied before the reader goes on to the colon and the value, because the view
      // is reused for the next key and need not outlive further reading.
      std::string key(key_view);
      if (auto s = r.parse_colon(); !s) return s;
      T value{};
      if (auto s = Codec<T>::read_text(r, value); !s) return s;
      // Assigning over an existing entry is what makes the last value win: {"a":1,"a":2} gives 2.
      // A plain insert would keep 1.
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave();
    return r.end_map();
  }
  [[nodiscard]] static Status read_value(Json&& v, Map& out) {
    out.clear();
    if (!v.is_object()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    for (auto& [key, member] : v.get_ref<Json::object_t&>()) {
      T value{};
      if (auto s = Codec<T>::read_value(std::move(member), value); !s) return s;
      // The JSON object already holds its keys in ascending order and without repeats, so each
      // entry belongs at the end and the hint spares a search. The key is constant inside the
      // object and is copied; the member is moved.
      out.emplace_hint(out.end(), key, std::move(value));
    }
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, Map& out) {
    out.clear();
    if (c.kind() != Content::Kind::Map) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    for (auto& [key, member] : c.as_map()) {
      T value{};
      if (auto s = Codec<T>::read_content(std::move(member), value); !s) return s;
      // Unlike the JSON value reader, this one relies on neither the order nor the uniqueness of
      // the buffered members. It searches for the place and overwrites, which gives the same
      // result as reading the text directly.
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return {};
  }
  static void write_text(std::string& out, const Map& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out.push_back(',');
      first = false;
      // Keys are free text from the data, so they are escaped like any string value, unlike
      // enumeration names.
      append_json_string(out, key);
      out.push_back(':');
      Codec<T>::write_text(out, value);
    }
    out.push_back('}');
  }
  static Json write_value(const Map& v) {
    Json object = Json::object();
    for (const auto& [key, value] : v) object[key] = Codec<T>::write_value(value);
    return object;
  }
  static void write_debug(std::string& out, const Map& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ", ";
      first = false;
      Codec<std::string>::write_debug(out, key);
      out += ": ";
      Codec<T>::write_debug(out, value);
    }
    out.push_back('}');
  }
  static void append_type_name(std::string& out) {
    out += "object of ";
    append_type_name_of<Codec<T>>(out);
  }
};

// ---- entry points --------------------------------------------------------------------------

// Reads one whole text as exactly one T: only white space may stand before or after it.
// `nesting_budget` is the reader's (TextReader::kNestingBudget unless a format wraps records
// in levels of its own).
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, Error> from_json_text(std::string_view text,
                                                     int nesting_budget = TextReader::kNestingBudget) {
  // The reader works on the caller's text, which has to stay alive until this function returns.
  // The result is a separate T, and on failure the partly filled one is dropped, so callers never
  // see it.
  TextReader reader(text, nesting_budget);
  T out{};
  if (auto s = C::read_text(reader, out); !s) return std::unexpected(std::move(s.error()));
  // Reading a T stops where the value ends, so this step is what refuses anything after it: for "1
  // 2" the read of an integer succeeds with 1, and finish reports the rest.
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The second parameter can replace the type's own codec: with UsizeCodec a std::uint64_t reads the
// same but errors call it "usize". The value is taken by copy or move because the codecs empty it
// as they read; a caller that is done with it should move it in.
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, Error> from_json_value(Json value) {
  T out{};
  if (auto s = C::read_value(std::move(value), out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Content is consumed like a JSON value, so a caller that wants to try several types on the same
// content needs a copy for each try but the last.
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, Error> from_content(Content content) {
  T out{};
  if (auto s = C::read_content(std::move(content), out); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

// Compact JSON text: members in declaration order.
template <class T, class C = Codec<T>>
void append_json_text(std::string& out, const T& value) {
  // The text goes after whatever out already holds, which lets a caller build a larger text in one
  // buffer.
  C::write_text(out, value);
}
template <class T, class C = Codec<T>>
std::string to_json_text(const T& value) {
  std::string out;
  C::write_text(out, value);
  return out;
}

// JSON value: objects hold their members in ascending key order.
template <class T, class C = Codec<T>>
Json to_json_value(const T& value) {
  return C::write_value(value);
}

// The debug form differs from JSON text, with option wrappers and unquoted dates, and no entry
// point here reads it back, so it should not be stored as data.
template <class T, class C = Codec<T>>
std::string to_debug(const T& value) {
  std::string out;
  C::write_debug(out, value);
  return out;
}

}  // namespace quib::codec

// Column codecs and field declarations build on every member codec above.
#include "quib/codec/column.hpp"
