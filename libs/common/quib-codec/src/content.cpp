// Buffered content: conversions from and to the JSON value tree, and its message descriptions.
#include "quib/codec/content.hpp"

#include <bit>

#include "quib/codec/describe.hpp"
#include "quib/codec/number_text.hpp"

namespace quib::codec {
namespace {

// The kinds double as tags in the low bits of the word, below the payload. Or-ing one in works
// only while those bits of the payload are zero.
constexpr std::uintptr_t kU64 = static_cast<std::uintptr_t>(Content::Kind::U64);
constexpr std::uintptr_t kI64 = static_cast<std::uintptr_t>(Content::Kind::I64);
constexpr std::uintptr_t kF64 = static_cast<std::uintptr_t>(Content::Kind::F64);
constexpr std::uintptr_t kString = static_cast<std::uintptr_t>(Content::Kind::String);
constexpr std::uintptr_t kSeq = static_cast<std::uintptr_t>(Content::Kind::Seq);
constexpr std::uintptr_t kMap = static_cast<std::uintptr_t>(Content::Kind::Map);

template <class T>
std::uintptr_t tagged(T* p, std::uintptr_t tag) {
  // The address can be recovered only if its tag bits were clear, which the alignment of heap
  // blocks provides.
  return reinterpret_cast<std::uintptr_t>(p) | tag;
}

}  // namespace

// The bare pointer is the whole word, so a boxed number has the tag kBoxed and its real kind is
// kept inside the Boxed.
Content Content::box(Boxed b) { return Content(reinterpret_cast<std::uintptr_t>(new Boxed(b))); }

Content Content::u64(std::uint64_t v) {
  // Shifting by three loses nothing when the top three bits are clear: 2^61 - 1 stays inline, 2^61
  // is boxed.
  if (v >> 61 == 0) return Content(v << 3 | kU64);
  Boxed b{Kind::U64, {}};
  b.u = v;
  return box(b);
}

Content Content::i64(std::int64_t v) {
  // Inline when shifting three bits out and back gives it again.
  const auto shifted = static_cast<std::uint64_t>(v) << 3;
  // The right shift copies the sign bit, so -2^60 to 2^60 - 1 fit inline. 2^60 would come back as
  // -2^60 and is boxed instead.
  if (static_cast<std::int64_t>(shifted) >> 3 == v) return Content(shifted | kI64);
  Boxed b{Kind::I64, {}};
  b.i = v;
  return box(b);
}

Content Content::f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // A double cannot be shifted without loss, so it stays inline only if its lowest bits are
  // already zero: 1.5 does, 0.1 (ending in hex A) is boxed.
  if ((bits & kTagMask) == 0) return Content(bits | kF64);
  Boxed b{Kind::F64, {}};
  b.f = v;
  return box(b);
}

Content Content::string(std::string v) { return Content(tagged(new std::string(std::move(v)), kString)); }
Content Content::seq(ContentSeq v) { return Content(tagged(new ContentSeq(std::move(v)), kSeq)); }
Content Content::map(ContentMap v) { return Content(tagged(new ContentMap(std::move(v)), kMap)); }

std::uint64_t Content::as_u64() const {
  if ((bits_ & kTagMask) == kU64) return bits_ >> 3;
  // A zero word has the same tag as a box but no pointer behind it, hence the second test. Check
  // kind() before calling: a box is read as `u` whatever kind it holds, and other tags give 0.
  return (bits_ & kTagMask) == kBoxed && bits_ != 0 ? boxed()->u : 0;
}

std::int64_t Content::as_i64() const {
  // The shift is done on the signed type to bring back the sign that i64() moved up.
  if ((bits_ & kTagMask) == kI64) return static_cast<std::int64_t>(bits_) >> 3;
  return (bits_ & kTagMask) == kBoxed && bits_ != 0 ? boxed()->i : 0;
}

double Content::as_f64() const {
  if ((bits_ & kTagMask) == kF64) return std::bit_cast<double>(bits_ & ~kTagMask);
  return (bits_ & kTagMask) == kBoxed && bits_ != 0 ? boxed()->f : 0;
}

// A deep copy: release() deletes what the word points to, so two values must never share a
// pointer. Sequences and maps copy their elements through this constructor again; inline numbers
// are just the word.
Content::Content(const Content& other) {
  switch (other.bits_ & kTagMask) {
    case kBoxed: bits_ = other.bits_ == 0 ? 0 : reinterpret_cast<std::uintptr_t>(new Boxed(*other.boxed())); break;
    case kString: bits_ = tagged(new std::string(*other.pointer<std::string>()), kString); break;
    case kSeq: bits_ = tagged(new ContentSeq(*other.pointer<ContentSeq>()), kSeq); break;
    case kMap: bits_ = tagged(new ContentMap(*other.pointer<ContentMap>()), kMap); break;
    default: bits_ = other.bits_; break;
  }
}

Content& Content::operator=(const Content& other) {
  // The copy is complete before this value changes, so a failed allocation leaves it intact, and
  // `other` may be an element inside it.
  if (this != &other) *this = Content(other);
  return *this;
}

void Content::release() noexcept {
  switch (bits_ & kTagMask) {
    // A zero word arrives here too; deleting a null pointer does nothing.
    case kBoxed: delete boxed(); break;
    case kString: delete pointer<std::string>(); break;
    case kSeq: delete pointer<ContentSeq>(); break;
    case kMap: delete pointer<ContentMap>(); break;
    default: break;
  }
  // With the word zeroed, a second release() finds nothing to free.
  bits_ = 0;
}

std::string Content::describe() const {
  switch (kind()) {
    case Kind::Unit: return "unit value";
    case Kind::Bool: return describe_bool(as_bool());
    case Kind::U64: return describe_u64(as_u64());
    case Kind::I64: return describe_i64(as_i64());
    case Kind::F64: {
      std::string out = "floating point `";
      // This is not describe_f64, which formats with append_f64_message.
      append_f64_plain(out, as_f64());
      out.push_back('`');
      return out;
    }
    case Kind::String: return describe_string(as_string());
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "unit value";
}

Content Content::from_json(Json&& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return boolean(value.get<bool>());
    case Json::value_t::number_unsigned: return u64(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return i64(value.get<std::int64_t>());
    case Json::value_t::number_float: return f64(value.get<double>());
    // Strings are moved out of the tree, so the source is left with emptied values; object keys
    // are copied.
    case Json::value_t::string: return string(std::move(value.get_ref<std::string&>()));
    case Json::value_t::array: {
      ContentSeq seq;
      auto& array = value.get_ref<Json::array_t&>();
      seq.reserve(array.size());
      for (auto& element : array) seq.push_back(from_json(std::move(element)));
      return Content::seq(std::move(seq));
    }
    case Json::value_t::object: {
      ContentMap entries;
      auto& object = value.get_ref<Json::object_t&>();
      entries.reserve(object.size());
      for (auto& [key, member] : object) entries.emplace_back(key, from_json(std::move(member)));
      return Content::map(std::move(entries));
    }
    // Null ends up here, and so do binary and discarded values, which have no kind of their own in
    // Content.
    default: return Content();
  }
}

Json Content::to_json() && {
  switch (kind()) {
    case Kind::Unit: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::U64: return as_u64();
    case Kind::I64: return as_i64();
    case Kind::F64: return as_f64();
    case Kind::String: return std::move(as_string());
    case Kind::Seq: {
      // Starting from an explicit array makes an empty sequence come out as [] and not as null;
      // the object below does the same for {}.
      Json array = Json::array();
      for (auto& element : as_seq()) array.push_back(std::move(element).to_json());
      return array;
    }
    case Kind::Map: {
      Json object = Json::object();
      // Entries may repeat a key, a JSON object may not: the last one wins, so a:1, a:2 becomes
      // {"a":2}.
      for (auto& [key, member] : as_map()) object[key] = std::move(member).to_json();
      return object;
    }
  }
  return nullptr;
}

}  // namespace quib::codec
