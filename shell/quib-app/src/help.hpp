// `quib --help` and `quib help COMMAND`: the forms, the command groups with their purposes, the
// exit statuses, and a command's request fields read from the same field table its decoder uses.
#pragma once

#include <string>
#include <string_view>

namespace quib::help {

// The whole help on standard output; gives the exit status.
int print_help();
// One command's request fields on standard output, or a usage error for an unknown name.
int print_command_help(std::string_view command);

// The text print_command_help prints; none for an unknown command.
std::string command_help(std::string_view command);

}  // namespace quib::help
