// Field declarations of record tables: `field<&Record::member>("key")`, a Field<Record>.
#pragma once

#include <concepts>
#include <string_view>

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

  constexpr const FieldDesc& desc() const { return desc_; }

 private:
  template <class F>
  constexpr Field with(F change) const {
    Field f = *this;
    change(f.desc_);
    return f;
  }

  FieldDesc desc_;
};

template <class R>
template <auto Member, class C, class Col>
  requires std::same_as<typename MemberTraits<Member>::RecordType, R>
constexpr Field<R>::Field(MemberSpec<Member, C, Col>, std::string_view key) {
  using M = typename MemberTraits<Member>::MemberType;
  FieldDesc& f = desc_;
  f.key = key;
  f.read_text = [](TextReader& r, void* rec) -> Status {
    return C::read_text(r, static_cast<R*>(rec)->*Member);
  };
  f.read_value = [](Json&& v, void* rec) -> Status {
    return C::read_value(std::move(v), static_cast<R*>(rec)->*Member);
  };
  f.read_content = [](Content&& c, void* rec) -> Status {
    return C::read_content(std::move(c), static_cast<R*>(rec)->*Member);
  };
  f.write_text = [](std::string& out, const void* rec) {
    C::write_text(out, static_cast<const R*>(rec)->*Member);
  };
  f.write_value = [](const void* rec) -> Json {
    return C::write_value(static_cast<const R*>(rec)->*Member);
  };
  f.write_debug = [](std::string& out, const void* rec) {
    C::write_debug(out, static_cast<const R*>(rec)->*Member);
  };
  f.write_masked_debug = [](std::string& out, const void* rec) {
    if constexpr (requires(const M& m) { m.has_value(); *m; }) {
      out += (static_cast<const R*>(rec)->*Member).has_value() ? "Some(***)" : "None";
    } else {
      out += "***";
    }
  };
  f.is_none = [](const void* rec) {
    if constexpr (requires(const M& m) { m.has_value(); *m; }) {
      return !(static_cast<const R*>(rec)->*Member).has_value();
    } else {
      return false;
    }
  };
  f.to_column = [](const void* rec) -> ColumnValue {
    return Col::to_column(static_cast<const R*>(rec)->*Member);
  };
  f.from_column = [](ColumnValue&& value, void* rec) -> Status {
    return Col::from_column(std::move(value), static_cast<R*>(rec)->*Member);
  };
}

// One field of a record's table. `C` reads and writes the member's JSON forms and `Col` its
// database column: Codec and ColumnCodec of the member type unless a field needs its own rules.
template <auto Member, class C = Codec<typename MemberTraits<Member>::MemberType>,
          class Col = ColumnCodec<typename MemberTraits<Member>::MemberType>>
constexpr Field<typename MemberTraits<Member>::RecordType> field(std::string_view key) {
  return {MemberSpec<Member, C, Col>{}, key};
}

}  // namespace quib::codec
