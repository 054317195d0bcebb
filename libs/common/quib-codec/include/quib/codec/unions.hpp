// Unions over std::variant, in their three JSON forms:
//
// - Internally tagged (TaggedUnion<U>): the variant's name in a tag member ("type") beside the
//   variant's own members, `{"type":"window","label":"main"}`; or an array whose first element is
//   the tag. The tag is taken out first and the rest buffered, then read as the variant. From
//   text, a tag that comes first (as every writer here puts it) lets a record variant be read
//   in place, without the buffer; should that fail, the buffered read has the last word.
// - Externally tagged (ExternalUnion<U>): a unit variant as its bare name, a variant that wraps
//   one value as an object with the name as its single key, `{"HostOnly":"example.com"}`.
// - Untagged (UntaggedUnion<U>): each alternative tried in order on a buffered copy;
//   "data did not match any variant of untagged enum U" when none reads. A newtype alternative
//   reads and writes its bare value; a unit alternative (a tag_name and nothing else) is null.
//
// Each alternative declares `static constexpr std::string_view tag_name`. An alternative with a
// field table is a struct variant; one with a member `value` wraps that value (newtype variant);
// an empty one is a unit variant. `debug_name`, when declared, replaces the UpperCamelCase of the
// tag in debug forms.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quib/codec/codec.hpp"

namespace quib::codec {

template <class U> struct TaggedUnion;    // static constexpr std::string_view name, tag;
template <class U> struct ExternalUnion;  // static constexpr std::string_view name;
template <class U> struct UntaggedUnion;  // static constexpr std::string_view name;

namespace union_detail {

template <class A>
concept Newtype = !Record<A> && requires(A a) { a.value; };

template <class A>
using PayloadOf = decltype(std::declval<A&>().value);

template <class A>
void append_variant_debug_name(std::string& out) {
  if constexpr (requires { A::debug_name; }) {
    out.append(A::debug_name);
  } else {
    append_pascal_case(out, A::tag_name);
  }
}

// The members a newtype variant's value writes beside the tag: its record's, or what its codec
// writes when the value is not a record of its own (a record with a flattened base).
template <class P>
void write_payload_members_text(std::string& out, const P& v) {
  if constexpr (requires { Codec<P>::write_members_text(out, v, true); }) {
    Codec<P>::write_members_text(out, v, true);
  } else {
    write_record_members_text(out, schema_of<P>(), &v, true);
  }
}
template <class P>
void write_payload_members_value(Json& object, const P& v) {
  if constexpr (requires { Codec<P>::write_members_value(object, v); }) {
    Codec<P>::write_members_value(object, v);
  } else {
    write_record_members_value(object, schema_of<P>(), &v);
  }
}

// A unit variant's buffered rest: any map (its members ignored) or an empty sequence.
[[nodiscard]] inline Status check_unit_rest(Content&& rest, std::string_view union_name,
                                           std::string_view variant) {
  if (rest.kind() == Content::Kind::Map) return {};
  if (rest.kind() == Content::Kind::Seq) {
    if (rest.as_seq().empty()) return {};
    return std::unexpected(Error::invalid_length(rest.as_seq().size(), "0 elements in sequence"));
  }
  std::string expected = "unit variant ";
  expected.append(union_name).append("::");
  expected.append(variant);
  return std::unexpected(Error::invalid_type(rest.describe(), expected));
}

template <class U>
struct Alternatives;

template <class... Alts>
struct Alternatives<std::variant<Alts...>> {
  using U = std::variant<Alts...>;
  static constexpr std::array<std::string_view, sizeof...(Alts)> names{Alts::tag_name...};

  template <class F>
  [[nodiscard]] static Status with_index(std::size_t index, F&& f) {
    Status result;
    std::size_t i = 0;
    static_cast<void>(
        ((i++ == index ? (result = f.template operator()<Alts>(), true) : false) || ...));
    return result;
  }
};

// The variants' names for help texts: "a" | "b" | "c".
template <class U>
void append_variant_names(std::string& out) {
  bool first = true;
  for (std::string_view name : Alternatives<U>::names) {
    out += first ? "\"" : " | \"";
    first = false;
    out += name;
    out += '"';
  }
}

}  // namespace union_detail

// ---- internally tagged ---------------------------------------------------------------------

template <class U>
  requires requires { TaggedUnion<U>::tag; }
struct Codec<U> {
  using Traits = TaggedUnion<U>;
  using Alts = union_detail::Alternatives<U>;

  static std::string expected_union() {
    return "internally tagged enum " + std::string(Traits::name);
  }

  // Reads the chosen variant from what was set aside beside the tag.
  [[nodiscard]] static Status read_rest(std::size_t index, Content&& rest, U& out) {
    return Alts::with_index(index, [&]<class A>() -> Status {
      A alt{};
      if constexpr (Record<A>) {
        if (auto s = read_record_content(std::move(rest), schema_of<A>(), &alt); !s) return s;
      } else if constexpr (union_detail::Newtype<A>) {
        if (auto s = Codec<union_detail::PayloadOf<A>>::read_content(std::move(rest), alt.value); !s) {
          return s;
        }
      } else {
        std::string variant;
        union_detail::append_variant_debug_name<A>(variant);
        if (auto s = union_detail::check_unit_rest(std::move(rest), Traits::name, variant); !s) {
          return s;
        }
      }
      // Emplaced: constructing the union by index compiles a constructor for each level of its
      // nested union below the index, quadratic in the number of variants; assigning the
      // alternative resolves an overload among them all.
      out.template emplace<A>(std::move(alt));
      return {};
    });
  }

  [[nodiscard]] static std::expected<std::size_t, Error> tag_from_text(TextReader& r) {
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type("variant identifier"));
    std::string_view name;
    if (auto s = r.parse_string_view(name); !s) return std::unexpected(std::move(s.error()));
    auto index = variant_from_name(name, Alts::names);
    if (!index) return std::unexpected(r.locate(std::move(index.error())));
    return index;
  }

  [[nodiscard]] static Status read_text(TextReader& r, U& out) {
    // A buffered importer's reply holds its records twice over: read in place when it can be.
    const TextReader::Mark mark = r.mark();
    if (read_text_in_place(r, out)) return {};
    r.rewind(mark);
    return read_text_buffered(r, out);
  }

  // An object whose first member is the tag and whose variant is a plain record (or wraps one)
  // is read straight into it; false, with `out` untouched, for anything else or any fault.
  [[nodiscard]] static bool read_text_in_place(TextReader& r, U& out) {
    if (r.peek_ws() != '{' || !r.enter()) return false;
    r.advance();
    bool first = true;
    std::string_view key;
    auto more = r.next_key(first, key, Traits::tag);
    if (!more || !*more || key != Traits::tag || !r.parse_colon()) return false;
    auto index = tag_from_text(r);
    if (!index) return false;
    const Status read = Alts::with_index(*index, [&]<class A>() -> Status {
      A alt{};
      if constexpr (Record<A>) {
        if (auto s = read_record_members_text(r, schema_of<A>(), &alt, false, Traits::tag); !s) return s;
      } else if constexpr (union_detail::Newtype<A> &&
                           requires { Codec<union_detail::PayloadOf<A>>::kReadsIntoDefault; }) {
        if (auto s = read_record_members_text(r, schema_of<union_detail::PayloadOf<A>>(), &alt.value, false,
                                              Traits::tag);
            !s) {
          return s;
        }
      } else {
        return std::unexpected(Error::missing_field(Traits::tag));  // read the buffered way
      }
      out.template emplace<A>(std::move(alt));
      return {};
    });
    return read.has_value();
  }

  [[nodiscard]] static Status read_text_buffered(TextReader& r, U& out) {
    const int c = r.peek_ws();
    std::size_t index = 0;
    Content rest;
    if (c == '{') {
      if (auto s = r.enter(); !s) return s;
      r.advance();
      bool have_tag = false;
      bool first = true;
      std::string_view key;
      ContentMap members;
      for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (key == Traits::tag) {
          if (have_tag) return std::unexpected(r.locate(Error::duplicate_field(Traits::tag)));
          if (auto s = r.parse_colon(); !s) return s;
          auto tag = tag_from_text(r);
          if (!tag) return std::unexpected(std::move(tag.error()));
          index = *tag;
          have_tag = true;
          continue;
        }
        std::string name(key);
        if (auto s = r.parse_colon(); !s) return s;
        Content value;
        if (auto s = r.parse_content(value); !s) return s;
        members.emplace_back(std::move(name), std::move(value));
      }
      r.leave();
      if (!have_tag) return std::unexpected(r.locate(Error::missing_field(Traits::tag)));
      if (auto s = r.end_map(); !s) return s;
      rest = Content::map(std::move(members));
    } else if (c == '[') {
      if (auto s = r.enter(); !s) return s;
      r.advance();
      bool first = true;
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(r.locate(Error::missing_field(Traits::tag)));
      auto tag = tag_from_text(r);
      if (!tag) return std::unexpected(std::move(tag.error()));
      index = *tag;
      ContentSeq elements;
      for (;;) {
        more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        Content element;
        if (auto s = r.parse_content(element); !s) return s;
        elements.push_back(std::move(element));
      }
      r.leave();
      if (auto s = r.end_seq(); !s) return s;
      rest = Content::seq(std::move(elements));
    } else {
      return std::unexpected(r.invalid_type(expected_union()));
    }
    if (auto s = read_rest(index, std::move(rest), out); !s) {
      return std::unexpected(r.locate_in_container(std::move(s.error())));
    }
    return {};
  }

  [[nodiscard]] static std::expected<std::size_t, Error> tag_from_value(const Json& tag) {
    if (!tag.is_string()) {
      return std::unexpected(Error::invalid_type(describe_json(tag), "variant identifier"));
    }
    return variant_from_name(tag.get_ref<const std::string&>(), Alts::names);
  }

  [[nodiscard]] static Status read_value(Json&& v, U& out) {
    if (v.is_object()) {
      auto& object = v.get_ref<Json::object_t&>();
      const auto tag_member = object.find(std::string(Traits::tag));
      if (tag_member == object.end()) {
        return std::unexpected(Error::missing_field(Traits::tag));
      }
      // Members before the tag are met first; an unknown tag still wins over their contents.
      auto index = tag_from_value(tag_member->second);
      if (!index) return std::unexpected(std::move(index.error()));
      object.erase(tag_member);
      return read_rest(*index, Content::from_json(std::move(v)), out);
    }
    if (v.is_array()) {
      auto& elements = v.get_ref<Json::array_t&>();
      if (elements.empty()) return std::unexpected(Error::missing_field(Traits::tag));
      auto index = tag_from_value(elements.front());
      if (!index) return std::unexpected(std::move(index.error()));
      ContentSeq rest;
      for (std::size_t i = 1; i < elements.size(); ++i) {
        rest.push_back(Content::from_json(std::move(elements[i])));
      }
      return read_rest(*index, Content::seq(std::move(rest)), out);
    }
    return std::unexpected(Error::invalid_type(describe_json(v), expected_union()));
  }

  [[nodiscard]] static Status read_content(Content&& c, U& out) {
    if (c.kind() == Content::Kind::Map) {
      bool have_tag = false;
      std::size_t index = 0;
      ContentMap rest;
      for (auto& [key, member] : c.as_map()) {
        if (key != Traits::tag) {
          rest.emplace_back(std::move(key), std::move(member));
          continue;
        }
        if (have_tag) return std::unexpected(Error::duplicate_field(Traits::tag));
        auto tag = variant_from_content(std::move(member), Alts::names);
        if (!tag) return std::unexpected(std::move(tag.error()));
        index = *tag;
        have_tag = true;
      }
      if (!have_tag) return std::unexpected(Error::missing_field(Traits::tag));
      return read_rest(index, Content::map(std::move(rest)), out);
    }
    if (c.kind() == Content::Kind::Seq) {
      auto& elements = c.as_seq();
      if (elements.empty()) return std::unexpected(Error::missing_field(Traits::tag));
      auto tag = variant_from_content(std::move(elements.front()), Alts::names);
      if (!tag) return std::unexpected(std::move(tag.error()));
      elements.erase(elements.begin());
      return read_rest(*tag, std::move(c), out);
    }
    return std::unexpected(Error::invalid_type(c.describe(), expected_union()));
  }

  static void write_text(std::string& out, const U& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          out += "{\"";
          out.append(Traits::tag);
          out += "\":\"";
          out.append(A::tag_name);
          out.push_back('"');
          if constexpr (Record<A>) {
            write_record_members_text(out, schema_of<A>(), &alt, true);
          } else if constexpr (union_detail::Newtype<A>) {
            union_detail::write_payload_members_text(out, alt.value);
          }
          out.push_back('}');
        },
        v);
  }

  static Json write_value(const U& v) {
    return std::visit(
        [&]<class A>(const A& alt) {
          Json object = Json::object();
          if constexpr (Record<A>) {
            write_record_members_value(object, schema_of<A>(), &alt);
          } else if constexpr (union_detail::Newtype<A>) {
            union_detail::write_payload_members_value(object, alt.value);
          }
          object[std::string(Traits::tag)] = std::string(A::tag_name);
          return object;
        },
        v);
  }

  static void write_debug(std::string& out, const U& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          if constexpr (Record<A>) {
            write_record_debug(out, schema_of<A>(), &alt);
          } else if constexpr (union_detail::Newtype<A>) {
            union_detail::append_variant_debug_name<A>(out);
            out.push_back('(');
            Codec<union_detail::PayloadOf<A>>::write_debug(out, alt.value);
            out.push_back(')');
          } else {
            union_detail::append_variant_debug_name<A>(out);
          }
        },
        v);
  }
  static void append_type_name(std::string& out) {
    out += "object (";
    out += Traits::name;
    out += ") whose \"";
    out += Traits::tag;
    out += "\" is one of ";
    union_detail::append_variant_names<U>(out);
  }
};

// ---- externally tagged ---------------------------------------------------------------------

template <class U>
  requires requires { ExternalUnion<U>::name; }
struct Codec<U> {
  using Alts = union_detail::Alternatives<U>;

  [[nodiscard]] static Error newtype_from_bare_name() {
    return Error::invalid_type("unit variant", "newtype variant");
  }

  [[nodiscard]] static Status read_text(TextReader& r, U& out) {
    auto variant = begin_variant_text(r, Alts::names);
    if (!variant) return std::unexpected(std::move(variant.error()));
    const bool in_object = variant->in_object;
    if (auto s = Alts::with_index(variant->index, [&]<class A>() -> Status {
          A alt{};
          if constexpr (union_detail::Newtype<A>) {
            if (!in_object) {
              return std::unexpected(r.locate_in_container(newtype_from_bare_name()));
            }
            if (auto payload = Codec<union_detail::PayloadOf<A>>::read_text(r, alt.value);
                !payload) {
              return payload;
            }
          } else if (in_object) {
            if (auto unit = read_unit_payload_text(r); !unit) return unit;
          }
          out.template emplace<A>(std::move(alt));
          return {};
        });
        !s) {
      return s;
    }
    return in_object ? end_variant_text(r) : Status{};
  }

  [[nodiscard]] static Status read_value(Json&& v, U& out) {
    auto split = split_variant_value(std::move(v), Alts::names);
    if (!split) return std::unexpected(std::move(split.error()));
    return Alts::with_index(split->index, [&]<class A>() -> Status {
      A alt{};
      if constexpr (union_detail::Newtype<A>) {
        if (!split->payload) return std::unexpected(newtype_from_bare_name());
        if (auto s = Codec<union_detail::PayloadOf<A>>::read_value(std::move(*split->payload), alt.value);
            !s) {
          return s;
        }
      } else if (auto s = check_unit_payload_value(split->payload); !s) {
        return s;
      }
      out.template emplace<A>(std::move(alt));
      return {};
    });
  }

  [[nodiscard]] static Status read_content(Content&& c, U& out) {
    auto split = split_variant_content(std::move(c), Alts::names);
    if (!split) return std::unexpected(std::move(split.error()));
    return Alts::with_index(split->index, [&]<class A>() -> Status {
      A alt{};
      if constexpr (union_detail::Newtype<A>) {
        if (!split->payload) return std::unexpected(newtype_from_bare_name());
        if (auto s = Codec<union_detail::PayloadOf<A>>::read_content(std::move(*split->payload),
                                                                     alt.value);
            !s) {
          return s;
        }
      } else if (split->payload && !split->payload->is_unit()) {
        // A wrapped unit variant takes only null, not the empty map a unit enumeration accepts.
        return std::unexpected(Error::invalid_type(split->payload->describe(), "unit"));
      }
      out.template emplace<A>(std::move(alt));
      return {};
    });
  }

  static void write_text(std::string& out, const U& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          if constexpr (union_detail::Newtype<A>) {
            out += "{\"";
            out.append(A::tag_name);
            out += "\":";
            Codec<union_detail::PayloadOf<A>>::write_text(out, alt.value);
            out.push_back('}');
          } else {
            out.push_back('"');
            out.append(A::tag_name);
            out.push_back('"');
          }
        },
        v);
  }

  static Json write_value(const U& v) {
    return std::visit(
        [&]<class A>(const A& alt) -> Json {
          if constexpr (union_detail::Newtype<A>) {
            Json object = Json::object();
            object[std::string(A::tag_name)] = Codec<union_detail::PayloadOf<A>>::write_value(alt.value);
            return object;
          } else {
            return std::string(A::tag_name);
          }
        },
        v);
  }

  static void write_debug(std::string& out, const U& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          union_detail::append_variant_debug_name<A>(out);
          if constexpr (union_detail::Newtype<A>) {
            out.push_back('(');
            Codec<union_detail::PayloadOf<A>>::write_debug(out, alt.value);
            out.push_back(')');
          }
        },
        v);
  }
  static void append_type_name(std::string& out) {
    out += "string or one-key object (";
    out += ExternalUnion<U>::name;
    out += "), named ";
    union_detail::append_variant_names<U>(out);
  }
};

// ---- untagged ------------------------------------------------------------------------------

template <class U>
  requires requires { UntaggedUnion<U>::name; }
struct Codec<U> {
  // A named alternative without a value: it stands for null.
  template <class A>
  static constexpr bool UnitAlternative =
      !Record<A> && !union_detail::Newtype<A> && requires { A::tag_name; };

  template <class V>
  struct Try;
  template <class... Alts>
  struct Try<std::variant<Alts...>> {
    static bool first_that_reads(const Content& c, U& out) {
      return (try_one<Alts>(c, out) || ...);
    }
    template <class A>
    static bool try_one(const Content& c, U& out) {
      A alt{};
      if constexpr (union_detail::Newtype<A>) {
        if (!Codec<union_detail::PayloadOf<A>>::read_content(Content(c), alt.value)) return false;
      } else if constexpr (UnitAlternative<A>) {
        if (!c.is_unit()) return false;
      } else if (!Codec<A>::read_content(Content(c), alt)) {
        return false;
      }
      out.template emplace<A>(std::move(alt));
      return true;
    }
  };

  [[nodiscard]] static Error no_match() {
    return Error::custom("data did not match any variant of untagged enum " +
                         std::string(UntaggedUnion<U>::name));
  }

  [[nodiscard]] static Status read_content(Content&& c, U& out) {
    if (Try<U>::first_that_reads(c, out)) return {};
    return std::unexpected(no_match());
  }
  [[nodiscard]] static Status read_text(TextReader& r, U& out) {
    Content c;
    if (auto s = r.parse_content(c); !s) return s;
    if (auto s = read_content(std::move(c), out); !s) return std::unexpected(r.locate(s.error()));
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, U& out) {
    return read_content(Content::from_json(std::move(v)), out);
  }

  // A newtype alternative is written as its value and shown as `Name(value)`; a unit alternative
  // is written as null and shown as `Name`.
  static void write_text(std::string& out, const U& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          if constexpr (union_detail::Newtype<A>) {
            Codec<union_detail::PayloadOf<A>>::write_text(out, alt.value);
          } else if constexpr (UnitAlternative<A>) {
            out += "null";
          } else {
            Codec<A>::write_text(out, alt);
          }
        },
        v);
  }
  static Json write_value(const U& v) {
    return std::visit(
        [&]<class A>(const A& alt) -> Json {
          if constexpr (union_detail::Newtype<A>) {
            return Codec<union_detail::PayloadOf<A>>::write_value(alt.value);
          } else if constexpr (UnitAlternative<A>) {
            return nullptr;
          } else {
            return Codec<A>::write_value(alt);
          }
        },
        v);
  }
  static void write_debug(std::string& out, const U& v) {
    std::visit(
        [&]<class A>(const A& alt) {
          if constexpr (union_detail::Newtype<A>) {
            union_detail::append_variant_debug_name<A>(out);
            out.push_back('(');
            Codec<union_detail::PayloadOf<A>>::write_debug(out, alt.value);
            out.push_back(')');
          } else if constexpr (UnitAlternative<A>) {
            union_detail::append_variant_debug_name<A>(out);
          } else {
            Codec<A>::write_debug(out, alt);
          }
        },
        v);
  }
  static void append_type_name(std::string& out) {
    out += "any of the forms of ";
    out += UntaggedUnion<U>::name;
  }
};

}  // namespace quib::codec
