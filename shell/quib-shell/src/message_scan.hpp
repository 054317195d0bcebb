// The scan of an IPC message's envelope: the members the server reads (id, window, cmd, args) as
// spans of its text, found without building a value tree or keeping its other members, so that a
// large call's payload reaches the command as the text it came in. It accepts only what the full
// JSON parser accepts; whatever it does not take (any fault, a byte-order mark, a key written
// with escapes) is left to that parser, whose answer, error texts included, then stands as
// before. And the id of a message that parser refuses, so that its error reply still reaches its
// caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/shell/app.hpp"

namespace quib::shell {

using ScannedMembers = std::vector<CallArgs::Member>;

// The envelope's members the server reads, as spans of the message's text: each the last of its
// key, as the parser keeps it. No other member is kept, so a message of millions of top-level
// keys costs the scan nothing for them.
struct ScannedMessage {
  std::optional<std::string_view> id;
  std::optional<std::string_view> window;
  std::optional<std::string_view> cmd;
  std::optional<std::string_view> args;
  // The members of "args", when that is an object whose keys are written plainly. Past a few
  // thousand they are read once the whole message has passed: a message refused at its end has
  // stored no more than those.
  std::optional<ScannedMembers> args_members;
};

// `text` checked as a whole JSON object against the grammar (strings' escapes and surrogate
// pairs, numbers and their range), with its envelope's members; none when it is not one, or a
// top-level key is written with escapes. Its bytes must already be valid UTF-8 (a WebSocket text
// message is).
std::optional<ScannedMessage> scan_message(std::string_view text);

// What the reply to a message that cannot be parsed whole (too deep, or not valid JSON) says of
// it: its caller's id, when that is a plain number or text at the top level, as JSON ("null"
// when none can be read), and the parser's fault (empty when there is none). It keeps no value
// of the message, so it is also the check that a message is valid JSON before its value tree is
// built: a message refused at its end never costs a tree up to its fault.
struct MessageId {
  std::string id = "null";
  std::string fault;
};
MessageId find_message_id(std::string_view text);

// The value of member `key` (the last of repeated ones, as the parser keeps it).
std::optional<std::string_view> find_member(const ScannedMembers& members, std::string_view key);

}  // namespace quib::shell
