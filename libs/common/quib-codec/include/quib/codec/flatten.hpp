// A record whose JSON object carries the members of one member record (its base) beside its own,
// at the same level. The record's own table lists its own fields only; the base is named by
//
//   template <> struct FlattenedBase<FormInputText> {
//     static constexpr auto member = &FormInputText::base;
//   };
//
// Written: the base's members first, then the record's own. Read (object form only): the
// record's own keys are read first, with their own errors; every member they do not claim goes
// on to the base, in order, and what the base does not claim either is dropped. So an error in
// an own member is reported before one in a base member, wherever each stands. The debug form
// shows the base as a first field `base`.
#pragma once

#include <string>
#include <utility>

#include "quib/codec/codec.hpp"

namespace quib::codec {

template <class T>
struct FlattenedBase;

template <class T>
concept FlattenedRecord = Record<T> && requires { FlattenedBase<T>::member; };

template <FlattenedRecord T>
struct Codec<T> {
  static constexpr auto kBase = FlattenedBase<T>::member;
  using Base = std::remove_cvref_t<decltype(std::declval<T&>().*kBase)>;

  static bool is_own_key(std::string_view key) {
    for (const FieldDesc& f : schema_of<T>().fields) {
      if (f.key == key) return true;
    }
    return false;
  }

  [[nodiscard]] static Status read_content(Content&& c, T& out) {
    out = T{};
    if (c.kind() != Content::Kind::Map) {
      return std::unexpected(Error::invalid_type(c.describe(), schema_of<T>().expectation()));
    }
    ContentMap own;
    ContentMap rest;
    for (auto& [key, member] : c.as_map()) {
      (is_own_key(key) ? own : rest).emplace_back(std::move(key), std::move(member));
    }
    if (auto s = read_record_content(Content::map(std::move(own)), schema_of<T>(), &out); !s) {
      return s;
    }
    return Codec<Base>::read_content(Content::map(std::move(rest)), out.*kBase);
  }
  [[nodiscard]] static Status read_text(TextReader& r, T& out) {
    Content c;
    if (auto s = r.parse_content(c); !s) return s;
    if (auto s = read_content(std::move(c), out); !s) return std::unexpected(r.locate(s.error()));
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, T& out) {
    return read_content(Content::from_json(std::move(v)), out);
  }

  // The members without braces, each preceded by a comma when `comma_first`.
  static void write_members_text(std::string& out, const T& v, bool comma_first) {
    const Schema& base = schema_of<Base>();
    write_record_members_text(out, base, &(v.*kBase), comma_first);
    write_record_members_text(out, schema_of<T>(), &v, comma_first || !base.fields.empty());
  }
  static void write_members_value(Json& object, const T& v) {
    write_record_members_value(object, schema_of<Base>(), &(v.*kBase));
    write_record_members_value(object, schema_of<T>(), &v);
  }
  static void write_text(std::string& out, const T& v) {
    out.push_back('{');
    write_members_text(out, v, false);
    out.push_back('}');
  }
  static Json write_value(const T& v) {
    Json object = Json::object();
    write_members_value(object, v);
    return object;
  }
  // "Name { base: Base { ... }, own: ... }": the own fields as the record's debug form shows them.
  static void write_debug(std::string& out, const T& v) {
    std::string own;
    write_record_debug(own, schema_of<T>(), &v);
    const std::string_view name = schema_of<T>().printed_name();
    out.append(name);
    out += " { base: ";
    Codec<Base>::write_debug(out, v.*kBase);
    if (own.size() > name.size()) {
      out += ", ";
      out.append(own, name.size() + 3);  // past " { "
    } else {
      out += " }";
    }
  }
  static void append_type_name(std::string& out) {
    out += "object (";
    out += schema_of<T>().printed_name();
    out += ')';
  }
};

}  // namespace quib::codec
