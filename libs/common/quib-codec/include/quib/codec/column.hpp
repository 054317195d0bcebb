// How a record member is stored in a database column, for the row mapping derived from the same
// field table as the JSON forms. Values are SQLite's storage classes: NULL, INTEGER, REAL, TEXT.
//
// Texts, numbers, booleans (0/1) and options map to the plain classes; date-times are text with a
// blank between date and time (a T is accepted when reading); unit enumerations are their bare
// name; everything else (lists, maps, nested records, unions, JSON values) is compact JSON text.
// A JSON column whose text does not read keeps the member's default; an optional JSON column is
// NULL for none, and its text must read. Writing a JSON column refuses a value nested deeper than
// the text reader reads: kept, it would read back as the default.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quib/codec/codec.hpp"
#include "quib/codec/schema.hpp"

namespace quib::codec {

// "Null", "Integer", "Real", "Text": the storage class a column read met.
std::string_view column_class_name(const ColumnValue& value);
[[nodiscard]] Error column_type_error(const ColumnValue& value);

// JSON text as a column's value, or the error naming the nesting limit when the text reader
// would refuse it.
[[nodiscard]] ColumnResult json_column_value(std::string text);

// Date-times in the database form, and read back from it (a T or a blank between the parts).
std::string date_time_column(const DateTime& value);
[[nodiscard]] std::expected<DateTime, std::string> date_time_from_column(std::string_view text);

// A unit enumeration's bare name where an unknown name reads as `Fallback` instead of failing
// the row; only a value that is not text fails.
template <UnitEnum E, E Fallback>
struct NameOrFallbackColumn {
  static ColumnValue to_column(E v) { return std::string(names_of<E>()[static_cast<std::size_t>(v)]); }
  [[nodiscard]] static Status from_column(ColumnValue&& c, E& out) {
    auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) return std::unexpected(column_type_error(c));
    auto index = variant_from_name(*s, names_of<E>());
    out = index ? static_cast<E>(*index) : Fallback;
    return {};
  }
};

// Compact JSON text; text that does not read leaves the member at its default.
template <class T, class C = Codec<T>>
struct JsonColumn {
  [[nodiscard]] static ColumnResult to_column(const T& v) {
    return json_column_value(to_json_text<T, C>(v));
  }
  [[nodiscard]] static Status from_column(ColumnValue&& c, T& out) {
    auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) return std::unexpected(column_type_error(c));
    if (auto value = from_json_text<T, C>(*s)) out = std::move(*value);
    return {};
  }
};

// Compact JSON text that must read: no default stands in for it.
template <class T, class C = Codec<T>>
struct StrictJsonColumn {
  [[nodiscard]] static ColumnResult to_column(const T& v) {
    return json_column_value(to_json_text<T, C>(v));
  }
  [[nodiscard]] static Status from_column(ColumnValue&& c, T& out) {
    auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) return std::unexpected(column_type_error(c));
    auto value = from_json_text<T, C>(*s);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  }
};

// Bytes as a BLOB.
struct BlobColumn {
  static ColumnValue to_column(const std::vector<std::uint8_t>& v) { return v; }
  [[nodiscard]] static Status from_column(ColumnValue&& c, std::vector<std::uint8_t>& out) {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&c);
    if (bytes == nullptr) return std::unexpected(column_type_error(c));
    out = std::move(*bytes);
    return {};
  }
};

// Every member type without a plain storage class is stored as JSON text.
template <class T, class Enable = void>
struct ColumnCodec : JsonColumn<T> {};

template <>
struct ColumnCodec<std::string, void> {
  static ColumnValue to_column(const std::string& v) { return v; }
  [[nodiscard]] static Status from_column(ColumnValue&& c, std::string& out) {
    if (auto* s = std::get_if<std::string>(&c)) {
      out = std::move(*s);
      return {};
    }
    return std::unexpected(column_type_error(c));
  }
};

template <>
struct ColumnCodec<bool, void> {
  static ColumnValue to_column(bool v) { return std::int64_t{v ? 1 : 0}; }
  [[nodiscard]] static Status from_column(ColumnValue&& c, bool& out) {
    if (auto* i = std::get_if<std::int64_t>(&c)) {
      out = *i != 0;
      return {};
    }
    return std::unexpected(column_type_error(c));
  }
};

template <class T>
struct ColumnCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static ColumnValue to_column(T v) {
    // Unsigned 64-bit values beyond the signed range are clamped rather than wrapped.
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
    } else {
      return static_cast<std::int64_t>(v);
    }
  }
  [[nodiscard]] static Status from_column(ColumnValue&& c, T& out) {
    auto* i = std::get_if<std::int64_t>(&c);
    if (i == nullptr) return std::unexpected(column_type_error(c));
    if constexpr (std::is_unsigned_v<T>) {
      if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) {
        return std::unexpected(Error::custom("integral value out of range: " + std::to_string(*i)));
      }
    } else {
      if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) {
        return std::unexpected(Error::custom("integral value out of range: " + std::to_string(*i)));
      }
    }
    out = static_cast<T>(*i);
    return {};
  }
};

template <class T>
struct ColumnCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static ColumnValue to_column(T v) { return static_cast<double>(v); }
  [[nodiscard]] static Status from_column(ColumnValue&& c, T& out) {
    if (auto* d = std::get_if<double>(&c)) {
      if (!FloatCodec<T>::fits(*d)) {
        return std::unexpected(Error::invalid_value(describe_f64(*d), FloatCodec<T>::kExpected));
      }
      out = static_cast<T>(*d);
      return {};
    }
    if (auto* i = std::get_if<std::int64_t>(&c)) {
      out = static_cast<T>(*i);
      return {};
    }
    return std::unexpected(column_type_error(c));
  }
};

template <>
struct ColumnCodec<DateTime, void> {
  static ColumnValue to_column(const DateTime& v) { return date_time_column(v); }
  [[nodiscard]] static Status from_column(ColumnValue&& c, DateTime& out) {
    auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) return std::unexpected(column_type_error(c));
    auto parsed = date_time_from_column(*s);
    if (!parsed) return std::unexpected(Error::custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
};

template <UnitEnum E>
struct ColumnCodec<E, void> {
  static ColumnValue to_column(E v) { return std::string(names_of<E>()[static_cast<std::size_t>(v)]); }
  [[nodiscard]] static Status from_column(ColumnValue&& c, E& out) {
    auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) return std::unexpected(column_type_error(c));
    auto index = variant_from_name(*s, names_of<E>());
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
};

template <class T>
concept PlainColumn = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, DateTime> || UnitEnum<T>;

// NULL for none; otherwise the value as `Inner` stores it.
template <class T, class Inner>
struct OptionalColumn {
  [[nodiscard]] static auto to_column(const std::optional<T>& v)
      -> decltype(Inner::to_column(*v)) {
    if (!v) return {};  // NULL
    return Inner::to_column(*v);
  }
  [[nodiscard]] static Status from_column(ColumnValue&& c, std::optional<T>& out) {
    if (std::holds_alternative<std::monostate>(c)) {
      out.reset();
      return {};
    }
    return Inner::from_column(std::move(c), out.emplace());
  }
};

template <class T>
struct ColumnCodec<std::optional<T>, void>
    : OptionalColumn<T, std::conditional_t<PlainColumn<T>, ColumnCodec<T>, StrictJsonColumn<T>>> {};

// Integer types whose whole range is a stored INTEGER's.
template <class T>
concept Int64Range = std::integral<T> && !std::same_as<T, bool> &&
                     std::cmp_greater_equal(std::numeric_limits<T>::min(), INT64_MIN) &&
                     std::cmp_less_equal(std::numeric_limits<T>::max(), INT64_MAX);

// An integer whose stored value may lie beyond the member's range (rows written elsewhere):
// it reads clamped instead of failing the row, and every list that holds the row with it.
// Only for types within the stored range, whose bounds are then a valid clamp range.
template <Int64Range T>
struct ClampedIntegerColumn {
  static ColumnValue to_column(T v) { return static_cast<std::int64_t>(v); }
  [[nodiscard]] static Status from_column(ColumnValue&& c, T& out) {
    auto* i = std::get_if<std::int64_t>(&c);
    if (i == nullptr) return std::unexpected(column_type_error(c));
    out = static_cast<T>(std::clamp<std::int64_t>(*i, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max()));
    return {};
  }
};

// Whatever does not read, NULL and wrong storage classes included, gives the plain default.
template <class T, class Inner>
struct LenientColumn {
  [[nodiscard]] static auto to_column(const T& v) { return Inner::to_column(v); }
  [[nodiscard]] static Status from_column(ColumnValue&& c, T& out) {
    T read{};
    out = Inner::from_column(std::move(c), read) ? std::move(read) : T{};
    return {};
  }
};

}  // namespace quib::codec

#include "quib/codec/field.hpp"
