// UTF-8 checks of byte strings that come from the file system.
#pragma once

#include <string>
#include <string_view>

namespace quib::models::queries {

// The bytes as UTF-8 text, each maximal invalid sequence as U+FFFD. Valid text comes back
// unchanged, and only valid text does.
std::string lossy_utf8(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

}  // namespace quib::models::queries
