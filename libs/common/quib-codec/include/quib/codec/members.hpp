// A walk over the members of one JSON object in text, for a caller that wants a few of them and
// skips the rest unread.
#pragma once

#include <string>

#include "quib/codec/text_reader.hpp"

namespace quib::codec {

// Reads the object at `reader` (white space may come first) member by member: `member(key)` is
// called with the reader at the member's value, which it must read or skip, and gives whether
// that went well. False when the text is not such an object, or a call gave false.
template <class Member>
bool read_members(TextReader& reader, Member&& member) {
  if (reader.peek_ws() != '{' || !reader.enter()) return false;
  reader.advance();
  bool first = true;
  std::string_view key;
  for (auto more = reader.next_key(first, key); more; more = reader.next_key(first, key)) {
    if (!*more) {
      reader.leave();
      return bool(reader.end_map());
    }
    const std::string name(key);
    if (!reader.parse_colon() || !member(name)) return false;
  }
  return false;
}

}  // namespace quib::codec
