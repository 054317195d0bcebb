// A unit enum column whose reading rule belongs to its record: the bare name is written, and any
// text reads through `From`, which never fails, so an unknown name gives the record's fallback
// instead of failing the row. Only a value that is not text fails.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "quib/codec/codec.hpp"

namespace quib::models {

template <class E, E (*From)(std::string_view), std::string_view (*To)(E)>
struct LenientNameColumn {
  static codec::ColumnValue to_column(const E& value) { return std::string(To(value)); }
  static codec::Status from_column(codec::ColumnValue&& value, E& out) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return std::unexpected(codec::column_type_error(value));
    out = From(*text);
    return {};
  }
};

}  // namespace quib::models
