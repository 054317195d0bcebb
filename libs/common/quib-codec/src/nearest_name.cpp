// The nearest known name to a mistyped one, by edit distance.
#include "quib/codec/nearest_name.hpp"

#include <algorithm>
#include <vector>

namespace quib::codec {

// Fills the insert, delete and replace table row by row in a single vector; `diagonal` saves the
// upper-left cell before it is overwritten.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view nearest_name(std::string_view name, std::span<const std::string_view> known) {
  std::string_view nearest;
  std::size_t best = 0;
  for (const std::string_view candidate : known) {
    const std::size_t d = edit_distance(name, candidate);
    // An empty `nearest` means no candidate was taken yet; the strict comparison keeps the earlier
    // name on a tie.
    if (nearest.empty() || d < best) {
      nearest = candidate;
      best = d;
    }
  }
  // The allowed distance is 2 for names up to 8 bytes and 3 from 9 bytes on.
  const std::size_t close = std::min<std::size_t>(3, std::max<std::size_t>(2, name.size() / 3));
  return best <= close ? nearest : std::string_view();
}

}  // namespace quib::codec
