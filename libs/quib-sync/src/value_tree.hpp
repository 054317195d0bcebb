// The value tree every sync reading and writing goes through: YAML text, JSON text and the front
// end's JSON values become one tree (mappings keep the order of their text), records are read
// from it and written into it, and the two emitters write it out. Private to the library.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/codec/json.hpp"

namespace quib::sync::detail {

// Nesting of lists and mappings the readers accept, the outermost one included: the codec's
// budget, so any tree read here can also travel as a JSON value.
inline constexpr int kMaxNesting = 127;

struct NodeEntry;

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Seq, Map, Tagged };
  Kind kind = Kind::Null;
  bool boolean = false;
  // String: a date-time member's text, which a YAML 1.1 reader rightly takes for a timestamp.
  bool date_time = false;
  std::int64_t integer = 0;    // Int
  std::uint64_t uinteger = 0;  // UInt: only values beyond the signed range
  double number = 0;           // Float
  std::string text;            // String; the tag of a Tagged node
  std::vector<Node> items;     // Seq; a Tagged node's inner node is items[0]
  std::vector<NodeEntry> entries;  // Map, in the order of the text

  static Node null() { return {}; }
  static Node of_bool(bool b) {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = b;
    return n;
  }
  static Node of_int(std::int64_t i) {
    Node n;
    n.kind = Kind::Int;
    n.integer = i;
    return n;
  }
  static Node of_float(double d) {
    Node n;
    n.kind = Kind::Float;
    n.number = d;
    return n;
  }
  static Node of_string(std::string s) {
    Node n;
    n.kind = Kind::String;
    n.text = std::move(s);
    return n;
  }
  static Node seq() {
    Node n;
    n.kind = Kind::Seq;
    return n;
  }
  static Node map() {
    Node n;
    n.kind = Kind::Map;
    return n;
  }

  // A tagged node stands for the node inside it, however many tags are stacked.
  const Node& untagged() const;
  Node& untagged();
  void add(std::string key, Node value);
  // The value under a text key, or null when there is none.
  const Node* find(std::string_view key) const;
};

struct NodeEntry {
  Node key;
  Node value;
};

// How an error names a value that was refused, as the codec names JSON values: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// A reading failure: where (keys joined by '.', "[n]" for a list position, '?' for a key that is
// not text) and what.
struct ReadFailure {
  std::string path;
  std::string message;

  // The path, ": " and the message; the message alone when the path is empty or only '?' steps.
  std::string text() const;
  // Puts one step in front of the path: a key, or a position written "[n]".
  ReadFailure& under(std::string_view step);
  ReadFailure& under_index(std::size_t index);
};

// ---- trees from text and values ----

// One JSON value followed by nothing but blanks; repeated keys fail. Errors carry the codec's
// texts with their line and column.
[[nodiscard]] std::expected<Node, std::string> node_from_json_text(std::string_view text);
// One YAML document of YAML 1.2 core-schema scalars: plain scalars are resolved by the core
// schema, quoted and block scalars are texts. No document, a second document, a syntax error, a
// repeated key, nesting deeper than kMaxNesting and aliases beyond a small budget fail.
[[nodiscard]] std::expected<Node, std::string> node_from_yaml_text(std::string_view text);
Node node_from_json(const codec::Json& value);
// A JSON value from a tree (tags looked through); keys that are not text, and nesting deeper
// than kMaxNesting, fail.
[[nodiscard]] std::expected<codec::Json, ReadFailure> json_from_node(const Node& node);

// ---- writers ----

// The YAML byte form of a mapping: block style, no document marker, one line break at the end.
// Fails for text that is not UTF-8 (naming where it stands).
[[nodiscard]] std::expected<std::string, std::string> emit_yaml(const Node& map);
// Compact JSON; fails for text that is not UTF-8 and for numbers that are not finite, which JSON
// cannot hold.
[[nodiscard]] std::expected<std::string, std::string> emit_json(const Node& value);
// The float text of both forms: shortest digits that read back, always a point or an exponent.
void append_float(std::string& out, double value);

}  // namespace quib::sync::detail
