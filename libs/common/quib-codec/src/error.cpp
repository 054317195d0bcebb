// Composition of the codec's error messages.
#include "quib/codec/error.hpp"

#include "quib/codec/number_text.hpp"

namespace quib::codec {

std::string Error::message() const {
  if (line == 0) return text;
  std::string out = text;
  out += " at line ";
  append_u64(out, line);
  out += " column ";
  append_u64(out, column);
  return out;
}

// The factories from here on set no position. A reader that knows one adds it through
// TextReader::locate().
Error Error::invalid_type(std::string_view found, std::string_view expected) {
  Error e{ErrorKind::InvalidType, "invalid type: "};
  e.text.append(found).append(", expected ").append(expected);
  return e;
}

Error Error::invalid_value(std::string_view found, std::string_view expected) {
  Error e{ErrorKind::InvalidValue, "invalid value: "};
  e.text.append(found).append(", expected ").append(expected);
  return e;
}

// For n = 2 and an expectation of "struct P with 3 elements" the text is "invalid length 2,
// expected struct P with 3 elements".
Error Error::invalid_length(std::uint64_t n, std::string_view expected) {
  Error e{ErrorKind::InvalidLength, "invalid length "};
  append_u64(e.text, n);
  e.text.append(", expected ").append(expected);
  return e;
}

Error Error::missing_field(std::string_view key) {
  Error e{ErrorKind::MissingField, "missing field `"};
  e.text.append(key).push_back('`');
  return e;
}

Error Error::duplicate_field(std::string_view key) {
  Error e{ErrorKind::DuplicateField, "duplicate field `"};
  e.text.append(key).push_back('`');
  return e;
}

Error Error::custom(std::string text) { return Error{ErrorKind::Message, std::move(text)}; }

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`". A count of 0 reads no name and
// returns "one of " with nothing after it.
std::string variant_list(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (count == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out.append("`").append(names[i]).append("`");
    }
  }
  return out;
}

}  // namespace quib::codec
