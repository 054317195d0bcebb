#include "pretty_json.hpp"

#include <charconv>
#include <cstdint>

#include "quib/codec/text_writer.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::grpc {
namespace {

using OrderedJson = nlohmann::ordered_json;
constexpr int kIndentStep = 2;

// A text that is not well-formed UTF-8 is nlohmann's to write: each bad sequence becomes U+FFFD
// by its own rule of how many bytes a replacement takes.
void append_string(std::string& out, const std::string& text) {
  if (codec::is_utf8(text)) {
    codec::append_json_string(out, text);
    return;
  }
  out += OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_value(std::string& out, const OrderedJson& value, std::size_t indent);

// An object's or an array's members, one to a line at the next level, its closing bracket back
// at `indent`; an empty one as its two brackets.
template <class AppendMember>
void append_members(std::string& out, const OrderedJson& value, std::size_t indent, char open, char close,
                    AppendMember append_member) {
  out += open;
  if (value.empty()) {
    out += close;
    return;
  }
  out += '\n';
  const std::size_t inner = indent + kIndentStep;
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out.append(inner, ' ');
    append_member(it, inner);
  }
  out += '\n';
  out.append(indent, ' ');
  out += close;
}

void append_value(std::string& out, const OrderedJson& value, std::size_t indent) {
  switch (value.type()) {
    case OrderedJson::value_t::object:
      append_members(out, value, indent, '{', '}', [&](auto it, std::size_t inner) {
        append_string(out, it.key());
        out += ": ";
        append_value(out, it.value(), inner);
      });
      return;
    case OrderedJson::value_t::array:
      append_members(out, value, indent, '[', ']',
                     [&](auto it, std::size_t inner) { append_value(out, *it, inner); });
      return;
    case OrderedJson::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case OrderedJson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case OrderedJson::value_t::null: out += "null"; return;
    case OrderedJson::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case OrderedJson::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    default:
      // Floats (shortest digits by nlohmann's own rule), and what a response never holds: a
      // leaf's text does not depend on where it stands.
      out += value.dump(kIndentStep, ' ', false, OrderedJson::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string pretty_json_text(const OrderedJson& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

}  // namespace quib::grpc
