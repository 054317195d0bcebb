// Rewriting request ids inside template tags. A string is searched for "${[" and only the span
// of a possible tag goes to the template parser, so text without tags costs one search.
#include "quib/import/templates.hpp"

#include <string_view>

#include "quib/codec/codec.hpp"
#include "quib/templates/parser.hpp"

namespace quib::import::import_templates {
namespace {

// The argument of each function that names a request by id.
std::string_view request_id_argument(std::string_view function) {
  // The response functions call the argument "request", the request functions "requestId". A
  // function absent from the table yields an empty view, which rewrite_tag_value takes as no id to
  // replace.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"response", "request"},
      {"response.header", "request"},
      {"response.body.raw", "request"},
      {"response.body.path", "request"},
      {"request.body", "requestId"},
      {"request.name", "requestId"},
      {"request.param", "requestId"},
      {"request.header", "requestId"},
      {"request.body.raw", "requestId"},
      {"request.body.path", "requestId"},
  };
  for (const auto& [name, argument] : kTable) {
    if (name == function) return argument;
  }
  return {};
}

// The end of the tag opened at `start` (just past its "]}"), or npos when the span cannot be a
// tag. A "]}" inside a single-quoted argument does not close it; a tag left open runs to the
// end of the text.
std::size_t tag_end(std::string_view text, std::size_t start) {
  bool quoted = false;
  // Skips the three characters of the opener itself.
  std::size_t i = start + 3;
  while (i < text.size()) {
    const char c = text[i];
    if (quoted && c == '\\') {
      // Inside quotes a backslash takes the next character with it, so an escaped quote does not
      // end the argument. A backslash that ends the text moves i past the size, and the span is
      // refused.
      i += 2;
      if (i > text.size()) return std::string_view::npos;
      continue;
    }
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == ']' && i + 1 < text.size() && text[i + 1] == '}') return i + 2;
    ++i;
  }
  // Reached when no closer was found outside quotes. In "${[ f(a='x ]}" the quote stays open, but
  // the text ends in "]}", so the span runs to the end and the parser decides. The 5 is the
  // opener's three characters plus the closer's two.
  return text.ends_with("]}") && text.size() >= start + 5 ? text.size() : std::string_view::npos;
}

// Replaces tags in place and returns whether the text changed. In "a/${[
// request.name(requestId='x') ]}/b" with x mapped to y, the tag spans 2 to 36: "a/" is copied, the
// tag is rendered anew, and "/b" is added as the tail.
bool rewrite_string(std::string& text, const IdMap& ids) {
  std::string rewritten;
  std::size_t search = 0;
  std::size_t copied = 0;
  bool changed = false;
  while (true) {
    const std::size_t start = text.find("${[", search);
    if (start == std::string::npos) break;
    std::size_t backslashes = 0;
    while (backslashes < start && text[start - 1 - backslashes] == '\\') ++backslashes;
    // An odd run of backslashes escapes the opener; in an even run they escape each other and the
    // tag is live.
    if (backslashes % 2 == 1) {  // escaped opener
      search = start + 3;
      continue;
    }
    const std::size_t end = tag_end(text, start);
    if (end == std::string::npos) {
      search = start + 3;
      continue;
    }
    auto tokens = templates::parse_template(std::string_view(text).substr(start, end - start));
    if (!tokens) {
      search = end;
      continue;
    }
    auto& list = tokens->tokens;
    // The span must parse to exactly one tag followed by the end token; anything else is left as
    // it stands.
    auto* tag = list.size() == 2 && std::holds_alternative<templates::TokenEof>(list[1])
                    ? std::get_if<templates::TokenTag>(&list[0])
                    : nullptr;
    if (!tag || !rewrite_tag_value(tag->val, ids)) {
      search = end;
      continue;
    }
    // Text since the last rewritten tag is copied byte for byte, including tags that were skipped
    // because nothing in them changed. Only changed tags go through to_string.
    rewritten.append(text, copied, start - copied);
    rewritten += tokens->to_string();
    search = copied = end;
    changed = true;
  }
  if (!changed) return false;
  rewritten.append(text, copied);
  text = std::move(rewritten);
  return true;
}

// Returns just the changed records, each with its index, and leaves the list itself alone. A
// record takes the way through JSON so that templates in any of its string members are reached.
template <class List>
[[nodiscard]] std::expected<std::vector<std::pair<std::size_t, typename List::value_type>>,
                            models::ModelError>
rewrite_list(const List& list, const IdMap& ids) {
  std::vector<std::pair<std::size_t, typename List::value_type>> changed;
  for (std::size_t i = 0; i < list.size(); ++i) {
    codec::Json value = codec::to_json_value(list[i]);
    if (!rewrite_json_templates(value, ids)) continue;
    auto read = codec::from_json_value<typename List::value_type>(std::move(value));
    if (!read) return std::unexpected(models::ModelError::from_json(read.error()));
    changed.emplace_back(i, std::move(*read));
  }
  return changed;
}

}  // namespace

// Descends through nested calls, so a request id inside an argument of another function is found
// too.
bool rewrite_tag_value(templates::Val& value, const IdMap& ids) {
  auto* call = std::get_if<templates::ValFn>(&value);
  if (!call) return false;
  const std::string_view argument = request_id_argument(call->name);
  bool changed = false;
  for (templates::FnArg& arg : call->args) {
    if (!argument.empty() && arg.name == argument) {
      if (auto* id = std::get_if<templates::ValStr>(&arg.value)) {
        const auto mapped = ids.find(id->text);
        // An id mapped to itself does not count as a change, so its tag keeps its exact text.
        if (mapped != ids.end() && mapped->second != id->text) {
          id->text = mapped->second;
          changed = true;
        }
      }
    }
    // Runs for every argument, even after a change was found, since each may hold its own ids.
    if (rewrite_tag_value(arg.value, ids)) changed = true;
  }
  return changed;
}

// Visits array elements and object member values; member names are not rewritten. The walk goes on
// after the first change.
bool rewrite_json_templates(codec::Json& value, const IdMap& ids) {
  if (value.is_string()) return rewrite_string(value.get_ref<std::string&>(), ids);
  bool changed = false;
  if (value.is_array() || value.is_object()) {
    for (codec::Json& element : value) {
      if (rewrite_json_templates(element, ids)) changed = true;
    }
  }
  return changed;
}

std::expected<void, models::ModelError> rewrite_resource_templates(models::BatchUpsertResult& resources,
                                                                   const IdMap& ids) {
  // Without a mapping no record needs the round trip through JSON.
  if (ids.empty()) return {};
  // Every record is rewritten first and only then put back, so a failure changes nothing.
  auto workspaces = rewrite_list(resources.workspaces, ids);
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));
  auto environments = rewrite_list(resources.environments, ids);
  if (!environments) return std::unexpected(std::move(environments.error()));
  auto folders = rewrite_list(resources.folders, ids);
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto http = rewrite_list(resources.http_requests, ids);
  if (!http) return std::unexpected(std::move(http.error()));
  auto grpc = rewrite_list(resources.grpc_requests, ids);
  if (!grpc) return std::unexpected(std::move(grpc.error()));
  auto websocket = rewrite_list(resources.websocket_requests, ids);
  if (!websocket) return std::unexpected(std::move(websocket.error()));
  // The indexes still fit because the lists have not been resized since rewrite_list read them. No
  // step from here on returns an error.
  const auto put_back = [](auto& list, auto& changed) {
    for (auto& [index, record] : changed) list[index] = std::move(record);
  };
  put_back(resources.workspaces, *workspaces);
  put_back(resources.environments, *environments);
  put_back(resources.folders, *folders);
  put_back(resources.http_requests, *http);
  put_back(resources.grpc_requests, *grpc);
  put_back(resources.websocket_requests, *websocket);
  return {};
}

}  // namespace quib::import::import_templates
