// "Did you mean": the known name that a mistyped one is a slip of the fingers from, for the
// warnings on unknown members and the errors on unknown record kinds alike.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quib::codec {

// Levenshtein distance.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The name of `known` nearest to `name` when it is close enough to be a slip (two letters swapped
// are two edits): within a third of the name's length, at least 2 and at most 3. Empty when none
// is; the first of equally near ones.
std::string_view nearest_name(std::string_view name, std::span<const std::string_view> known);

}  // namespace quib::codec
