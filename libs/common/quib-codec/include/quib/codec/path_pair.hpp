// Two member types of command parameters: a file-system path, read from a JSON string ("path
// string" in errors), and a pair of values, read from an array of exactly two elements ("a tuple
// of size 2").
#pragma once

#include <filesystem>
#include <utility>

#include "quib/codec/codec.hpp"

namespace quib::codec {

// Converts two kinds of member between their C++ form and JSON text, JSON values and buffered
// content. Each reader checks the JSON type before it takes anything, so a mismatch is reported
// with that codec's kExpected wording. The path codec moves the string it reads into the path and
// writes the native string back unchanged, which relies on a platform whose native path form is
// std::string. The pair codec holds no conversion of its own: it hands each element to the codec
// of A or B and adds the brackets, the separators and the length check.
template <>
struct Codec<std::filesystem::path> {
  using Path = std::filesystem::path;
  static constexpr std::string_view kExpected = "path string";
  [[nodiscard]] static Status read_text(TextReader& r, Path& out) {
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type(kExpected));
    std::string text;
    if (auto s = r.parse_string(text); !s) return s;
    out = std::move(text);
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, Path& out) {
    if (!v.is_string()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    // get_ref throws on a type mismatch, so the is_string test above must come first.
    out = std::move(v.get_ref<std::string&>());
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, Path& out) {
    if (c.kind() != Content::Kind::String) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    out = std::move(c.as_string());
    return {};
  }
  static void write_text(std::string& out, const Path& v) { append_json_string(out, v.native()); }
  static Json write_value(const Path& v) { return v.native(); }
  static void write_debug(std::string& out, const Path& v) {
    Codec<std::string>::write_debug(out, v.native());
  }
  static void append_type_name(std::string& out) { out += "string (a path)"; }
};

// Elements are read in order, so a wrong first element is reported before a short array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  using Pair = std::pair<A, B>;
  static constexpr std::string_view kExpected = "a tuple of size 2";
  [[nodiscard]] static Status read_text(TextReader& r, Pair& out) {
    if (r.peek_ws() != '[') return std::unexpected(r.invalid_type(kExpected));
    if (auto s = r.enter(); !s) return s;
    r.advance();
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
      // next_element gives an error, false at the closing bracket, or true with the reader at an
      // element; the three are told apart in this order.
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      // Here i is the number of elements already read: [] fails with length 0, and an array of one
      // element with length 1.
      if (!*more) return std::unexpected(r.locate(Error::invalid_length(i, kExpected)));
      auto s = i == 0 ? Codec<A>::read_text(r, out.first) : Codec<B>::read_text(r, out.second);
      if (!s) return s;
    }
    r.leave();
    return r.end_seq();
  }
  [[nodiscard]] static Status read_value(Json&& v, Pair& out) {
    if (!v.is_array()) return std::unexpected(Error::invalid_type(describe_json(v), kExpected));
    auto& elements = v.get_ref<Json::array_t&>();
    if (!elements.empty()) {
      if (auto s = Codec<A>::read_value(std::move(elements[0]), out.first); !s) return s;
    }
    if (elements.size() > 1) {
      if (auto s = Codec<B>::read_value(std::move(elements[1]), out.second); !s) return s;
    }
    // The length is judged only after the elements present are read, so with three elements both
    // members of out are already overwritten when the call fails with length 3.
    if (elements.size() < 2) return std::unexpected(Error::invalid_length(elements.size(), kExpected));
    if (elements.size() > 2) {
      return std::unexpected(Error::invalid_length(elements.size(), "fewer elements in array"));
    }
    return {};
  }
  [[nodiscard]] static Status read_content(Content&& c, Pair& out) {
    if (c.kind() != Content::Kind::Seq) {
      return std::unexpected(Error::invalid_type(c.describe(), kExpected));
    }
    auto& elements = c.as_seq();
    if (!elements.empty()) {
      if (auto s = Codec<A>::read_content(std::move(elements[0]), out.first); !s) return s;
    }
    if (elements.size() > 1) {
      if (auto s = Codec<B>::read_content(std::move(elements[1]), out.second); !s) return s;
    }
    if (elements.size() < 2) return std::unexpected(Error::invalid_length(elements.size(), kExpected));
    if (elements.size() > 2) {
      return std::unexpected(Error::invalid_length(elements.size(), "2 elements in sequence"));
    }
    return {};
  }
  static void write_text(std::string& out, const Pair& v) {
    out.push_back('[');
    Codec<A>::write_text(out, v.first);
    out.push_back(',');
    Codec<B>::write_text(out, v.second);
    out.push_back(']');
  }
  static Json write_value(const Pair& v) {
    // Json::array is named outright because a bare brace list whose elements are all two-element
    // arrays starting with a string becomes an object: the pairs ["a",1] and ["b",2] would give
    // {"a":1,"b":2}.
    return Json::array({Codec<A>::write_value(v.first), Codec<B>::write_value(v.second)});
  }
  static void write_debug(std::string& out, const Pair& v) {
    out.push_back('(');
    Codec<A>::write_debug(out, v.first);
    out += ", ";
    Codec<B>::write_debug(out, v.second);
    out.push_back(')');
  }
  // Built from the element codecs' own names: a pair of two paths gives "array [string (a path),
  // string (a path)]".
  static void append_type_name(std::string& out) {
    out += "array [";
    append_type_name_of<Codec<A>>(out);
    out += ", ";
    append_type_name_of<Codec<B>>(out);
    out += ']';
  }
};

}  // namespace quib::codec
