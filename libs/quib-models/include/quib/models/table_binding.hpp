// How each stored record kind maps onto its table for the generic table operations: the id
// column, the default list order, which columns a write overwrites on an existing id (in SET
// order) and which it only ever inserts. Table name and id prefix come from record_kinds().
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "quib/models/any_model.hpp"
#include "quib/models/ids.hpp"

namespace quib::models {

struct TableBinding {
  const RecordKind* kind;
  std::string_view id_column;
  std::string_view order_column;
  bool ascending;
  std::span<const std::string_view> update_columns;  // `updated_at` first
  std::span<const std::string_view> insert_only;      // besides `id` and `created_at`

  std::string_view table() const { return kind->table; }
  std::string_view model() const { return kind->model; }
  // Whether an upsert writes this column at all (the id aside).
  bool writes(std::string_view column) const;
};

// In the order of record_kinds(), which is that of AnyModel's alternatives.
std::span<const TableBinding> table_bindings();

template <class T, class Variant>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
  }();
};

// The record types with a table: exactly the alternatives of AnyModel.
template <class T>
concept TableRecord = AlternativeIndex<T, AnyModel>::value < std::variant_size_v<AnyModel>;

template <TableRecord T>
const TableBinding& binding_of() {
  return table_bindings()[AlternativeIndex<T, AnyModel>::value];
}

}  // namespace quib::models
