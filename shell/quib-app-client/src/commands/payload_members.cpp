// The members of a payload that its command's reader passes over: read from the text with the
// same field tables the reader uses, the records nested in it followed through their own tables,
// and a stored record's by its `model` tag.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "quib/app_client/commands.hpp"
#include "quib/codec/codec.hpp"
#include "quib/codec/members.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/http_request.hpp"

namespace quib::app_client::app_commands {
namespace {

// A stored kind's table by its tag.
template <class... Kinds>
const codec::Schema* kind_schema(std::string_view tag, const std::variant<Kinds...>*) {
  const codec::Schema* found = nullptr;
  ((Kinds::kind.model == tag ? (found = &codec::schema_of<Kinds>(), true) : false) || ...);
  return found;
}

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

// What the walk saw of one HTTP request's body: its bodyType and its members that some
// bodyType sends, by the first character of their values.
struct BodySeen {
  std::optional<std::string> body_type;  // none: absent or null
  std::vector<std::pair<std::string, int>> members;
  std::size_t member_count = 0;
};

const std::string& any_model_type() {
  static const std::string type = [] {
    std::string text;
    codec::append_type_name_of<codec::Codec<models::AnyModel>>(text);
    return text;
  }();
  return type;
}

class MemberCheck {
 public:
  explicit MemberCheck(std::string_view text) : reader_(text) {}

  std::vector<std::string> run(const codec::Schema& schema, std::string_view name) {
    const bool read = reader_.peek_ws() == '[' ? by_position(schema, name) : object(schema, name);
    if (!read) return {};  // text the reader refuses: its own error says why
    // Places, not members: telling the members apart would keep every one of a payload's millions.
    if (unlisted_ > 0) warnings_.push_back("warnings at " + std::to_string(unlisted_) + " more places");
    return std::move(warnings_);
  }

 private:
  // What a field holds, worked out once for each field: a payload has thousands of records.
  struct Holds {
    std::string type;  // the JSON type's name
    bool stored = false;
    const codec::Schema* nested = nullptr;
  };
  const Holds& holds(const codec::FieldDesc& field) {
    auto [at, added] = holds_.try_emplace(&field);
    if (added) {
      field.write_type(at->second.type);
      at->second.stored = at->second.type.find(any_model_type()) != std::string::npos;
      at->second.nested = field.nested_schema();
    }
    return at->second;
  }
  // The value at the reader, read as `field` holds it; an HTTP request's body and bodyType are
  // noted in `body` when given.
  bool value(const codec::FieldDesc& field, BodySeen* body = nullptr) {
    if (body != nullptr && field.key == "bodyType") return body_type(*body);
    if (body != nullptr && field.key == "body") return body_members(*body);
    const Holds& kind = holds(field);
    if (!kind.stored && kind.nested == nullptr) return bool(reader_.skip_value());
    return held(kind.type, kind.stored, kind.nested);
  }
  bool body_type(BodySeen& body) {
    if (reader_.peek_ws() != '"') return bool(reader_.skip_value());
    std::string type;
    if (!reader_.parse_string(type)) return false;
    body.body_type = std::move(type);
    return true;
  }
  bool body_members(BodySeen& body) {
    if (reader_.peek_ws() != '{') return bool(reader_.skip_value());
    return codec::read_members(reader_, [&](const std::string& member) {
      ++body.member_count;
      if (std::ranges::find(kBodyMembers, member, &BodyMember::member) != std::end(kBodyMembers)) {
        body.members.emplace_back(member, reader_.peek_ws());
      }
      return bool(reader_.skip_value());
    });
  }
  // The slips that send a body other than the one written: a body its bodyType does not read
  // from, or members and no bodyType. The send itself goes as it would.
  void check_body(const BodySeen& body, std::string_view name) {
    if (!body.body_type) {
      if (body.member_count > 0) {
        warn("body of " + std::string(name) + " has members but no `bodyType`: none of them is sent");
      }
      return;
    }
    const std::string& type = *body.body_type;
    const bool special = std::ranges::find(kBodyMembers, std::string_view(type), &BodyMember::body_type) !=
                         std::end(kBodyMembers);
    for (const BodyMember& read : kBodyMembers) {
      if (read.body_type != (special ? std::string_view(type) : std::string_view())) continue;
      auto seen = std::ranges::find(body.members, read.member, [](const auto& m) { return std::string_view(m.first); });
      if (seen == body.members.end()) {
        if (read.required) {
          warn("body of " + std::string(name) + " has no `" + std::string(read.member) +
               "`, which its bodyType `" + type + "` sends");
        }
        continue;
      }
      if (seen->second != read.json) {
        warn("`" + std::string(read.member) + "` in the body of " + std::string(name) + " is " +
             std::string(json_kind(seen->second)) + ", not the " + (read.json == '"' ? "string" : "array") +
             " its bodyType `" + type + "` sends");
      }
    }
  }
  bool is_http_request(const codec::Schema& schema) { return &schema == &codec::schema_of<models::HttpRequest>(); }
  // A value of JSON type `type` ("array of object (Workspace)", "object (ImportPlan) or null")
  // that holds a record: a list's elements are read as its element type, and a record itself
  // may come as an object or as the array of its members in field order.
  bool held(std::string_view type, bool stored, const codec::Schema* nested) {
    constexpr std::string_view kList = "array of ";
    const int next = reader_.peek_ws();
    if (next == '[' && type.starts_with(kList)) {
      if (!reader_.enter()) return false;
      reader_.advance();
      bool first = true;
      for (auto more = reader_.next_element(first); more && *more; more = reader_.next_element(first)) {
        if (!held(type.substr(kList.size()), stored, nested)) return false;
      }
      reader_.leave();
      return bool(reader_.end_seq());
    }
    if (stored) return stored_record();
    if (next == '[') return by_position(*nested, nested->printed_name());
    if (next != '{') return bool(reader_.skip_value());
    return object(*nested, nested->printed_name());
  }
  // A record as the array of its members: each element is the field at its place.
  bool by_position(const codec::Schema& schema, std::string_view name) {
    if (!reader_.enter()) return false;
    reader_.advance();
    BodySeen body;
    BodySeen* noted = is_http_request(schema) ? &body : nullptr;
    bool first = true;
    std::size_t index = 0;
    for (auto more = reader_.next_element(first); more && *more; more = reader_.next_element(first), ++index) {
      if (!(index < schema.fields.size() ? value(schema.fields[index], noted) : bool(reader_.skip_value()))) {
        return false;
      }
    }
    reader_.leave();
    if (!reader_.end_seq()) return false;
    if (noted != nullptr) check_body(body, name);
    return true;
  }
  // A stored record: its tag first (wherever it stands), then its members by the kind's table.
  bool stored_record() {
    if (reader_.peek_ws() != '{') return bool(reader_.skip_value());
    std::string tag;
    codec::TextReader look(reader_.text().substr(reader_.pos()));
    codec::read_members(look, [&](const std::string& key) {
      if (key == "model" && look.peek_ws() == '"') {
        (void)look.parse_string(tag);
        return false;  // found: the rest is not needed
      }
      return bool(look.skip_value());
    });
    const codec::Schema* schema = kind_schema(tag, static_cast<const models::AnyModel*>(nullptr));
    if (schema == nullptr) return bool(reader_.skip_value());
    return object(*schema, tag, "model");
  }
  bool object(const codec::Schema& schema, std::string_view name, std::string_view tag_key = {}) {
    BodySeen body;
    BodySeen* noted = is_http_request(schema) ? &body : nullptr;
    const bool read = codec::read_members(reader_, [&](const std::string& member) {
      auto field = std::ranges::find(schema.fields, member, &codec::FieldDesc::key);
      if (field != schema.fields.end()) return value(*field, noted);
      if (member != tag_key) unknown(member, schema, name);
      return bool(reader_.skip_value());
    });
    if (read && noted != nullptr) check_body(body, name);
    return read;
  }
  // Each warning is given once (a list of a hundred headers may share one slip), the first
  // kMaxWarnings of them, and the rest counted: a payload may hold millions. Gives whether it
  // is listed.
  bool listed(const std::string& warning) {
    if (named_.contains(warning)) return false;
    if (named_.size() == kMaxWarnings) {
      ++unlisted_;
      return false;
    }
    named_.insert(warning);
    return true;
  }
  void warn(std::string warning) {
    if (listed(warning)) warnings_.push_back(std::move(warning));
  }
  void unknown(const std::string& member, const codec::Schema& schema, std::string_view name) {
    std::string warning = "unknown member `" + member + "` of " + std::string(name);
    if (!listed(warning)) return;
    std::string_view nearest;
    std::size_t best = 0;
    for (const auto& field : schema.fields) {
      const std::size_t d = edit_distance(member, field.key);
      if (nearest.empty() || d < best) {
        nearest = field.key;
        best = d;
      }
    }
    // Close enough to be a slip of the fingers (two letters swapped are two edits): a third of
    // the name, at least 2 and at most 3.
    if (!nearest.empty() && best <= std::min<std::size_t>(3, std::max<std::size_t>(2, member.size() / 3))) {
      warning += "; did you mean `" + std::string(nearest) + "`?";
    }
    warnings_.push_back(std::move(warning));
  }

  static constexpr std::size_t kMaxWarnings = 100;

  codec::TextReader reader_;
  std::vector<std::string> warnings_;
  std::unordered_set<std::string> named_;  // the warnings' texts before any "did you mean"
  std::unordered_map<const codec::FieldDesc*, Holds> holds_;
  std::size_t unlisted_ = 0;
};

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> unknown_members(const Router& router, std::string_view command, std::string_view payload) {
  const auto* entry = router.find(std::string(command));
  const codec::Schema* schema = entry ? entry->request_schema() : nullptr;
  if (schema == nullptr || schema->fields.empty()) return {};
  codec::TextReader peek(payload);
  if (const int first = peek.peek_ws(); first != '{' && first != '[') return {};
  return MemberCheck(payload).run(*schema, command);
}

}  // namespace quib::app_client::app_commands
