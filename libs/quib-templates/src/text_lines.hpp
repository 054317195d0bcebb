// Lines of a text as the comment stripper and the formatter split them: at line feeds, a
// carriage return just before a line feed belonging to the break, and no further line after a
// final line feed.
#pragma once

#include <cstring>
#include <string_view>

namespace quib::templates {

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!found) {
      f(text.substr(start));
      return;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

}  // namespace quib::templates
