// The nesting bound of IPC messages, checked before a message is parsed: nlohmann's parser is
// iterative, but dumping, copying and reading the value into records recurse once per level.
#include "quib/shell/ipc.hpp"

namespace quib::shell {

bool json_depth_within(std::string_view text, std::size_t depth) {
  // One pass, a byte at a time: a large call's text is mostly strings full of escaped quotation
  // marks, where a search for the next quotation mark per string costs more than the pass.
  std::size_t level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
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
