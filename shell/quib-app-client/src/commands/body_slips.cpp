// Which members of an HTTP request's body each bodyType sends, and the warnings for a body whose
// written members its bodyType does not send.
#include "body_slips.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "quib/http/text.hpp"

namespace quib::app_client::app_commands {
namespace {

// The member of an HTTP request's body that its bodyType sends, and the JSON type it is read
// as (the send's body building in quib-send's wire.cpp reads a member of another type as
// nothing). Any other bodyType sends `text`.
struct BodyMember {
  std::string_view body_type;  // empty: any other
  std::string_view member;
  char json;  // the first character of a value of its type: '"' a string, '[' an array
  bool required;
};
constexpr BodyMember kBodyMembers[] = {
    {"binary", "filePath", '"', true},
    {"graphql", "query", '"', true},
    {"graphql", "variables", '"', false},
    {"graphql", "operationName", '"', false},
    {"application/x-www-form-urlencoded", "form", '[', true},
    {"multipart/form-data", "form", '[', true},
    {"", "text", '"', true},
};

std::string_view json_kind(int first) {
  switch (first) {
    case '"': return "a string";
    case '[': return "an array";
    case '{': return "an object";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

int first_character(const models::Json& value) {
  switch (value.type()) {
    case models::Json::value_t::string: return '"';
    case models::Json::value_t::array: return '[';
    case models::Json::value_t::object: return '{';
    case models::Json::value_t::boolean: return 't';
    case models::Json::value_t::null: return 'n';
    default: return '0';
  }
}

// "its bodyType `binary`"; an empty one reads as such, not as a pair of empty quotes.
std::string its_body_type(const std::string& type) {
  return type.empty() ? "its empty bodyType" : "its bodyType `" + type + "`";
}

// The names between `{{` and `}}` in `text`, spaces around them dropped.
std::vector<std::string_view> braced_names(std::string_view text) {
  std::vector<std::string_view> names;
  for (auto open = text.find("{{"); open != std::string_view::npos; open = text.find("{{", open + 2)) {
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = http::text::trim(text.substr(open + 2, close - open - 2), " ");
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<std::string> brace_slips(const models::HttpRequest& request, const std::vector<std::string>& variables,
                                     std::string_view record) {
  std::vector<std::string> slips;
  auto look = [&](std::string_view text, const std::string& where) {
    for (std::string_view name : braced_names(text)) {
      if (std::ranges::find(variables, name) == variables.end()) continue;
      const std::string written(name);
      slips.push_back(where + " of " + std::string(record) + " sends `{{" + written + "}}` as written, not the variable `" +
                      written + "`: `{{ }}` is not a template here, write `${[ " + written + " ]}`");
    }
  };
  look(request.url, "the `url`");
  for (const auto& header : request.headers) {
    if (!header.enabled) continue;
    look(header.name, "header `" + header.name + "`");
    look(header.value, "header `" + header.name + "`");
  }
  for (const auto& parameter : request.url_parameters) {
    if (!parameter.enabled) continue;
    look(parameter.name, "query parameter `" + parameter.name + "`");
    look(parameter.value, "query parameter `" + parameter.name + "`");
  }
  const auto text = request.body.find("text");
  if (text != request.body.end() && text->second.is_string()) {
    look(text->second.get_ref<const std::string&>(), "the body's `text`");
  }
  return slips;
}

bool sent_by_some_body_type(std::string_view member) {
  return std::ranges::find(kBodyMembers, member, &BodyMember::member) != std::end(kBodyMembers);
}

void note_relative_paths(BodySeen& body, std::string_view member, const models::Json& value) {
  auto note = [&](std::string where, const models::Json& path) {
    if (!path.is_string()) return;
    const auto& text = path.get_ref<const std::string&>();
    if (!text.empty() && std::filesystem::path(text).is_relative()) body.relative_paths.emplace_back(std::move(where), text);
  };
  if (member == "filePath") note("filePath", value);
  if (member != "form" || !value.is_array()) return;
  for (std::size_t row = 0; row < value.size(); ++row) {
    const auto file = value[row].is_object() ? value[row].find("file") : value[row].end();
    if (file != value[row].end()) note("form[" + std::to_string(row) + "].file", *file);
  }
}

BodySeen body_seen(const models::HttpRequest& request) {
  BodySeen seen;
  seen.body_type = request.body_type;
  seen.member_count = request.body.size();
  for (const auto& [member, value] : request.body) {
    if (sent_by_some_body_type(member)) seen.members.emplace_back(member, first_character(value));
    note_relative_paths(seen, member, value);
  }
  return seen;
}

std::vector<std::string> body_slips(const BodySeen& body, std::string_view record) {
  std::vector<std::string> slips;
  const std::string name(record);
  for (const auto& [where, path] : body.relative_paths) {
    slips.push_back("`" + where + "` in the body of " + name + " is the relative path " + path +
                    ": the running copy reads it from the directory it started in, not the caller's; store an "
                    "absolute path");
  }
  if (!body.body_type) {
    if (body.member_count > 0) slips.push_back("body of " + name + " has members but no `bodyType`: none of them is sent");
    return slips;
  }
  const std::string& type = *body.body_type;
  const bool special = std::ranges::find(kBodyMembers, std::string_view(type), &BodyMember::body_type) !=
                       std::end(kBodyMembers);
  const std::string_view reads = special ? std::string_view(type) : std::string_view();
  auto read_here = [&](std::string_view member) {
    return std::ranges::any_of(kBodyMembers, [&](const BodyMember& m) { return m.body_type == reads && m.member == member; });
  };
  // A member the bodyType does not send: only then is a missing one a slip, not a body left empty.
  const auto sent = std::ranges::count_if(body.members, [&](const auto& m) { return read_here(m.first); });
  const bool unsent = body.member_count > static_cast<std::size_t>(sent);
  for (const BodyMember& read : kBodyMembers) {
    if (read.body_type != reads) continue;
    auto seen = std::ranges::find(body.members, read.member, [](const auto& m) { return std::string_view(m.first); });
    if (seen == body.members.end()) {
      if (read.required && unsent) {
        slips.push_back("body of " + name + " has no `" + std::string(read.member) + "`, which " + its_body_type(type) +
                        " sends");
      }
      continue;
    }
    if (seen->second != read.json) {
      std::string slip = "`" + std::string(read.member) + "` in the body of " + name + " is " +
                         std::string(json_kind(seen->second)) + ", not the " + (read.json == '"' ? "string" : "array") +
                         " " + its_body_type(type) + " sends";
      // Other clients take GraphQL variables as an object; here the send leaves them out.
      if (read.member == "variables") {
        slip += ": the query goes without them; write them as JSON text, `\"variables\":\"{\\\"id\\\":1}\"`";
      }
      slips.push_back(std::move(slip));
    }
  }
  return slips;
}

}  // namespace quib::app_client::app_commands
