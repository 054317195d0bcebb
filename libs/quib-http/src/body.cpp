/*
 * Drains a reader into one string, failing once the total would pass the caller's limit.
 */
#include "quib/http/body.hpp"

#include <string>

namespace quib::http {

std::expected<std::string, std::string> read_all(ByteReader& reader, std::size_t most) {
  std::string out;
  char buffer[8192];
  while (true) {
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // `out` never exceeds `most`, so this subtraction cannot wrap, as a sum could.
    if (*n > most - out.size()) return std::unexpected("the body is longer than " + std::to_string(most) + " bytes");
    out.append(buffer, *n);
  }
}

}  // namespace quib::http
