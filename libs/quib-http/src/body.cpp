#include "quib/http/body.hpp"

namespace quib::http {

std::expected<std::string, std::string> read_all(ByteReader& reader) {
  std::string out;
  char buffer[8192];
  while (true) {
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

}  // namespace quib::http
