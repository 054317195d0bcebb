// Buffered content: a generic value tree kept while a reader cannot yet know the target type
// (the tag of an internally tagged union, the forms of an untagged union). Unlike the JSON value,
// a map keeps its members in input order and keeps repeated keys, so that "duplicate field" can
// still be raised; JSON null is the unit value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quib/codec/json.hpp"

namespace quib::codec {

class Content;
using ContentSeq = std::vector<Content>;
using ContentMap = std::vector<std::pair<std::string, Content>>;

class Content {
 public:
  enum class Kind : std::uint8_t { Unit, Bool, U64, I64, F64, String, Seq, Map };

  Content() = default;
  static Content boolean(bool v) { Content c; c.kind_ = Kind::Bool; c.num_.b = v; return c; }
  static Content u64(std::uint64_t v) { Content c; c.kind_ = Kind::U64; c.num_.u = v; return c; }
  static Content i64(std::int64_t v) { Content c; c.kind_ = Kind::I64; c.num_.i = v; return c; }
  static Content f64(double v) { Content c; c.kind_ = Kind::F64; c.num_.f = v; return c; }
  static Content string(std::string v) { Content c; c.kind_ = Kind::String; c.str_ = std::move(v); return c; }
  static Content seq(ContentSeq v) { Content c; c.kind_ = Kind::Seq; c.seq_ = std::move(v); return c; }
  static Content map(ContentMap v) { Content c; c.kind_ = Kind::Map; c.map_ = std::move(v); return c; }

  Kind kind() const { return kind_; }
  bool is_unit() const { return kind_ == Kind::Unit; }
  bool as_bool() const { return num_.b; }
  std::uint64_t as_u64() const { return num_.u; }
  std::int64_t as_i64() const { return num_.i; }
  double as_f64() const { return num_.f; }
  std::string& as_string() { return str_; }
  const std::string& as_string() const { return str_; }
  ContentSeq& as_seq() { return seq_; }
  const ContentSeq& as_seq() const { return seq_; }
  ContentMap& as_map() { return map_; }
  const ContentMap& as_map() const { return map_; }

  // The message form of what this content is: "unit value", "boolean `true`", "integer `7`",
  // "floating point `5.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // Builds content from a JSON value, moving its strings; members come in the value's key order.
  static Content from_json(Json&& value);
  // The inverse, for a JSON-value member read from content (null for unit).
  Json to_json() &&;

 private:
  Kind kind_ = Kind::Unit;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } num_{};
  std::string str_;
  ContentSeq seq_;
  ContentMap map_;
};

}  // namespace quib::codec
