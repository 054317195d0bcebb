// The found-value descriptions of invalid-type and invalid-value messages.
#include "quib/codec/describe.hpp"

#include "quib/codec/number_text.hpp"

namespace quib::codec {

// Works byte by byte and appends to `out`. Bytes from 0x80 up are copied as they are, so
// multi-byte UTF-8 characters stay whole.
void append_debug_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The view carries its length, so a NUL inside the text is escaped and does not end it.
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  append_debug_escaped(out, text);
  out.push_back('"');
  return out;
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_u64(std::uint64_t value) {
  std::string out = "integer `";
  append_u64(out, value);
  out.push_back('`');
  return out;
}

std::string describe_i64(std::int64_t value) {
  std::string out = "integer `";
  append_i64(out, value);
  out.push_back('`');
  return out;
}

std::string describe_f64(double value) {
  std::string out = "floating point `";
  // Content::describe() formats its doubles with append_f64_plain instead, so a change here does
  // not reach buffered values.
  append_f64_message(out, value);
  out.push_back('`');
  return out;
}

// Scalars are described with their value, containers by their kind alone, so the message does not
// grow with a large array or object.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return describe_bool(value.get<bool>());
    case Json::value_t::number_unsigned: return describe_u64(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return describe_i64(value.get<std::int64_t>());
    case Json::value_t::number_float: return describe_f64(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // A discarded value leaves the switch and is described as null.
    case Json::value_t::discarded: break;
  }
  return "null";
}

}  // namespace quib::codec
