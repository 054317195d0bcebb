// A small GraphQL formatter for the documents users type: queries, mutations, subscriptions and
// fragments. It lays each selection on its own line, indents by two spaces and breaks argument and
// variable lists one per line when a line would pass 80 columns. Comments are kept, each on a line
// of its own before the next selection or definition. Strings are written as typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quib::app_client {

// The formatted document, ending with a line feed; none when the text is not an executable
// GraphQL document (a syntax error, or type-system definitions).
std::optional<std::string> format_graphql(std::string_view text);

}  // namespace quib::app_client
