// JSON as users type it (comments, blank lines, trailing commas, template tags) to plain JSON on
// the way out. Strings and tags pass untouched. Text is stored as typed; only senders strip.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quib::templates {

// Comments removed (with the spaces and tabs before them), blank lines dropped, CR LF as LF, no
// final line break, commas before "}" or "]" removed. Never fails.
std::string strip_json_comments(std::string_view text);

// The stripped text when it reads as one JSON value, else `text` unchanged, comments and all.
std::string maybe_strip_json_comments(std::string_view text);

// A single-quoted run inside a tag, read from `pos` just after its opening quote: everything up to
// and including the next quote that no backslash escapes. When the text ends first, nothing, with
// `pos` unchanged. `reached_end` belongs to one pass over one text: once a run found no closing
// quote none later can, so later calls answer at once and the pass stays linear.
std::optional<std::string_view> read_quoted_run(std::string_view text, std::size_t& pos,
                                                bool& reached_end);

}  // namespace quib::templates
