// Field declarations of record tables: `field<&Record::member>("key")`, a Field<Record>.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/codec/column.hpp"

namespace quib::codec {

template <auto Member>
struct MemberTraits;
template <class R, class M, M R::*Member>
struct MemberTraits<Member> {
  using RecordType = R;
  using MemberType = M;
};

// What a field reads and writes: the member, its JSON codec `C` and its column codec `Col`.
template <auto Member, class C, class Col>
struct MemberSpec {};

// One field of R's table. It is made from a member of R only, and no field of another record
// converts to it, so a table cannot hold a member that is not its record's.
template <class R>
class Field {
 public:
  template <auto Member, class C, class Col>
    requires std::same_as<typename MemberTraits<Member>::RecordType, R>
  constexpr Field(MemberSpec<Member, C, Col>, std::string_view key);

  constexpr Field required() const {
    return with([](FieldDesc& f) { f.absent = Absent::Required; });
  }
  constexpr Field optional() const {
    return with([](FieldDesc& f) { f.absent = Absent::Optional; });
  }
  constexpr Field masked() const { return with([](FieldDesc& f) { f.secret = true; }); }
  constexpr Field omitted_if_none() const {
    return with([](FieldDesc& f) { f.omit_if_none = true; });
  }
  constexpr Field debug_as(std::string_view name) const {
    return with([name](FieldDesc& f) { f.debug_name = name; });
  }
  constexpr Field column_as(std::string_view name) const {
    return with([name](FieldDesc& f) { f.column = name; });
  }
  // A member that has no column (it is derived when a row is read, or not kept).
  constexpr Field not_stored() const { return with([](FieldDesc& f) { f.stored = false; }); }
  // A path on the caller's side (see FieldDesc::caller_path).
  constexpr Field caller_path() const {
    return with([](FieldDesc& f) { f.caller_path = f.path = true; });
  }
  // A file or directory path taken as it is (see FieldDesc::path).
  constexpr Field path() const { return with([](FieldDesc& f) { f.path = true; }); }

  // The field as the engine sees it, with the member's offset in `record`.
  FieldDesc placed_in(const R& record) const {
    FieldDesc placed = desc_;
    const void* member = address_(const_cast<R*>(&record));
    placed.offset = static_cast<std::size_t>(static_cast<const std::byte*>(member) -
                                              reinterpret_cast<const std::byte*>(&record));
    return placed;
  }

 private:
  template <class F>
  constexpr Field with(F change) const {
    Field f = *this;
    change(f.desc_);
    return f;
  }

  FieldDesc desc_;
  void* (*address_)(void* record) = nullptr;
};

// The conversions of every member of type M read and written by codec C. Defined out of the
// class so that a type's set can be compiled once in the codec library (member_ops.cpp) and
// declared `extern` here.
template <class C, class M>
struct CodecOpsOf {
  [[nodiscard]] static Status read_text(TextReader& r, void* m);
  [[nodiscard]] static Status read_value(Json&& v, void* m);
  [[nodiscard]] static Status read_content(Content&& c, void* m);
  static void write_text(std::string& out, const void* m);
  static Json write_value(const void* m);
  static void write_debug(std::string& out, const void* m);
  static void write_masked_debug(std::string& out, const void* m);
  static bool is_none(const void* m);
  static void write_type(std::string& out) { append_type_name_of<C>(out); }
  static const Schema* nested_schema();
  static constexpr MemberCodecOps ops{&read_text,   &read_value,  &read_content,
                                      &write_text,  &write_value, &write_debug,
                                      &write_masked_debug, &is_none, &write_type,
                                      &nested_schema};
};

// The table of the record an M holds: itself, or its list's or optional's element.
template <class M>
const Schema* record_schema_within() {
  if constexpr (Record<M>) {
    return &schema_of<M>();
  } else if constexpr (requires { typename M::value_type; }) {
    // A JSON value is its own value_type, and a string's characters hold nothing.
    if constexpr (std::is_same_v<typename M::value_type, M> || std::is_same_v<M, std::string>) {
      return nullptr;
    } else {
      return record_schema_within<typename M::value_type>();
    }
  } else {
    return nullptr;
  }
}

// Only under a member's own codec: a custom one may give the record another JSON form.
template <class C, class M>
const Schema* CodecOpsOf<C, M>::nested_schema() {
  if constexpr (std::is_same_v<C, Codec<M>>) {
    return record_schema_within<M>();
  } else {
    return nullptr;
  }
}

template <class M>
concept Optional = requires(const M& m) {
  m.has_value();
  *m;
};

template <class C, class M>
Status CodecOpsOf<C, M>::read_text(TextReader& r, void* m) {
  return C::read_text(r, *static_cast<M*>(m));
}
template <class C, class M>
Status CodecOpsOf<C, M>::read_value(Json&& v, void* m) {
  return C::read_value(std::move(v), *static_cast<M*>(m));
}
template <class C, class M>
Status CodecOpsOf<C, M>::read_content(Content&& c, void* m) {
  return C::read_content(std::move(c), *static_cast<M*>(m));
}
template <class C, class M>
void CodecOpsOf<C, M>::write_text(std::string& out, const void* m) {
  C::write_text(out, *static_cast<const M*>(m));
}
template <class C, class M>
Json CodecOpsOf<C, M>::write_value(const void* m) {
  return C::write_value(*static_cast<const M*>(m));
}
template <class C, class M>
void CodecOpsOf<C, M>::write_debug(std::string& out, const void* m) {
  C::write_debug(out, *static_cast<const M*>(m));
}
template <class C, class M>
void CodecOpsOf<C, M>::write_masked_debug(std::string& out, const void* m) {
  if constexpr (Optional<M>) {
    out += static_cast<const M*>(m)->has_value() ? "Some(***)" : "None";
  } else {
    out += "***";
  }
}
template <class C, class M>
bool CodecOpsOf<C, M>::is_none(const void* m) {
  if constexpr (Optional<M>) {
    return !static_cast<const M*>(m)->has_value();
  } else {
    return false;
  }
}

// The column conversions of every member of type M stored by column codec Col.
template <class Col, class M>
struct ColumnOpsOf {
  [[nodiscard]] static ColumnResult to_column(const void* m);
  [[nodiscard]] static Status from_column(ColumnValue&& value, void* m);
  static const std::string* stored_text(const void* m) {
    if constexpr (std::is_same_v<Col, ColumnCodec<std::string>> && std::is_same_v<M, std::string>) {
      return static_cast<const std::string*>(m);
    } else {
      return nullptr;
    }
  }
  static const std::vector<std::uint8_t>* stored_bytes(const void* m) {
    if constexpr (std::is_same_v<Col, BlobColumn> && std::is_same_v<M, std::vector<std::uint8_t>>) {
      return static_cast<const std::vector<std::uint8_t>*>(m);
    } else {
      return nullptr;
    }
  }
  static constexpr MemberColumnOps ops{&to_column, &from_column, &stored_text, &stored_bytes};
};

// A column codec's writer gives a ColumnValue, or a ColumnResult when it can refuse.
template <class Col, class M>
ColumnResult ColumnOpsOf<Col, M>::to_column(const void* m) {
  return Col::to_column(*static_cast<const M*>(m));
}
template <class Col, class M>
Status ColumnOpsOf<Col, M>::from_column(ColumnValue&& value, void* m) {
  return Col::from_column(std::move(value), *static_cast<M*>(m));
}

// The one piece of code per member: its address in a record, called once to find its offset.
template <auto Member>
void* member_address(void* record) {
  using R = typename MemberTraits<Member>::RecordType;
  return std::addressof(static_cast<R*>(record)->*Member);
}

template <class R>
template <auto Member, class C, class Col>
  requires std::same_as<typename MemberTraits<Member>::RecordType, R>
constexpr Field<R>::Field(MemberSpec<Member, C, Col>, std::string_view key) {
  using M = typename MemberTraits<Member>::MemberType;
  desc_.key = key;
  address_ = &member_address<Member>;
  desc_.codec = &CodecOpsOf<C, M>::ops;
  desc_.column_codec = &ColumnOpsOf<Col, M>::ops;
}

// Declares (prefix `extern`) or compiles (no prefix) the conversions of members of type `...`
// under their default codecs.
#define QUIB_CODEC_DEFAULT_OPS(prefix, ...)                                                        \
  prefix template struct CodecOpsOf<Codec<__VA_ARGS__>, __VA_ARGS__>;                              \
  prefix template struct ColumnOpsOf<ColumnCodec<__VA_ARGS__>, __VA_ARGS__>;

// The member types most records hold, compiled once in member_ops.cpp.
#define QUIB_CODEC_COMMON_MEMBER_OPS(prefix)                                                       \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::string)                                                      \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::optional<std::string>)                                       \
  QUIB_CODEC_DEFAULT_OPS(prefix, bool)                                                             \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::int32_t)                                                     \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::int64_t)                                                     \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::uint64_t)                                                    \
  QUIB_CODEC_DEFAULT_OPS(prefix, double)                                                           \
  QUIB_CODEC_DEFAULT_OPS(prefix, float)                                                            \
  QUIB_CODEC_DEFAULT_OPS(prefix, DateTime)                                                         \
  QUIB_CODEC_DEFAULT_OPS(prefix, Json)                                                             \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::vector<std::string>)                                         \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::map<std::string, Json>)                                      \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::map<std::string, std::string>)                               \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::optional<std::int32_t>)                                      \
  QUIB_CODEC_DEFAULT_OPS(prefix, std::optional<bool>)
QUIB_CODEC_COMMON_MEMBER_OPS(extern)

// One field of a record's table. `C` reads and writes the member's JSON forms and `Col` its
// database column: Codec and ColumnCodec of the member type unless a field needs its own rules.
template <auto Member, class C = Codec<typename MemberTraits<Member>::MemberType>,
          class Col = ColumnCodec<typename MemberTraits<Member>::MemberType>>
constexpr Field<typename MemberTraits<Member>::RecordType> field(std::string_view key) {
  return {MemberSpec<Member, C, Col>{}, key};
}

}  // namespace quib::codec
