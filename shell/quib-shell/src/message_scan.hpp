// The scan of an IPC message's envelope: the members of its top-level object as spans of its text,
// found without building a value tree, so that a large call's payload reaches the command as the
// text it came in. It accepts only what the full JSON parser accepts; whatever it does not take
// (any fault, a byte-order mark, a key written with escapes) is left to that parser, whose
// answer, error texts included, then stands as before. And the id of a message that parser
// refuses, so that its error reply still reaches its caller.
#pragma once

#include <optional>
#include <string>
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

// What the reply to a message that cannot be parsed whole (too deep, or not valid JSON) says of
// it: its caller's id, when that is a plain number or text at the top level, as JSON ("null"
// when none can be read), and the parser's fault (empty when there is none).
struct MessageId {
  std::string id = "null";
  std::string fault;
};
MessageId find_message_id(std::string_view text);

// The value of member `key` (the last of repeated ones, as the parser keeps it).
std::optional<std::string_view> find_member(const ScannedMembers& members, std::string_view key);

}  // namespace quib::shell
