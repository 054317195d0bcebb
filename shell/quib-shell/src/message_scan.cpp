// The envelope scan of IPC messages and the id reader of refused ones (see message_scan.hpp).
// Neither builds a value tree; nested values are walked with a stack of their brackets or a
// count of their depth, not by recursion.
#include "message_scan.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "quib/checks/checks.hpp"
#include "quib/codec/json.hpp"

namespace quib::shell {
namespace {

using Json = nlohmann::json;

std::string as_json_text(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // The top-level object with its envelope's members, and nothing but white space after it.
  bool message(ScannedMessage& out) {
    skip_space();
    bool args_past_bound = false;
    if (!envelope(out, args_past_bound)) return false;
    skip_space();
    if (at_ != end_) return false;
    if (args_past_bound) {
      // Read again from its span, now that the whole message has passed.
      Scanner args(*out.args);
      ScannedMembers members;
      const bool whole = args.object(members, std::numeric_limits<std::size_t>::max());
      QUIB_CHECK(whole);  // its span was checked with the message
      if (args.nested_plain_) out.args_members = std::move(members);
    }
    return true;
  }

 private:
  // The members of "args" gathered while the message is read: a call has a few. Past them an
  // args object is only checked, and its members are read again from its span once the whole
  // message has passed, so a message refused at its end holds no more than these.
  static constexpr std::size_t kArgsMembersInPass = 4096;

  // The top-level object: each member is checked, and only the value spans of the envelope's
  // keys are kept (a later one replaces an earlier one), with the members of "args" when it is an
  // object (`args_past_bound` when they are to be read again). False on any fault, or a key
  // written with escapes (it may spell one of them).
  bool envelope(ScannedMessage& out, bool& args_past_bound) {
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    skip_space();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    while (true) {
      const char* key_start = at_;
      if (!string()) return false;
      const std::string_view key(key_start + 1, static_cast<std::size_t>(at_ - key_start - 2));
      if (key.find('\\') != std::string_view::npos) return false;
      skip_space();
      if (at_ == end_ || *at_++ != ':') return false;
      skip_space();
      const char* value_start = at_;
      if (key == "args") {
        out.args_members.reset();
        args_past_bound = false;
      }
      if (key == "args" && at_ < end_ && *at_ == '{') {
        ScannedMembers members;
        if (!object(members, kArgsMembersInPass)) return false;
        if (nested_plain_ && !nested_past_bound_) out.args_members = std::move(members);
        args_past_bound = nested_plain_ && nested_past_bound_;
      } else if (!value()) {
        return false;
      }
      if (auto* slot = envelope_slot(out, key)) {
        *slot = std::string_view(value_start, static_cast<std::size_t>(at_ - value_start));
      }
      skip_space();
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '}') return true;
      if (c != ',') return false;
      skip_space();
    }
  }

  static std::optional<std::string_view>* envelope_slot(ScannedMessage& out, std::string_view key) {
    if (key == "id") return &out.id;
    if (key == "window") return &out.window;
    if (key == "cmd") return &out.cmd;
    if (key == "args") return &out.args;
    return nullptr;
  }

  // An object at the current position, the spans of its first `bound` members added to
  // `members`; afterwards `nested_plain_` says whether all its keys were written plainly, and
  // `nested_past_bound_` whether it had more. False on any fault.
  bool object(ScannedMembers& members, std::size_t bound) {
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    skip_space();
    nested_plain_ = true;
    nested_past_bound_ = false;
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    while (true) {
      const char* key_start = at_;
      if (!string()) return false;
      std::string_view key(key_start + 1, static_cast<std::size_t>(at_ - key_start - 2));
      if (key.find('\\') != std::string_view::npos) nested_plain_ = false;
      skip_space();
      if (at_ == end_ || *at_++ != ':') return false;
      skip_space();
      const char* value_start = at_;
      if (!value()) return false;
      if (members.size() < bound) {
        members.push_back({key, std::string_view(value_start, static_cast<std::size_t>(at_ - value_start))});
      } else if (!nested_past_bound_) {
        nested_past_bound_ = true;
        members = {};  // read again from the object's span
      }
      skip_space();
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '}') return true;
      if (c != ',') return false;
      skip_space();
    }
  }

  void skip_space() {
    while (at_ < end_ && is_space(*at_)) ++at_;
  }

  // One whole value: containers are walked with a stack of their closing brackets.
  bool value() {
    std::string closing;
    while (true) {
      skip_space();
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '{' || c == '[') {
        ++at_;
        skip_space();
        const char close = c == '{' ? '}' : ']';
        if (at_ < end_ && *at_ == close) {
          ++at_;
        } else {
          closing.push_back(close);
          if (close == '}' && !key_and_colon()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value ended: close containers until one takes another member.
      while (true) {
        if (closing.empty()) return true;
        skip_space();
        if (at_ == end_) return false;
        const char next = *at_++;
        if (next == closing.back()) {
          closing.pop_back();
          continue;
        }
        if (next != ',') return false;
        if (closing.back() == '}' && !key_and_colon()) return false;
        break;
      }
    }
  }

  bool key_and_colon() {
    skip_space();
    if (!string()) return false;
    skip_space();
    return at_ < end_ && *at_++ == ':';
  }

  bool scalar() {
    const char c = *at_;
    if (c == '"') return string();
    if (c == '-' || is_digit(c)) return number();
    return word("true") || word("false") || word("null");
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::memcmp(at_, w.data(), w.size()) != 0) return false;
    at_ += w.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double: the parser refuses a
  // number that overflows.
  bool number() {
    const char* start = at_;
    if (*at_ == '-') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    bool plain = true;
    if (at_ < end_ && *at_ == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      plain = false;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    // Only an exponent or a very long number can overflow.
    if (plain && at_ - start < 300) return true;
    const std::string token(start, at_);
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  bool digits() {
    const char* start = at_;
    while (at_ < end_ && is_digit(*at_)) ++at_;
    return at_ > start;
  }

  // A string from its opening quotation mark: no raw control characters, only JSON's escapes,
  // and \u escapes of surrogates only in high-low pairs.
  bool string() {
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    while (true) {
      // The common case: a run of plain bytes.
      while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (at_ == end_) return false;
      const char e = *at_++;
      if (e == 'u') {
        int unit = hex4();
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
          at_ += 2;
          unit = hex4();
          if (unit < 0xDC00 || unit > 0xDFFF) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
  }

  int hex4() {
    if (end_ - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*at_++);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  const char* at_;
  const char* end_;
  bool nested_plain_ = true;        // whether the object read had only plain keys
  bool nested_past_bound_ = false;  // whether it had more members than it gathered
};

// Past the string at `at` (its opening quotation mark): false when it does not end.
bool skip_string(const char*& at, const char* end) {
  for (++at; at < end; ++at) {
    if (*at == '\\') {
      // A backslash as the text's last byte ends nothing: no pointer past `end` is formed.
      if (end - at < 2) return false;
      ++at;
    } else if (*at == '"') {
      ++at;
      return true;
    }
  }
  return false;
}

const char* skip_spaces(const char* at, const char* end) {
  while (at < end && is_space(*at)) ++at;
  return at;
}

// Reads the id of a message that cannot be parsed whole (too deep, or not valid JSON) when it is a
// plain number or text at the top level, so that the error reply still reaches its caller. The
// event parser keeps nothing and recurses nowhere; it stops at the first fault, so an id written
// before the fault is found here and one written after it by loose_id.
class IdFinder : public nlohmann::json_sax<Json> {
 public:
  std::string id = "null";

  bool null() override { return value_seen(); }
  bool boolean(bool) override { return value_seen(); }
  bool number_integer(number_integer_t n) override { return value_seen(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return value_seen(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& text) override { return value_seen(text); }
  // Only the id's text is written out: a message may hold millions of other strings.
  bool string(string_t& text) override { return next_is_id_ ? value_seen(as_json_text(text)) : value_seen(); }
  bool binary(binary_t&) override { return value_seen(); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    next_is_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    fault = error.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed name says nothing to a caller.
    if (fault.starts_with('[')) {
      if (auto end = fault.find("] "); end != std::string::npos) fault.erase(0, end + 2);
    }
    return false;
  }
  std::string fault;

 private:
  bool value_seen(std::string text = {}) {
    if (next_is_id_ && !text.empty()) id = std::move(text);
    next_is_id_ = false;
    return true;
  }
  bool open() {
    next_is_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool next_is_id_ = false;
};

// Whether a top-level key, as written between its quotes, is "id". Written with escapes it is
// at most 12 bytes ("\u0069\u0064"), so a longer one is not decoded at all.
bool is_id_key(std::string_view key) {
  if (key.find('\\') == std::string_view::npos) return key == "id";
  if (key.size() > 12) return false;
  const Json name = Json::parse('"' + std::string(key) + '"', nullptr, false);
  return name.is_string() && name.get_ref<const std::string&>() == "id";
}

// The id of a message the parser stopped on before its id: the last top-level "id" that is a
// whole number or text, found by the message's quotes and brackets alone, for whatever comes
// before or after a member may be faulty (a lone surrogate escape, a cut-off end). One pass that
// keeps nothing but the id found so far: a message of millions of members costs no more than a
// small one. A value that is an object or an array is passed over; the walk ends at the object's
// end or the text's.
std::string loose_id(std::string_view text) {
  std::string id = "null";
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  if (text.starts_with("\xEF\xBB\xBF")) at += 3;  // the parser skips a byte-order mark
  at = skip_spaces(at, end);
  if (at == end || *at != '{') return id;
  ++at;
  std::size_t depth = 1;
  while (at < end) {
    const char c = *at;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
    if (c != '"') {
      ++at;
      continue;
    }
    const char* start = at;
    if (!skip_string(at, end)) break;
    if (depth != 1) continue;
    // A string at the top level followed by a colon is a key.
    const char* value = skip_spaces(at, end);
    if (value == end || *value != ':') continue;
    const std::string_view key(start + 1, static_cast<std::size_t>(at - start - 2));
    value = skip_spaces(value + 1, end);
    at = value;
    if (at == end || *at == '{' || *at == '[') continue;
    if (*at == '"') {
      if (!skip_string(at, end)) break;
    } else {
      while (at < end && !is_space(*at) && std::strchr(",}]", *at) == nullptr) ++at;
    }
    if (!is_id_key(key)) continue;
    const Json read = Json::parse(value, at, nullptr, false);
    if (read.is_string()) id = as_json_text(read.get_ref<const std::string&>());
    if (read.is_number()) id.assign(value, at);
  }
  return id;
}

}  // namespace

std::optional<ScannedMessage> scan_message(std::string_view text) {
  ScannedMessage message;
  if (!Scanner(text).message(message)) return std::nullopt;
  return message;
}

std::optional<std::string_view> find_member(const ScannedMembers& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

MessageId find_message_id(std::string_view text) {
  IdFinder finder;
  (void)Json::sax_parse(text.begin(), text.end(), &finder);
  MessageId found{std::move(finder.id), std::move(finder.fault)};
  // The parser stops at the first fault; an id written after it is still the caller's.
  if (!found.fault.empty() && found.id == "null") found.id = loose_id(text);
  return found;
}

}  // namespace quib::shell
