// The value tree's own helpers, the JSON readers into it (text and values) and the JSON value it
// gives back for the maps of JSON values that records hold.
#include "value_tree.hpp"

#include <string_view>
#include <unordered_set>

#include "quib/codec/describe.hpp"
#include "quib/codec/text_reader.hpp"
#include "resolve.hpp"

namespace quib::sync::detail {

// Supplies the operations on the node tree and the ways between it and JSON. JSON text and JSON
// values are read into nodes by recursion, with integers brought to the same kinds in both, and
// json_from_node leads back. Failures gather their path from the inside out: the place that fails
// makes a ReadFailure, and each level on the way back puts its key or index in front. Tags are
// looked through rather than kept when JSON is made.
const Node& Node::untagged() const {
  const Node* n = this;
  while (n->kind == Kind::Tagged) n = &n->items.front();
  return *n;
}
// Both forms rely on a tagged node holding its value as the first item; front() on an empty list
// is undefined. Tags around tags are peeled too, so the result never has the kind Tagged.
Node& Node::untagged() {
  Node* n = this;
  while (n->kind == Kind::Tagged) n = &n->items.front();
  return *n;
}

// Appends without looking for the key, so keeping keys unique is up to the caller. It may also
// reallocate the entries, which ends pointers obtained from find.
void Node::add(std::string key, Node value) {
  entries.push_back(NodeEntry{of_string(std::move(key)), std::move(value)});
}

// Returns the first match, or null when there is none. Tags on the value are left on, so callers
// that look at its kind go through untagged().
const Node* Node::find(std::string_view key) const {
  for (const auto& entry : entries) {
    const Node& k = entry.key.untagged();
    if (k.kind == Kind::String && k.text == key) return &entry.value;
  }
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return codec::describe_bool(node.boolean);
    case Node::Kind::Int: return codec::describe_i64(node.integer);
    case Node::Kind::UInt: return codec::describe_u64(node.uinteger);
    case Node::Kind::Float: return codec::describe_f64(node.number);
    case Node::Kind::String: return codec::describe_string(node.text);
    case Node::Kind::Seq: return "sequence";
    case Node::Kind::Map: return "map";
    case Node::Kind::Tagged: return describe(node.untagged());
  }
  return "value";
}

std::string ReadFailure::text() const {
  // A path made only of the placeholder and points names no place, so the message stands alone:
  // "?" is dropped, while "a.?" is shown.
  if (path.find_first_not_of("?.") == std::string::npos) return message;
  return path + ": " + message;
}

// Puts a key in front of the path so far. With the step headers, "name" becomes "headers.name",
// "[2].name" becomes "headers[2].name" and an empty path becomes "headers".
ReadFailure& ReadFailure::under(std::string_view step) {
  if (path.empty()) {
    path = std::string(step);
  } else if (path.front() == '[') {
    path.insert(0, step);
  } else {
    path.insert(0, 1, '.');
    path.insert(0, step);
  }
  return *this;
}

// Puts an index in front, with a point only before a key: index 2 turns "name" into "[2].name",
// "[0]" into "[2][0]" and an empty path into "[2]".
ReadFailure& ReadFailure::under_index(std::size_t index) {
  if (!path.empty() && path.front() != '[') path.insert(0, 1, '.');
  path.insert(0, "[" + std::to_string(index) + "]");
  return *this;
}

// ---- JSON text ----

namespace {

// Repeated keys are refused, so a map keeps the keys it has met; short maps search their entries.
class KeySeen {
 public:
  // False means the key is a repeat. The size of the map decides which way is used, so the caller
  // must add each accepted key before asking about the next one.
  bool insert(const Node& map, std::string_view key) {
    if (map.entries.size() < 16) {
      for (const auto& e : map.entries) {
        if (e.key.text == key) return false;
      }
      // Last call that searches the entries: the fifteen present and the key about to be added all
      // go into the set. From the next call on the map has sixteen entries and the set alone
      // answers, so a key left out here could be repeated unnoticed.
      if (map.entries.size() == 15) {
        for (const auto& e : map.entries) seen_.insert(e.key.text);
        seen_.insert(std::string(key));
      }
      return true;
    }
    return seen_.insert(std::string(key)).second;
  }

 private:
  std::unordered_set<std::string> seen_;
};

codec::Status read_json_node(codec::TextReader& r, Node& out) {
  const int c = r.peek_ws();
  if (c == '{') {
    if (auto s = r.enter(); !s) return s;
    r.advance();
    out = Node::map();
    KeySeen seen;
    bool first = true;
    std::string_view key_view;
    for (;;) {
      auto more = r.next_key(first, key_view);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Tested before the value is read, so the error is located at the repeated key and not
      // behind its value.
      if (!seen.insert(out, key_view)) {
        return std::unexpected(r.locate(codec::Error::duplicate_field(key_view)));
      }
      // Copied now, because the view comes from the reader, and reading the value uses the same
      // reader and the same view variable's source again.
      std::string key(key_view);
      if (auto s = r.parse_colon(); !s) return s;
      Node value;
      if (auto s = read_json_node(r, value); !s) return s;
      out.add(std::move(key), std::move(value));
    }
    r.leave();
    return r.end_map();
  }
  if (c == '[') {
    if (auto s = r.enter(); !s) return s;
    r.advance();
    out = Node::seq();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Reads straight into the new element. The reference stays good because nothing else is
      // added to this list until the call returns.
      if (auto s = read_json_node(r, out.items.emplace_back()); !s) return s;
    }
    r.leave();
    return r.end_seq();
  }
  if (c == '"') {
    out = Node::of_string({});
    return r.parse_string(out.text);
  }
  if (c == 't' || c == 'f') {
    out = Node::of_bool(c == 't');
    return r.parse_ident(c == 't' ? "true" : "false");
  }
  if (c == 'n') {
    out = Node::null();
    return r.parse_ident("null");
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    codec::Number n;
    if (auto s = r.parse_number(n); !s) return s;
    switch (n.kind) {
      case codec::Number::Kind::U64:
        // Values that fit are stored as Int, as resolve.cpp does for YAML, so 5 has the same kind
        // from either format. UInt begins at 9223372036854775808.
        if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
          out = Node::of_int(static_cast<std::int64_t>(n.u));
        } else {
          out = Node{};
          out.kind = Node::Kind::UInt;
          out.uinteger = n.u;
        }
        break;
      case codec::Number::Kind::I64: out = Node::of_int(n.i); break;
      case codec::Number::Kind::F64: out = Node::of_float(n.f); break;
    }
    return {};
  }
  // Anything else is a syntax error; the codec's own reader words it.
  codec::Json ignored;
  return r.parse_json(ignored);
}

}  // namespace

std::expected<Node, std::string> node_from_json_text(std::string_view text) {
  codec::TextReader reader(text);
  Node out;
  if (auto s = read_json_node(reader, out); !s) return std::unexpected(s.error().message());
  // One complete value is not enough; the reader must also agree that the text ends there.
  if (auto s = reader.finish(); !s) return std::unexpected(s.error().message());
  return out;
}

// Cannot report a failure: JSON types without a node kind of their own turn into null in the
// default case.
Node node_from_json(const codec::Json& value) {
  switch (value.type()) {
    case codec::Json::value_t::object: {
      Node out = Node::map();
      out.entries.reserve(value.size());
      for (const auto& [key, member] : value.items()) out.add(key, node_from_json(member));
      return out;
    }
    case codec::Json::value_t::array: {
      Node out = Node::seq();
      out.items.reserve(value.size());
      for (const auto& element : value) out.items.push_back(node_from_json(element));
      return out;
    }
    case codec::Json::value_t::string: return Node::of_string(value.get<std::string>());
    case codec::Json::value_t::boolean: return Node::of_bool(value.get<bool>());
    case codec::Json::value_t::number_integer: return Node::of_int(value.get<std::int64_t>());
    case codec::Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // The JSON library may hold a small positive number as unsigned, so it is narrowed here to
      // match the text reader.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Node::of_int(static_cast<std::int64_t>(u));
      Node out;
      out.kind = Node::Kind::UInt;
      out.uinteger = u;
      return out;
    }
    case codec::Json::value_t::number_float: return Node::of_float(value.get<double>());
    default: return Node::null();
  }
}

namespace {

std::expected<codec::Json, ReadFailure> json_from_node_at(const Node& tagged, int depth) {
  const Node& node = tagged.untagged();
  // Only lists and maps are measured against the limit, so a scalar inside the deepest allowed
  // container still passes. Tags cost no depth, as they are peeled before the test.
  if ((node.kind == Node::Kind::Seq || node.kind == Node::Kind::Map) && depth >= kMaxNesting) {
    return std::unexpected(ReadFailure{{}, "nested deeper than 127 levels"});
  }
  switch (node.kind) {
    case Node::Kind::Null: return codec::Json(nullptr);
    case Node::Kind::Bool: return codec::Json(node.boolean);
    case Node::Kind::Int: return codec::Json(node.integer);
    case Node::Kind::UInt: return codec::Json(node.uinteger);
    case Node::Kind::Float: return codec::Json(node.number);
    case Node::Kind::String: return codec::Json(node.text);
    case Node::Kind::Seq: {
      codec::Json out = codec::Json::array();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto element = json_from_node_at(node.items[i], depth + 1);
        // The inner failure knows only its own part of the path; this level adds the index, and
        // the callers further out add theirs.
        if (!element) return std::unexpected(std::move(element.error().under_index(i)));
        out.push_back(std::move(*element));
      }
      return out;
    }
    case Node::Kind::Map: {
      codec::Json out = codec::Json::object();
      for (const auto& entry : node.entries) {
        const Node& key = entry.key.untagged();
        if (key.kind != Node::Kind::String) {
          // A key that is not text cannot be named in a path, so a placeholder takes its place,
          // and text() leaves it out when nothing else is known.
          return std::unexpected(
              ReadFailure{"?", "invalid type: " + describe(key) + ", expected a string"});
        }
        auto member = json_from_node_at(entry.value, depth + 1);
        if (!member) return std::unexpected(std::move(member.error().under(key.text)));
        // Assigning by key means that a later entry with the same key would replace the earlier
        // one.
        out[key.text] = std::move(*member);
      }
      return out;
    }
    // Not reached, since untagged() has removed the tags; the case completes the list of kinds.
    case Node::Kind::Tagged: break;
  }
  return codec::Json(nullptr);
}

}  // namespace

// The given node is level 0, and the path of a failure starts below it.
std::expected<codec::Json, ReadFailure> json_from_node(const Node& node) {
  return json_from_node_at(node, 0);
}

}  // namespace quib::sync::detail
