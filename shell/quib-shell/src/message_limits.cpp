// The nesting bound of IPC messages, checked before a message is parsed: nlohmann's parser is
// iterative, but dumping, copying and reading the value into records recurse once per level.
#include <cstring>

#include "quib/shell/ipc.hpp"

namespace quib::shell {

bool json_depth_within(std::string_view text, std::size_t depth) {
  std::size_t level = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char c = *at++;
    if (c == '"') {
      // Jump to the closing quotation mark: one preceded by an even run of backslashes.
      while (true) {
        const void* quote = std::memchr(at, '"', static_cast<std::size_t>(end - at));
        if (!quote) return true;
        const char* q = static_cast<const char*>(quote);
        std::size_t backslashes = 0;
        while (q - backslashes > at && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') {
          ++backslashes;
        }
        at = q + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++level > depth) return false;
    } else if ((c == ']' || c == '}') && level > 0) {
      --level;
    }
  }
  return true;
}

std::string too_deep_text(std::size_t depth) {
  return "nested deeper than " + std::to_string(depth) + " levels";
}

}  // namespace quib::shell
