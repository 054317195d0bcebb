// A unit enumeration that keeps a name it does not know: `OpenEnum<E>` holds either one of E's
// variants or any other text, written back unchanged. E's traits give the name its errors use and
// the debug name of the catch-all:
//
//   template <> struct OpenEnumTraits<IconName> {
//     static constexpr std::string_view name = "Icon";      // errors: "... untagged enum Icon"
//     static constexpr std::string_view other = "_Unknown";  // debug: _Unknown("rocket")
//   };
//
// A string names a known variant or becomes the catch-all; the one-key object form of a known
// variant ({"check":null}) reads too. Anything else fails with "data did not match any variant
// of untagged enum {name}".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quib/codec/codec.hpp"

namespace quib::codec {

template <UnitEnum E>
struct OpenEnumTraits;

template <UnitEnum E>
struct OpenEnum {
  std::variant<E, std::string> value;

  OpenEnum() = default;
  OpenEnum(E known) : value(known) {}  // NOLINT: a known variant is an open enum's value
  explicit OpenEnum(std::string other) : value(std::move(other)) {}

  // The text as written: the variant's name or the kept text.
  std::string_view name() const {
    if (const E* known = std::get_if<E>(&value)) return names_of<E>()[static_cast<std::size_t>(*known)];
    return std::get<std::string>(value);
  }
  bool operator==(const OpenEnum&) const = default;
};

template <UnitEnum E>
struct Codec<OpenEnum<E>> {
  using Open = OpenEnum<E>;

  [[nodiscard]] static Error no_match() {
    return Error::custom("data did not match any variant of untagged enum " +
                         std::string(OpenEnumTraits<E>::name));
  }
  static void set_name(std::string&& text, Open& out) {
    if (auto index = variant_from_name(text, names_of<E>())) {
      out.value = static_cast<E>(*index);
    } else {
      out.value = std::move(text);
    }
  }

  [[nodiscard]] static Status read_content(Content&& c, Open& out) {
    if (c.kind() == Content::Kind::String) {
      set_name(std::move(c.as_string()), out);
      return {};
    }
    auto known = read_enum_content(std::move(c), names_of<E>());
    if (!known) return std::unexpected(no_match());
    out.value = static_cast<E>(*known);
    return {};
  }
  [[nodiscard]] static Status read_text(TextReader& r, Open& out) {
    Content c;
    if (auto s = r.parse_content(c); !s) return s;
    if (auto s = read_content(std::move(c), out); !s) return std::unexpected(r.locate(s.error()));
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, Open& out) {
    return read_content(Content::from_json(std::move(v)), out);
  }

  static void write_text(std::string& out, const Open& v) { append_json_string(out, v.name()); }
  static Json write_value(const Open& v) { return std::string(v.name()); }
  static void write_debug(std::string& out, const Open& v) {
    if (const E* known = std::get_if<E>(&v.value)) {
      Codec<E>::write_debug(out, *known);
      return;
    }
    out.append(OpenEnumTraits<E>::other);
    out.push_back('(');
    Codec<std::string>::write_debug(out, std::get<std::string>(v.value));
    out.push_back(')');
  }
  static void append_type_name(std::string& out) { out += "string"; }
};

}  // namespace quib::codec
