// What directory sync remembers per workspace and sync directory.
#include <algorithm>
#include <utility>

#include "quib/models/client_db.hpp"
#include "utf8.hpp"

namespace quib::models {
namespace queries {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xbf;
      if (byte < lo || byte > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

}  // namespace queries

std::expected<std::vector<SyncState>, ModelError> ClientDbReader::list_sync_states(
    std::string_view workspace_id, const std::filesystem::path& sync_dir) {
  // A workspace has few states, so the directory is matched here rather than in a statement of
  // its own; a row that does not read fails the call either way.
  auto states = db().find_many<SyncState>("workspace_id", workspace_id);
  if (!states) return std::unexpected(std::move(states.error()));
  const std::string dir = queries::lossy_utf8(sync_dir.native());
  std::erase_if(*states, [&dir](const SyncState& state) { return state.sync_dir != dir; });
  return states;
}

}  // namespace quib::models
