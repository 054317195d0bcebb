// Field declarations of record tables: `field<&Record::member>("key")`.
#pragma once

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

// One field of a record's table. `C` reads and writes the member's JSON forms and `Col` its
// database column: Codec and ColumnCodec of the member type unless a field needs its own rules.
template <auto Member, class C = Codec<typename MemberTraits<Member>::MemberType>,
          class Col = ColumnCodec<typename MemberTraits<Member>::MemberType>>
constexpr FieldDesc field(std::string_view key) {
  using R = typename MemberTraits<Member>::RecordType;
  FieldDesc f;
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
    using M = typename MemberTraits<Member>::MemberType;
    if constexpr (requires(const M& m) { m.has_value(); *m; }) {
      out += (static_cast<const R*>(rec)->*Member).has_value() ? "Some(***)" : "None";
    } else {
      out += "***";
    }
  };
  f.is_none = [](const void* rec) {
    using M = typename MemberTraits<Member>::MemberType;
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
  return f;
}

}  // namespace quib::codec
