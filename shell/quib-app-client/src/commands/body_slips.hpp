// The slips in an HTTP request's body that make its send go without something written in it: a
// body its bodyType does not read from, or members and no bodyType. Warned of where the request
// is stored and again at each send of the stored request, from the same rule.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quib/models/http_request.hpp"

namespace quib::app_client::app_commands {

// What is known of one request's body: its bodyType and those of its members that some bodyType
// sends, each by the first character of its JSON value ('"' a string, '[' an array, ...).
struct BodySeen {
  std::optional<std::string> body_type;  // none: absent or null
  std::vector<std::pair<std::string, int>> members;
  std::size_t member_count = 0;  // all its members, sent by some bodyType or not
  // Its file paths that are relative: `filePath`, and each form row's `file` ("form[1].file").
  std::vector<std::pair<std::string, std::string>> relative_paths;  // where, the path
};

// Notes in `body` the relative file paths of a body's `member` (its JSON value).
void note_relative_paths(BodySeen& body, std::string_view member, const models::Json& value);

// Whether some bodyType sends `member`: the members a BodySeen notes.
[[nodiscard]] bool sent_by_some_body_type(std::string_view member);

// A stored request's body as the send reads it.
[[nodiscard]] BodySeen body_seen(const models::HttpRequest& request);

// One warning for each slip, `record` naming the request ("http_request"). None where all that
// is written is sent (an empty body sends nothing and loses nothing). A relative file path is
// one: the running copy reads it from the directory it started in, wherever its caller is.
[[nodiscard]] std::vector<std::string> body_slips(const BodySeen& body, std::string_view record);

// One warning for each `{{name}}` in a request's URL (its query too), enabled header, query
// parameter or body text where `variables` holds `name`: other clients template with these braces,
// here they go out as written. `record` names the request ("http_request").
[[nodiscard]] std::vector<std::string> brace_slips(const models::HttpRequest& request,
                                                   const std::vector<std::string>& variables, std::string_view record);

}  // namespace quib::app_client::app_commands
