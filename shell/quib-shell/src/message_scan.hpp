// The scan of an IPC message's envelope: the members of its top-level object as spans of its text,
// found without building a value tree, so that a large call's payload reaches the command as the
// text it came in. It accepts only what the full JSON parser accepts; whatever it does not take
// (any fault, a byte-order mark, a key written with escapes) is left to that parser, whose
// answer, error texts included, then stands as before.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "quib/shell/app.hpp"

namespace quib::shell {

using ScannedMembers = std::vector<CallArgs::Member>;

struct ScannedMessage {
  ScannedMembers members;
  // The members of its "args", when that is an object whose keys are written plainly.
  std::optional<ScannedMembers> args;
};

// The members of `text`, a whole JSON object checked against the grammar (strings' escapes and
// surrogate pairs, numbers and their range), with those of its "args"; none when it is not one,
// or a top-level key is written with escapes. Its bytes must already be valid UTF-8 (a WebSocket
// text message is).
std::optional<ScannedMessage> scan_message(std::string_view text);

// The members of the top-level object of `text` found by its quotes and brackets alone, keys as
// written (escapes kept, no quotes), for a message the parser refuses: whatever comes before or
// after a member may be faulty (a lone surrogate escape, a cut-off end). A value that is an
// object or an array is not listed; the walk ends at the object's end or the text's.
ScannedMembers loose_members(std::string_view text);

// The value of member `key` (the last of repeated ones, as the parser keeps it).
std::optional<std::string_view> find_member(const ScannedMembers& members, std::string_view key);

}  // namespace quib::shell
