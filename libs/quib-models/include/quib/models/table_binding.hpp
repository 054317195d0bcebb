// The record types that have a table: exactly the alternatives of AnyModel, each with its kind.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

#include "quib/models/any_model.hpp"

namespace quib::models {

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

template <class T>
concept TableRecord = AlternativeIndex<T, AnyModel>::value < std::variant_size_v<AnyModel>;

template <TableRecord T>
constexpr const RecordKind& record_kind() {
  return T::kind;
}

// The kind's position in record_kinds() and AnyModel.
template <TableRecord T>
constexpr std::size_t kind_index() {
  return AlternativeIndex<T, AnyModel>::value;
}

}  // namespace quib::models
