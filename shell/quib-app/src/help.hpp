// `quib --help` and `quib help TOPIC`: the forms, the command groups with their purposes, the
// stored records, the exit statuses; a command's request fields read from the same field table
// its decoder uses, and a stored record's members with their defaults from its own table.
#pragma once

#include <string>
#include <string_view>

namespace quib::help {

// The whole help on standard output; gives the exit status.
int print_help();
// A command's request fields or a record's members on standard output, or a usage error for a
// name that is neither.
int print_topic_help(std::string_view topic);

// The texts print_topic_help prints; empty for a name that is not a command (not a record).
std::string command_help(std::string_view command);
std::string record_help(std::string_view record);

bool known_command(std::string_view command);
// "quib: no command named 'X'; did you mean ...?" on standard error; gives kExitUsage.
int unknown_command(std::string_view name);

}  // namespace quib::help
