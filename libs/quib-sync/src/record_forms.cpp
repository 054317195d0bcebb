// The sync form of each member type the synced records hold, found by the member's conversion
// table (one per codec and member type), and the record walk over a field table.
#include "record_forms.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quib/codec/enums.hpp"
#include "quib/models/common.hpp"
#include "quib/models/workspace.hpp"

namespace quib::sync::detail {

namespace {

using ReadResult = std::expected<void, ReadFailure>;

// The place of the failure starts empty, because a form sees only its own member; the list and
// record readers add index and key as the failure passes up through them.
ReadResult fail(codec::Error error) { return std::unexpected(ReadFailure{{}, error.message()}); }
ReadResult wrong_type(const Node& n, std::string_view expected) {
  return fail(codec::Error::invalid_type(describe(n), expected));
}

// The types are erased here: `member` must point to an object of exactly the type the form was
// made for, and nothing checks this at run time. Only the match on `ops` in `form_of` ties a field
// to the right form.
struct MemberForm {
  const codec::MemberCodecOps* ops;
  Node (*write)(const void* member);
  ReadResult (*read)(const Node& node, void* member);
  const codec::Schema* (*nested)();  // a record inside the member, or null
};

// Left undefined, so a table entry for a member type without a specialization fails to compile.
template <class M>
struct Form;

template <>
struct Form<std::string> {
  static Node write(const void* m) { return Node::of_string(*static_cast<const std::string*>(m)); }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    // Numbers and booleans are not turned into text: a plain `12` fails here. The YAML writer
    // leaves a text plain only if it resolves as a string, so a text "12" is written quoted and
    // passes.
    if (n.kind != Node::Kind::String) return wrong_type(n, "a string");
    *static_cast<std::string*>(m) = n.text;
    return {};
  }
};

template <>
struct Form<std::optional<std::string>> {
  using M = std::optional<std::string>;
  static Node write(const void* m) {
    const auto& v = *static_cast<const M*>(m);
    // An unset text is written as null rather than left out, and an empty one as a string, so the
    // two stay distinct when read back.
    return v ? Node::of_string(*v) : Node::null();
  }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    auto& out = *static_cast<M*>(m);
    if (n.kind == Node::Kind::Null) {
      out.reset();
      return {};
    }
    if (n.kind != Node::Kind::String) return wrong_type(n, "a string");
    out = n.text;
    return {};
  }
};

template <>
struct Form<bool> {
  static Node write(const void* m) { return Node::of_bool(*static_cast<const bool*>(m)); }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    if (n.kind != Node::Kind::Bool) return wrong_type(n, "a boolean");
    *static_cast<bool*>(m) = n.boolean;
    return {};
  }
};

template <>
struct Form<std::int32_t> {
  static Node write(const void* m) { return Node::of_int(*static_cast<const std::int32_t*>(m)); }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    auto& out = *static_cast<std::int32_t*>(m);
    codec::Status s;
    // Both 64-bit kinds go through the codec, whose error is passed on; a bare cast would turn
    // 4294967297 into 1. A float node is refused even when its value is whole, such as 5.0.
    if (n.kind == Node::Kind::Int) {
      s = codec::Codec<std::int32_t>::from_i64(n.integer, out);
    } else if (n.kind == Node::Kind::UInt) {
      s = codec::Codec<std::int32_t>::from_u64(n.uinteger, out);
    } else {
      return wrong_type(n, "i32");
    }
    if (!s) return fail(std::move(s.error()));
    return {};
  }
};

template <>
struct Form<double> {
  static Node write(const void* m) { return Node::of_float(*static_cast<const double*>(m)); }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    auto& out = *static_cast<double*>(m);
    switch (n.kind) {
      // A whole number written by hand without a point, such as `1`, arrives as an integer node
      // and is accepted. Beyond 2^53 the conversion rounds: 9007199254740993 becomes
      // 9007199254740992.
      case Node::Kind::Int: out = static_cast<double>(n.integer); return {};
      case Node::Kind::UInt: out = static_cast<double>(n.uinteger); return {};
      case Node::Kind::Float: out = n.number; return {};
      default: return wrong_type(n, "f64");
    }
  }
};

template <>
struct Form<codec::DateTime> {
  static Node write(const void* m) {
    Node n = Node::of_string(codec::format_date_time(*static_cast<const codec::DateTime*>(m)));
    // The flag makes the YAML writer skip its YAML 1.1 test. Without it the text could come out
    // quoted, which would change the bytes that checksums are taken over.
    n.date_time = true;
    return n;
  }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    if (n.kind != Node::Kind::String) {
      return wrong_type(n, codec::Codec<codec::DateTime>::kExpected);
    }
    auto s = codec::Codec<codec::DateTime>::parse(n.text, *static_cast<codec::DateTime*>(m));
    if (!s) return fail(std::move(s.error()));
    return {};
  }
};

template <>
struct Form<std::map<std::string, codec::Json>> {
  using M = std::map<std::string, codec::Json>;
  static Node write(const void* m) {
    Node out = Node::map();
    // The entries follow the sorted order of the std::map, whatever order they were inserted in,
    // so equal maps give equal bytes.
    for (const auto& [key, value] : *static_cast<const M*>(m)) out.add(key, node_from_json(value));
    return out;
  }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    auto& out = *static_cast<M*>(m);
    // Cleared before the kind is looked at: null gives an empty map, and a failed read leaves no
    // old entries behind.
    out.clear();
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Map) return wrong_type(n, "a map");
    auto json = json_from_node(n);
    if (!json) return std::unexpected(std::move(json.error()));
    for (auto& [key, value] : json->get_ref<codec::Json::object_t&>()) {
      // The end is only a hint: it makes insertion cheap when keys arrive sorted, and a key that
      // does not belong there is still placed correctly.
      out.emplace_hint(out.end(), key, std::move(value));
    }
    return {};
  }
};

template <>
struct Form<models::HttpVersion> {
  static Node write(const void* m) {
    const auto v = *static_cast<const models::HttpVersion*>(m);
    // The enum's value is the index into the name table, and `read` casts the index back. The
    // enumerators must therefore count from 0 in the table's order.
    return Node::of_string(
        std::string(codec::names_of<models::HttpVersion>()[static_cast<std::size_t>(v)]));
  }
  // Unlike the other forms, this one looks at the node before any tag is removed, since the tag
  // itself can carry the value. A tagged node keeps its tag in `text` and the value under it as
  // its first item.
  static ReadResult read(const Node& n, void* m) {
    const auto names = codec::names_of<models::HttpVersion>();
    std::expected<std::size_t, codec::Error> index;
    if (n.kind == Node::Kind::Tagged) {
      // A tag names the variant, as `!http1` on an empty node.
      const Node& inner = n.items.front().untagged();
      if (inner.kind != Node::Kind::Null) return wrong_type(inner, "unit variant");
      std::string_view name = n.text;
      if (name.starts_with('!')) name.remove_prefix(1);
      index = codec::variant_from_name(name, names);
    } else {
      auto json = json_from_node(n);
      if (!json) return std::unexpected(std::move(json.error()));
      index = codec::read_enum_value(std::move(*json), names);
    }
    if (!index) return fail(std::move(index.error()));
    *static_cast<models::HttpVersion*>(m) = static_cast<models::HttpVersion>(*index);
    return {};
  }
};

// A sub-record (a row or a setting): a mapping, or null for every key absent.
template <codec::Record R>
struct Form<R> {
  static Node write(const void* m) { return record_node(codec::schema_of<R>(), m); }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    auto& out = *static_cast<R*>(m);
    // Reset first, so a key missing from the mapping leaves the default and not what the member
    // held before. `read_record_fields` does no such reset, so its other callers choose the
    // starting values themselves.
    out = R{};
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Map) return wrong_type(n, codec::schema_of<R>().expectation());
    return read_record_fields(n, codec::schema_of<R>(), &out);
  }
  static const codec::Schema* nested() { return &codec::schema_of<R>(); }
};

template <class T>
struct Form<std::vector<T>> {
  using M = std::vector<T>;
  static Node write(const void* m) {
    Node out = Node::seq();
    const auto& list = *static_cast<const M*>(m);
    out.items.reserve(list.size());
    // Taking `&element` here and `&out[i]` in `read` needs real objects, so this form cannot serve
    // `std::vector<bool>`.
    for (const auto& element : list) out.items.push_back(Form<T>::write(&element));
    return out;
  }
  static ReadResult read(const Node& tagged, void* m) {
    const Node& n = tagged.untagged();
    auto& out = *static_cast<M*>(m);
    out.clear();
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Seq) return wrong_type(n, "a sequence");
    // All elements are created up front and filled in place. If one fails, the list is emptied, so
    // no half-read list remains.
    out.resize(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (auto r = Form<T>::read(n.items[i], &out[i]); !r) {
        out.clear();
        return std::unexpected(std::move(r.error().under_index(i)));
      }
    }
    return {};
  }
  static const codec::Schema* nested() {
    if constexpr (codec::Record<T>) {
      return &codec::schema_of<T>();
    } else {
      return nullptr;
    }
  }
};

template <class C, class M>
MemberForm form_entry() {
  const codec::Schema* (*nested)() = nullptr;
  // Only forms that can hold a record define `nested`; for the others the pointer stays null. The
  // codec is a parameter of its own because a member can use one other than `codec::Codec<M>`, as
  // the authentication map does.
  if constexpr (requires { Form<M>::nested(); }) nested = &Form<M>::nested;
  return {&codec::CodecOpsOf<C, M>::ops, &Form<M>::write, &Form<M>::read, nested};
}

template <class M>
MemberForm default_entry() {
  return form_entry<codec::Codec<M>, M>();
}

// Every member type the six synced records and their rows and settings hold.
const MemberForm* form_of(const codec::FieldDesc& field) {
  static const MemberForm forms[] = {
      default_entry<std::string>(),
      default_entry<std::optional<std::string>>(),
      default_entry<bool>(),
      default_entry<std::int32_t>(),
      default_entry<double>(),
      default_entry<codec::DateTime>(),
      default_entry<std::map<std::string, codec::Json>>(),
      form_entry<models::AuthenticationMapCodec, models::AuthenticationMap>(),
      default_entry<models::HttpVersion>(),
      default_entry<std::vector<std::string>>(),
      default_entry<models::InheritedBoolSetting>(),
      default_entry<models::InheritedIntSetting>(),
      default_entry<models::InheritedHttpVersionSetting>(),
      default_entry<std::vector<models::HttpRequestHeader>>(),
      default_entry<std::vector<models::HttpUrlParameter>>(),
      default_entry<std::vector<models::EnvironmentVariable>>(),
      default_entry<std::vector<models::DnsOverride>>(),
  };
  for (const auto& form : forms) {
    // Compared by address, not by type: a field that holds a listed type through a different codec
    // finds no form. Such a pair needs its own `form_entry` line above.
    if (form.ops == field.codec) return &form;
  }
  return nullptr;
}

// `record` must be the very type whose schema `field` comes from, as the offset is applied to raw
// bytes unchecked.
const void* member_of(const void* record, const codec::FieldDesc& field) {
  return static_cast<const std::byte*>(record) + field.offset;
}
void* member_of(void* record, const codec::FieldDesc& field) {
  return static_cast<std::byte*>(record) + field.offset;
}

}  // namespace

// Writes each field in schema order, null and default values included, so the field table alone
// fixes the order of keys. Reordering the table changes the bytes of every record written from it.
Node record_node(const codec::Schema& schema, const void* record) {
  Node out = Node::map();
  out.entries.reserve(schema.fields.size());
  for (const auto& field : schema.fields) {
    const MemberForm* form = form_of(field);
    // Every synced member has a form (a test walks the tables); a new member type without one
    // would lose data silently, so it stops here instead.
    if (form == nullptr) std::abort();
    out.add(std::string(field.key), form->write(member_of(record, field)));
  }
  return out;
}

std::expected<void, ReadFailure> read_record_fields(const Node& tagged, const codec::Schema& schema,
                                                    void* record) {
  const Node& map = tagged.untagged();
  // The walk follows the file's entries, not the schema: a key the schema lacks is skipped, and a
  // member whose key is absent stays untouched. The first failure ends it, with members read
  // earlier already changed. The node's kind is not tested here; the sub-record form does that
  // before calling.
  for (const auto& entry : map.entries) {
    const Node& key = entry.key.untagged();
    if (key.kind != Node::Kind::String) {
      return std::unexpected(ReadFailure{
          "?", codec::Error::invalid_type(describe(key), "field identifier").message()});
    }
    for (const auto& field : schema.fields) {
      if (field.key != key.text) continue;
      const MemberForm* form = form_of(field);
      if (form == nullptr) std::abort();
      if (auto r = form->read(entry.value, member_of(record, field)); !r) {
        // The path is built from the inside out. For a bad `name` in the third row of `headers`,
        // the inner call adds `name`, the list form adds index 2, and the outer call adds
        // `headers`.
        return std::unexpected(std::move(r.error().under(key.text)));
      }
      break;
    }
  }
  return {};
}

// Asks beforehand, without a record, whether the two functions above would reach their abort for
// this schema. It descends into sub-records and list rows, and keeps no note of schemas already
// visited, so a schema must not contain itself.
bool has_sync_forms(const codec::Schema& schema) {
  for (const auto& field : schema.fields) {
    const MemberForm* form = form_of(field);
    if (form == nullptr) return false;
    const codec::Schema* nested = form->nested != nullptr ? form->nested() : nullptr;
    if (nested != nullptr && !has_sync_forms(*nested)) return false;
  }
  return true;
}

}  // namespace quib::sync::detail
