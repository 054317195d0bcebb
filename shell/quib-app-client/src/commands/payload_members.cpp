// The members of a payload that its command's reader passes over: read from the text with the
// same field tables the reader uses, the records nested in it followed through their own tables,
// and a stored record's by its `model` tag.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "body_slips.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/codec/codec.hpp"
#include "quib/codec/members.hpp"
#include "quib/codec/nearest_name.hpp"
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

// The tag of the stored kind whose table is `schema`, the name a caller stores it by; empty for
// a record that is not stored on its own.
template <class... Kinds>
std::string_view kind_tag(const codec::Schema& schema, const std::variant<Kinds...>*) {
  std::string_view tag;
  ((&codec::schema_of<Kinds>() == &schema ? (tag = Kinds::kind.model, true) : false) || ...);
  return tag;
}

// A record as warnings name it: a stored kind by its tag wherever it stands (upserted, or sent
// unsaved inside another command's request), any other by its type.
std::string_view record_name(const codec::Schema& schema) {
  const std::string_view tag = kind_tag(schema, static_cast<const models::AnyModel*>(nullptr));
  return tag.empty() ? schema.printed_name() : tag;
}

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
      if (sent_by_some_body_type(member)) body.members.emplace_back(member, reader_.peek_ws());
      // The members that hold paths are read, the rest passed over: a text body may be large.
      if (member == "filePath" || member == "form") {
        models::Json value;
        if (!reader_.parse_json(value)) return false;
        note_relative_paths(body, member, value);
        return true;
      }
      return bool(reader_.skip_value());
    });
  }
  void check_body(const BodySeen& body, std::string_view name) {
    for (auto& slip : body_slips(body, name)) warn(std::move(slip));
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
    if (next == '[') return by_position(*nested, record_name(*nested));
    if (next != '{') return bool(reader_.skip_value());
    return object(*nested, record_name(*nested));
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
    std::vector<std::string_view> keys;
    for (const auto& field : schema.fields) keys.push_back(field.key);
    if (const std::string_view nearest = codec::nearest_name(member, keys); !nearest.empty()) {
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

std::vector<std::string> unknown_members(const Router& router, std::string_view command, std::string_view payload) {
  const auto* entry = router.find(std::string(command));
  const codec::Schema* schema = entry ? entry->request_schema() : nullptr;
  if (schema == nullptr || schema->fields.empty()) return {};
  codec::TextReader peek(payload);
  if (const int first = peek.peek_ws(); first != '{' && first != '[') return {};
  return MemberCheck(payload).run(*schema, command);
}

}  // namespace quib::app_client::app_commands
