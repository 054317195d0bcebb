// The members of a payload that its command's reader passes over: read from the text with the
// same field tables the reader uses, the records nested in it followed through their own tables,
// and a stored record's by its `model` tag.
#include <algorithm>
#include <unordered_set>
#include <variant>

#include "quib/app_client/commands.hpp"
#include "quib/codec/codec.hpp"
#include "quib/codec/members.hpp"
#include "quib/models/any_model.hpp"

namespace quib::app_client::app_commands {
namespace {

// A stored kind's table by its tag.
template <class... Kinds>
const codec::Schema* kind_schema(std::string_view tag, const std::variant<Kinds...>*) {
  const codec::Schema* found = nullptr;
  ((Kinds::kind.model == tag ? (found = &codec::schema_of<Kinds>(), true) : false) || ...);
  return found;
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
    const bool read = reader_.peek_ws() == '[' ? by_position(schema) : object(schema, name);
    if (!read) return {};  // text the reader refuses: its own error says why
    if (unlisted_ > 0) warnings_.push_back(std::to_string(unlisted_) + " more unknown members");
    return std::move(warnings_);
  }

 private:
  // The value at the reader, read as `field` holds it.
  bool value(const codec::FieldDesc& field) {
    std::string type;
    field.write_type(type);
    const bool stored = type.find(any_model_type()) != std::string::npos;
    const codec::Schema* nested = field.nested_schema();
    if (!stored && nested == nullptr) return bool(reader_.skip_value());
    return held(type, stored, nested);
  }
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
    if (next == '[') return by_position(*nested);
    if (next != '{') return bool(reader_.skip_value());
    return object(*nested, nested->printed_name());
  }
  // A record as the array of its members: each element is the field at its place.
  bool by_position(const codec::Schema& schema) {
    if (!reader_.enter()) return false;
    reader_.advance();
    bool first = true;
    std::size_t index = 0;
    for (auto more = reader_.next_element(first); more && *more; more = reader_.next_element(first), ++index) {
      if (!(index < schema.fields.size() ? value(schema.fields[index]) : bool(reader_.skip_value()))) return false;
    }
    reader_.leave();
    return bool(reader_.end_seq());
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
    return codec::read_members(reader_, [&](const std::string& member) {
      auto field = std::ranges::find(schema.fields, member, &codec::FieldDesc::key);
      if (field != schema.fields.end()) return value(*field);
      if (member != tag_key) unknown(member, schema, name);
      return bool(reader_.skip_value());
    });
  }
  // Each stray member of a record is named once (a list of a hundred headers may share one
  // slip), the first kMaxWarnings of them, and the rest counted: a payload may hold millions.
  void unknown(const std::string& member, const codec::Schema& schema, std::string_view name) {
    std::string warning = "unknown member `" + member + "` of " + std::string(name);
    if (named_.contains(warning)) return;
    if (named_.size() == kMaxWarnings) {
      ++unlisted_;
      return;
    }
    named_.insert(warning);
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
