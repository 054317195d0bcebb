// A small GraphQL formatter for the documents users type: queries, mutations, subscriptions and
// fragments, and the type system's definitions and extensions (a schema pasted into a request). It
// lays each selection, field, enum value and input field on its own line, indents by two spaces and
// breaks argument and variable lists one per line when a line would pass 80 columns (and argument
// definitions with descriptions always). Comments are kept, each on a line of its own before the
// next item or definition. Strings are written as typed, but for two things that leave a block
// string's value as it was: its line breaks become line feeds, and a description's lines take the
// indentation of what it describes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quib::app_client {

// The formatted document, ending with a line feed; none when the text is not a GraphQL document
// (any syntax error).
std::optional<std::string> format_graphql(std::string_view text);

}  // namespace quib::app_client
