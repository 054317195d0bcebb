// Buffered content: a generic value tree kept while a reader cannot yet know the target type
// (the tag of an internally tagged union, the forms of an untagged union). Unlike the JSON value,
// a map keeps its members in input order and keeps repeated keys, so that "duplicate field" can
// still be raised; JSON null is the unit value.
//
// A value is one word, so that buffered text stays within a few times its size: the kind in the
// low three bits, and above them a small number, a boolean, a double whose low bits are zero, or
// a pointer to what does not fit (strings, sequences, maps, other numbers).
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
  Content(const Content& other);
  Content(Content&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  Content& operator=(const Content& other);
  Content& operator=(Content&& other) noexcept {
    if (this != &other) {
      release();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~Content() { release(); }

  static Content boolean(bool v) { return Content(static_cast<std::uintptr_t>(v) << 3 | kBool); }
  static Content u64(std::uint64_t v);
  static Content i64(std::int64_t v);
  static Content f64(double v);
  static Content string(std::string v);
  static Content seq(ContentSeq v);
  static Content map(ContentMap v);

  Kind kind() const {
    const auto tag = bits_ & kTagMask;
    if (tag != kBoxed) return static_cast<Kind>(tag);
    return bits_ == 0 ? Kind::Unit : boxed()->kind;
  }
  bool is_unit() const { return bits_ == 0; }
  bool as_bool() const { return (bits_ >> 3) != 0; }
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  // A string, sequence or map; another kind gives an empty one (kept per thread).
  std::string& as_string() { return kind() == Kind::String ? *pointer<std::string>() : empty<std::string>(); }
  const std::string& as_string() const { return const_cast<Content*>(this)->as_string(); }
  ContentSeq& as_seq() { return kind() == Kind::Seq ? *pointer<ContentSeq>() : empty<ContentSeq>(); }
  const ContentSeq& as_seq() const { return const_cast<Content*>(this)->as_seq(); }
  ContentMap& as_map() { return kind() == Kind::Map ? *pointer<ContentMap>() : empty<ContentMap>(); }
  const ContentMap& as_map() const { return const_cast<Content*>(this)->as_map(); }

  // The message form of what this content is: "unit value", "boolean `true`", "integer `7`",
  // "floating point `5.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // Builds content from a JSON value, moving its strings; members come in the value's key order.
  static Content from_json(Json&& value);
  // The inverse, for a JSON-value member read from content (null for unit).
  Json to_json() &&;

 private:
  // Tags of the low bits; kBoxed with other bits set points to a Boxed number.
  static constexpr std::uintptr_t kTagMask = 7;
  static constexpr std::uintptr_t kBoxed = 0;
  static constexpr std::uintptr_t kBool = static_cast<std::uintptr_t>(Kind::Bool);
  struct Boxed {
    Kind kind;
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
    };
  };
  static_assert(sizeof(std::uintptr_t) == 8, "content packs a 64-bit word");

  explicit Content(std::uintptr_t bits) : bits_(bits) {}
  static Content box(Boxed b);
  const Boxed* boxed() const { return reinterpret_cast<const Boxed*>(bits_); }
  template <class T>
  T* pointer() const {
    return reinterpret_cast<T*>(bits_ & ~kTagMask);
  }
  template <class T>
  static T& empty() {
    thread_local T none;
    none.clear();
    return none;
  }
  void release() noexcept;

  std::uintptr_t bits_ = 0;
};

}  // namespace quib::codec
