// The JSON text reader: syntax, positions, nesting budget and the error texts of malformed text.
// Skipping a value is iterative, so an ignored member nested 100,000 levels deep cannot exhaust
// the stack; building a value (tree or buffered content) is recursive within the budget.
#include "quib/codec/text_reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "bytes.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::codec {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line and column of a byte offset: the line counts from 1; `at_byte` counts the byte at the
// offset itself as column 1 past the line start, otherwise the column is the bytes read on the line.
void line_column(std::string_view text, std::size_t offset, bool at_byte, std::uint32_t& line,
                 std::uint32_t& column) {
  // The text is rescanned from its start for each error, so the reader need not count lines while
  // parsing. A newline belongs to the line it ends.
  std::size_t line_start = 0;
  std::uint32_t lines = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lines;
      line_start = i + 1;
    }
  }
  line = lines;
  // With a newline at offset 1 and the error at offset 3, the line starts at 2: the column is 2
  // when the byte at the offset is counted and 1 when it is not.
  column = static_cast<std::uint32_t>(offset - line_start + (at_byte ? 1 : 0));
}

}  // namespace

// For errors about the byte at pos_, which is not consumed yet. At the end of the text there is no
// such byte, so the column falls back to the count of bytes read on the line.
Error TextReader::error_at_peek(ErrorKind kind, std::string text) const {
  Error e{kind, std::move(text)};
  line_column(text_, pos_, pos_ < text_.size(), e.line, e.column);
  return e;
}

// For errors about what has already been consumed: the column is that of the last byte read, or 0
// right after a newline.
Error TextReader::error_at_pos(ErrorKind kind, std::string text) const {
  Error e{kind, std::move(text)};
  line_column(text_, pos_, false, e.line, e.column);
  return e;
}

// An error that already has a position keeps it, so a precise place found deeper down survives
// when an outer caller locates the error again.
Error TextReader::locate(Error e) const {
  if (e.line == 0) line_column(text_, pos_, false, e.line, e.column);
  return e;
}

// Takes one nesting level, to be given back with leave(). The level that would bring the budget to
// zero is refused, so a budget of 3 allows two open containers. A refusal restores the count,
// since no container was opened.
Status TextReader::enter() {
  if (--depth_budget_ == 0) {
    ++depth_budget_;
    return std::unexpected(error_at_peek(ErrorKind::RecursionLimit, "recursion limit exceeded"));
  }
  return {};
}

namespace {

using bytes::kHighs;
using bytes::kOnes;

// The bytes of a word that end a plain run of string text: a quotation mark, a backslash, a
// control character or a byte beyond ASCII. The lowest set bit marks the first of them exactly.
std::uint64_t string_stops(std::uint64_t w) {
  // The XOR turns each byte equal to the quotation mark into zero, and (x - 1) & ~x sets the top
  // bit of a zero byte. For the mark itself: 0x22 ^ 0x22 = 0, then 0xFF & 0xFF = 0xFF. For 'a':
  // 0x61 ^ 0x22 = 0x43, then 0x42 & 0xBC = 0. The backslash is found the same way.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Only the top bit of each byte means something, so callers mask with kHighs. A borrow out of a
  // matching byte can flag the byte after it wrongly, which is why no mark but the lowest may be
  // used as a position. The bare `w` flags bytes of 0x80 and above.
  return ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
         ((w - kOnes * 0x20) & ~w) | w;
}

// From `i`, eight bytes at a time, to the first byte that needs a look (string_stops), or to
// where fewer than eight bytes are left: a plain run's end, which may be no further than `i`.
std::size_t plain_run_end(const char* data, std::size_t i, std::size_t size) {
  // The bound keeps the eight-byte load inside the text, and memcpy allows it at any alignment.
  while (i + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t stops = string_stops(w) & kHighs;
    // A mark is bit 7 of its byte, so bit 23 gives 23 / 8 = byte 2. This relies on a little-endian
    // load, where the first byte of the text is the lowest of the word.
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    i += 8;
  }
  return i;
}

constexpr const char* kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kInvalidUtf8 = "invalid unicode code point";

// Whether n bytes hold no quotation mark, backslash, control character or byte beyond ASCII:
// text that stands for itself inside a JSON string.
bool plain_text(const char* p, std::size_t n) {
  // Asking whether there is any mark at all is exact for the whole word: a wrong mark from a
  // borrow needs a true one below it.
  auto clean = [](std::uint64_t w) { return (string_stops(w) & kHighs) == 0; };
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + k, 8);
      if (!clean(w)) return false;
    }
    std::uint64_t w;
    // The last eight bytes are loaded again instead of looping over the rest. For n = 13 the loads
    // cover bytes 0 to 7 and 5 to 12.
    std::memcpy(&w, p + n - 8, 8);
    return clean(w);
  }
  if (n >= 4) {
    // Two overlapping halves; fixed-size loads, which a variable-length copy would not be.
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    // For n = 5 the halves hold bytes 0 to 3 and 1 to 4; testing a byte twice does no harm.
    return clean(low | static_cast<std::uint64_t>(high) << 32);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace

// The view points into the text when the string has no escapes, otherwise into scratch_, where the
// next string with an escape overwrites it. Callers that keep the string must copy it first.
Status TextReader::parse_string_view(std::string_view& out) { return read_string(&out); }

// Makes the same checks as a real read, escapes and UTF-8 included, but stores nothing.
Status TextReader::skip_string() { return read_string(nullptr); }

// Expects pos_ on the opening quotation mark and does not test for it. On success pos_ stands
// behind the closing mark. The scan runs on the local `i`; pos_ is brought up to date at each
// exit, because the error functions take the position from it.
Status TextReader::read_string(std::string_view* out) {
  ++pos_;  // opening quotation mark
  const std::size_t start = pos_;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = start;
  for (;;) {
    i = plain_run_end(data, i, size);
    if (i >= size) break;
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      if (out != nullptr) *out = text_.substr(start, i - start);
      pos_ = i + 1;
      return {};
    }
    if (c == '\\') {
      // The decoded text differs from the source from here on, so a view into the source no longer
      // works. The slow path starts over at `start` to get the part before the escape into
      // scratch_ as well.
      if (out != nullptr) return parse_string_slow(start, *out);
      // Skipped: the escape is checked where it stands, and the plain run goes on after it.
      pos_ = i + 1;
      if (auto s = parse_escape(nullptr); !s) return s;
      i = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      return std::unexpected(error_at_peek(ErrorKind::Syntax, kControlInString));
    }
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t length = decode_utf8(text_, i, cp);
      // Length 0 means the bytes at `i` are not valid UTF-8. Otherwise the whole sequence is
      // stepped over, so its later bytes are not examined as starts.
      if (length == 0) {
        pos_ = i;
        return std::unexpected(error_at_peek(ErrorKind::Syntax, kInvalidUtf8));
      }
      i += length;
    } else {
      // An ordinary byte gets here only among the last fewer than eight, where plain_run_end no
      // longer loads a word.
      ++i;
    }
  }
  // The closing mark is missing: the error is placed at the end of the text, not at the opening
  // mark.
  pos_ = size;
  return std::unexpected(error_at_pos(ErrorKind::Eof, "EOF while parsing a string"));
}

// Decodes the string from `start`, the first byte after the opening mark, into scratch_. Here pos_
// itself is the cursor, since parse_escape works on it.
Status TextReader::parse_string_slow(std::size_t start, std::string_view& out) {
  scratch_.clear();
  pos_ = start;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    // The plain run up to the next byte that needs a look goes in whole.
    const std::size_t run = plain_run_end(data, pos_, size);
    if (run > pos_) {
      scratch_.append(data + pos_, run - pos_);
      pos_ = run;
    }
    if (pos_ >= text_.size()) {
      return std::unexpected(error_at_pos(ErrorKind::Eof, "EOF while parsing a string"));
    }
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // The caller gets a view of scratch_, not a copy, so it lasts until this function runs
      // again.
      out = scratch_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto s = parse_escape(&scratch_); !s) return s;
      continue;
    }
    if (c < 0x20) return std::unexpected(error_at_peek(ErrorKind::Syntax, kControlInString));
    std::size_t length = 1;
    if (c >= 0x80) {
      char32_t cp;
      length = decode_utf8(text_, pos_, cp);
      if (length == 0) return std::unexpected(error_at_peek(ErrorKind::Syntax, kInvalidUtf8));
    }
    // One byte, or a whole UTF-8 sequence that was just checked, is copied as it stands.
    scratch_.append(text_.data() + pos_, length);
    pos_ += length;
  }
}

// Expects pos_ on the byte after the backslash and leaves it after the whole escape. With a null
// `out` the escape is checked and moved over without being stored.
Status TextReader::parse_escape(std::string* out) {
  auto eof = [this] {
    return std::unexpected(error_at_pos(ErrorKind::Eof, "EOF while parsing a string"));
  };
  if (pos_ >= text_.size()) return eof();
  char32_t decoded = 0;
  switch (text_[pos_]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      auto read_hex4 = [this](std::uint32_t& value) -> Status {
        value = 0;
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= text_.size()) {
            return std::unexpected(error_at_pos(ErrorKind::Eof, "EOF while parsing a string"));
          }
          const int h = hex_value(static_cast<unsigned char>(text_[pos_]));
          if (h < 0) return std::unexpected(error_at_peek(ErrorKind::Syntax, "invalid escape"));
          value = value * 16 + static_cast<std::uint32_t>(h);
          ++pos_;
        }
        return {};
      };
      ++pos_;
      std::uint32_t first = 0;
      if (auto s = read_hex4(first); !s) return s;
      // A value in DC00 to DFFF is the second half of a surrogate pair and cannot come first.
      if (first >= 0xDC00 && first <= 0xDFFF) {
        return std::unexpected(
            error_at_pos(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
      }
      if (first >= 0xD800 && first <= 0xDBFF) {
        if (pos_ >= text_.size()) return eof();
        if (text_[pos_] != '\\') {
          return std::unexpected(error_at_peek(ErrorKind::Syntax, "unexpected end of hex escape"));
        }
        ++pos_;
        if (pos_ >= text_.size()) return eof();
        if (text_[pos_] != 'u') {
          return std::unexpected(error_at_peek(ErrorKind::Syntax, "unexpected end of hex escape"));
        }
        ++pos_;
        std::uint32_t second = 0;
        if (auto s = read_hex4(second); !s) return s;
        if (second < 0xDC00 || second > 0xDFFF) {
          return std::unexpected(
              error_at_pos(ErrorKind::Syntax, "lone leading surrogate in hex escape"));
        }
        decoded = static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      } else {
        decoded = static_cast<char32_t>(first);
      }
      if (out != nullptr) append_utf8(*out, decoded);
      // read_hex4 has already moved past the digits, so this case returns here and leaves out the
      // step below, which consumes the single letter of the short escapes.
      return {};
    }
    default:
      return std::unexpected(error_at_peek(ErrorKind::Syntax, "invalid escape"));
  }
  ++pos_;
  // The short escapes all decode to ASCII, so a single byte is enough.
  if (out != nullptr) out->push_back(static_cast<char>(decoded));
  return {};
}

// Copies the view, so the result stays valid whatever the reader parses next.
Status TextReader::parse_string(std::string& out) {
  std::string_view view;
  if (auto s = parse_string_view(view); !s) return s;
  out.resize_and_overwrite(view.size(), [&view](char* p, std::size_t) {
    bytes::copy(p, view.data(), view.size());
    return view.size();
  });
  return {};
}

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether a number that from_chars found out of range is too large (rather than too small):
// its first significant digit stands at or above the units place. Locale-free, unlike strtod.
bool out_of_range_is_large(std::string_view number) {
  // Expects a number whose syntax parse_number has accepted, so an exponent mark is known to be
  // followed by a digit, with or without a sign.
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t place = 0;  // decimal place of the first significant digit, 0 for the units
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i, ++integer_digits) {
    if (!found && number[i] != '0') {
      found = true;
      place = -integer_digits;  // corrected by the integer digit count below
    }
  }
  // In "123" the first significant digit is at index 0 of three, so the place is 0 + 3 - 1 = 2,
  // the hundreds.
  if (found) place += integer_digits - 1;
  if (i < number.size() && number[i] == '.') {
    std::int64_t k = 0;
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      // Places after the point count down from -1: in "0.05" the 5 stands at -2. Once a
      // significant digit is found, later ones change nothing.
      --k;
      if (!found && number[i] != '0') {
        found = true;
        place = k;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
      // The exponent stops growing once it reaches a billion, so a very long one cannot overflow
      // the integer and still outweighs the digits of any ordinary text.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 0 + 400, so it is too large; "1e-400" gives -400, so it is too small.
  return place + exponent >= 0;
}

}  // namespace

// Expects pos_ on a minus sign or a digit; the first byte is read without a bounds check. One pass
// checks the syntax and gathers digits and exponent, then the cheapest exact conversion is chosen.
// On a syntax error pos_ is moved to the offending byte so the message points there.
Status TextReader::parse_number(Number& out) {
  const std::size_t start = pos_;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = pos_;
  const bool negative = data[i] == '-';
  if (negative) ++i;
  auto eof_value = [this] {
    return std::unexpected(error_at_pos(ErrorKind::Eof, "EOF while parsing a value"));
  };
  auto invalid = [this] {
    return std::unexpected(error_at_peek(ErrorKind::Syntax, "invalid number"));
  };
  // Past the end this gives kEnd, so the digit loops stop there without a bounds test of their
  // own.
  auto at = [&](std::size_t k) { return k < size ? static_cast<unsigned char>(data[k]) : kEnd; };
  if (i >= size) {
    pos_ = i;
    return eof_value();
  }
  // The digits as one integer while they fit: the value of an integer, and of a float whose
  // digits and exponent are small enough to give the correctly rounded double by one step.
  std::uint64_t magnitude = 0;
  int digits = 0;  // significant digits taken into `magnitude`
  bool overflow = false;
  int c = at(i);
  if (c == '0') {
    ++i;
    // JSON allows no leading zeros: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
    if (is_digit(at(i))) {
      pos_ = i;
      return invalid();
    }
  } else if (c >= '1' && c <= '9') {
    while (is_digit(c = at(i))) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication, which could wrap. With 1844674407370955161 gathered so
      // far, a 5 still fits (it gives UINT64_MAX) and a 6 does not. After an overflow the loop
      // goes on just to find the end of the digits, and the wrapped magnitude is not used.
      if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++digits;
      ++i;
    }
  } else {
    pos_ = i;
    return invalid();
  }
  bool is_float = false;
  int fraction_digits = 0;
  if (at(i) == '.') {
    is_float = true;
    ++i;
    c = at(i);
    if (c == kEnd) {
      pos_ = i;
      return eof_value();
    }
    if (!is_digit(c)) {
      pos_ = i;
      return invalid();
    }
    while (is_digit(c = at(i))) {
      // Nineteen decimal digits always fit in 64 bits. Digits beyond that are not taken in, and
      // `overflow` then sends the number to from_chars.
      if (digits < 19 && fraction_digits < 1000) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        // Zeros before the first significant digit use up none of the nineteen: "0.001" ends with
        // magnitude 1, one digit and three fraction digits.
        if (magnitude != 0) ++digits;
        ++fraction_digits;
      } else {
        overflow = true;
      }
      ++i;
    }
  }
  int exponent = 0;
  c = at(i);
  if (c == 'e' || c == 'E') {
    is_float = true;
    ++i;
    c = at(i);
    bool exponent_negative = false;
    if (c == '+' || c == '-') {
      exponent_negative = c == '-';
      ++i;
      c = at(i);
    }
    if (c == kEnd) {
      pos_ = i;
      return eof_value();
    }
    if (!is_digit(c)) {
      pos_ = i;
      return invalid();
    }
    while (is_digit(c = at(i))) {
      // The cap avoids integer overflow. A capped exponent is far outside the range of the short
      // conversion below, so from_chars decides from the text itself.
      if (exponent < 100000) exponent = exponent * 10 + (c - '0');
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  pos_ = i;
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = magnitude;
      return {};
    }
    // "-0" and magnitudes beyond the signed range are floating point.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::Kind::I64;
      // The negation is done on the unsigned value: for a magnitude of 2^63 it yields INT64_MIN,
      // which negating a signed integer could not reach without overflow.
      out.i = static_cast<std::int64_t>(0 - magnitude);
      return {};
    }
  }
  out.kind = Number::Kind::F64;
  // Exact digits and an exact power of ten: one correctly rounded operation.
  const int scale = exponent - fraction_digits;
  // Integers up to 2^53 and powers of ten up to 10^22 are exact in a double, so just the one
  // division or multiplication rounds. "12.5" has magnitude 125 and scale -1, giving 125 / 10.
  // "-0" comes through here too and becomes -0.0.
  if (!overflow && magnitude <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    double value = static_cast<double>(magnitude);
    value = scale < 0 ? value / kExactPowers[-scale] : value * kExactPowers[scale];
    out.f = negative ? -value : value;
    return {};
  }
  // The remaining numbers are converted from the source text, sign included, so wrapped or dropped
  // digits above do not matter.
  const char* first = data + start;
  const char* last = data + pos_;
  double value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code and leaves `value` unset by
    // it. Too large is an error; too small becomes zero with the sign kept.
    if (out_of_range_is_large(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      return std::unexpected(error_at_pos(ErrorKind::Syntax, "number out of range"));
    }
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return std::unexpected(error_at_pos(ErrorKind::Syntax, "invalid number"));
  }
  out.f = value;
  return {};
}

// Compares byte by byte so the error points at the first difference: "nul" at the end of the text
// is an EOF, "nulx" fails at the x. What follows the word is not looked at; in "nullx" the x is
// left for the next syntax check.
Status TextReader::parse_ident(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= text_.size()) {
      return std::unexpected(error_at_pos(ErrorKind::Eof, "EOF while parsing a value"));
    }
    if (text_[pos_] != expected) {
      return std::unexpected(error_at_peek(ErrorKind::Syntax, "expected ident"));
    }
    ++pos_;
  }
  return {};
}

// Returns true with pos_ at the start of an element, or false with the `]` still unread for
// end_seq or the caller to consume. `first` must be true on the first call for an array and is
// cleared here; it decides whether a comma is required.
std::expected<bool, Error> TextReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c == kEnd) {
    return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing a list"));
  } else if (first) {
    // A comma before the first element also ends up here. The call returns true, and the value
    // parser then rejects the comma.
    first = false;
  } else {
    return std::unexpected(error_at_peek(ErrorKind::Syntax, "expected `,` or `]`"));
  }
  if (c == ']') return std::unexpected(error_at_peek(ErrorKind::TrailingComma, "trailing comma"));
  if (c == kEnd) return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing a value"));
  return true;
}

// After next_element returned false this just consumes the bracket. It is also called when a fixed
// number of elements has been read, and then a comma means surplus elements.
Status TextReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') {
      return std::unexpected(error_at_peek(ErrorKind::TrailingComma, "trailing comma"));
    }
    return std::unexpected(error_at_peek(ErrorKind::TrailingCharacters, "trailing characters"));
  }
  if (c == kEnd) return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing a list"));
  return std::unexpected(error_at_peek(ErrorKind::TrailingCharacters, "trailing characters"));
}

// Tries the exact bytes without whitespace first. Until everything matches, neither pos_ nor
// `first` is changed, so the general next_key below can start from the same place.
std::expected<bool, Error> TextReader::next_key(bool& first, std::string_view& key,
                                                std::string_view expected) {
  // The common case: a separator (or none before the first key), then the expected key.
  std::size_t i = pos_;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  if (!first && i < size && data[i] == ',') ++i;
  const std::size_t n = expected.size();
  // If a comma was stepped over, `i` differs from pos_; then a closing brace is a trailing comma,
  // which the general path reports.
  if (i == pos_ && i < size && data[i] == '}') return false;
  // n + 2 covers the key and its two quotation marks. The last condition demands the comma for
  // every key but the first.
  if (i + n + 2 <= size && data[i] == '"' && data[i + 1 + n] == '"' &&
      bytes::same(data + i + 1, expected.data(), n) && (first || i != pos_)) {
    // Raw bytes may be compared only if the key stands for itself in a JSON string; a key with a
    // quotation mark or backslash is written with escapes and takes the general path.
    if (plain_text(expected.data(), n)) {
      first = false;
      // Handing back the caller's own view lets read_record_members_text recognise the match by
      // its pointer.
      key = expected;
      pos_ = i + n + 2;
      return true;
    }
  }
  return next_key(first, key);
}

// On true the key has been read and pos_ stands before the colon, which is left to the caller. On
// false the `}` is still unread. The key has the short life described at parse_string_view.
std::expected<bool, Error> TextReader::next_key(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c == kEnd) {
    return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing an object"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_peek(ErrorKind::Syntax, "expected `,` or `}`"));
  }
  if (c == '"') {
    if (auto s = parse_string_view(key); !s) return std::unexpected(std::move(s.error()));
    return true;
  }
  if (c == '}') return std::unexpected(error_at_peek(ErrorKind::TrailingComma, "trailing comma"));
  if (c == kEnd) return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing a value"));
  return std::unexpected(error_at_peek(ErrorKind::Syntax, "key must be a string"));
}

Status TextReader::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == kEnd) return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing an object"));
  return std::unexpected(error_at_peek(ErrorKind::Syntax, "expected `:`"));
}

Status TextReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return std::unexpected(error_at_peek(ErrorKind::TrailingComma, "trailing comma"));
  if (c == kEnd) return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing an object"));
  return std::unexpected(error_at_peek(ErrorKind::TrailingCharacters, "trailing characters"));
}

// Callers have moved past whitespace already, so the next byte alone tells a text that broke off
// from one with a wrong character.
Error TextReader::eof_or_expected_value() {
  if (peek() == kEnd) return error_at_pos(ErrorKind::Eof, "EOF while parsing a value");
  return error_at_peek(ErrorKind::Syntax, "expected value");
}

// The outer loop reads the start of a value, the inner one handles its end. For `[1,{"a":2}]`: `[`
// is pushed, 1 ends, the comma leads to `{`, which is pushed with its key read, 2 ends, then both
// containers are popped. enter() is not called, so skipped values do not count against the nesting
// budget.
Status TextReader::skip_value() {
  // Open containers: '[' or '{'. Kept on the heap so depth costs memory, not stack.
  std::vector<char> open;
  std::string_view ignored;
  Number number;
  for (;;) {
    // A value starts here.
    int c = peek_ws();
    switch (c) {
      case '"':
        if (auto s = skip_string(); !s) return s;
        break;
      case 't':
        if (auto s = parse_ident("true"); !s) return s;
        break;
      case 'f':
        if (auto s = parse_ident("false"); !s) return s;
        break;
      case 'n':
        if (auto s = parse_ident("null"); !s) return s;
        break;
      case '[': {
        ++pos_;
        c = peek_ws();
        if (c == ']') {
          ++pos_;
          // An empty container is already a finished value: it is not pushed and goes straight to
          // the closing loop.
          break;
        }
        if (c == kEnd) return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing a list"));
        open.push_back('[');
        continue;
      }
      case '{': {
        ++pos_;
        c = peek_ws();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == kEnd) {
          return std::unexpected(error_at_peek(ErrorKind::Eof, "EOF while parsing an object"));
        }
        if (c != '"') return std::unexpected(error_at_peek(ErrorKind::Syntax, "key must be a string"));
        // The first key and its colon are read at once, so the stack entry stands for an object
        // whose next token is a value.
        if (auto s = skip_string(); !s) return s;
        if (auto s = parse_colon(); !s) return s;
        open.push_back('{');
        continue;
      }
      default:
        if (c == '-' || is_digit(c)) {
          if (auto s = parse_number(number); !s) return s;
          break;
        }
        return std::unexpected(eof_or_expected_value());
    }
    // A value ended: close containers until one wants another element.
    for (;;) {
      if (open.empty()) return {};
      // The opening code above dealt with the start of the container, so a comma is required
      // before anything further.
      bool first = false;
      if (open.back() == '[') {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
        // Consumes the closing bracket that next_element left. The container is now itself a
        // finished value, so the loop goes on with the one around it.
        ++pos_;
        open.pop_back();
      } else {
        auto more = next_key(first, ignored);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          if (auto s = parse_colon(); !s) return s;
          break;
        }
        ++pos_;
        open.pop_back();
      }
    }
  }
}

namespace {

// What parse_tree builds. A Json tree fills `out` in place and keys its objects (a repeated
// key keeps the last value); buffered content gathers a container's members first and keeps
// every member in order, repeats included, for the record readers to judge.
struct JsonTree {
  using Value = Json;
  static void string(Json& out, std::string_view view) { out = std::string(view); }
  static void boolean(Json& out, bool value) { out = value; }
  static void null(Json& out) { out = nullptr; }
  static void number(Json& out, const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64: out = n.u; break;
      case Number::Kind::I64: out = n.i; break;
      case Number::Kind::F64: out = n.f; break;
    }
  }
  static Json& open_seq(Json& out, auto&) {
    out = Json::array();
    return out;
  }
  static void push(Json& seq, Json&& element, auto&) { seq.push_back(std::move(element)); }
  // Nothing is left to do on closing, as the array was built in `out` itself.
  static void close_seq(Json&, Json&, auto&) {}
  static Json& open_map(Json& out, auto&) {
    out = Json::object();
    return out;
  }
  static void insert(Json& map, std::string&& key, Json&& value, auto&) {
    map[std::move(key)] = std::move(value);
  }
  static void close_map(Json&, Json&, auto&) {}
};

// A container's members wait on the reader's stacks until it closes, then move into a list of
// exactly their number: no growth slack is kept.
struct ContentTree {
  using Value = Content;
  static void string(Content& out, std::string_view view) {
    out = Content::string(std::string(view));
  }
  static void boolean(Content& out, bool value) { out = Content::boolean(value); }
  static void null(Content& out) { out = Content(); }
  static void number(Content& out, const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64: out = Content::u64(n.u); break;
      case Number::Kind::I64: out = Content::i64(n.i); break;
      case Number::Kind::F64: out = Content::f64(n.f); break;
    }
  }
  // The mark is the stack height at opening, and everything above it at closing belongs to this
  // container. In `[1,[2,3]]` the inner array opens at mark 1, takes 2 and 3 off when it closes,
  // and is then pushed as the outer array's second element.
  static std::size_t open_seq(Content&, auto& st) { return st.elements.size(); }
  static void push(std::size_t, Content&& element, auto& st) {
    st.elements.push_back(std::move(element));
  }
  static void close_seq(Content& out, std::size_t mark, auto& st) {
    const auto from = st.elements.begin() + static_cast<std::ptrdiff_t>(mark);
    out = Content::seq(ContentSeq(std::make_move_iterator(from), std::make_move_iterator(st.elements.end())));
    // The elements were moved from, not removed; erasing them brings the stack back to the mark
    // the outer container relies on.
    st.elements.erase(from, st.elements.end());
  }
  static std::size_t open_map(Content&, auto& st) { return st.members.size(); }
  static void insert(std::size_t, std::string&& key, Content&& value, auto& st) {
    st.members.emplace_back(std::move(key), std::move(value));
  }
  static void close_map(Content& out, std::size_t mark, auto& st) {
    const auto from = st.members.begin() + static_cast<std::ptrdiff_t>(mark);
    out = Content::map(ContentMap(std::make_move_iterator(from), std::make_move_iterator(st.members.end())));
    st.members.erase(from, st.members.end());
  }
};

}  // namespace

// Recurses once per nested container, and enter() bounds that depth. `Tree` decides what is built;
// syntax, order of calls and errors are the same for both kinds.
template <class Tree>
Status TextReader::parse_tree(typename Tree::Value& out) {
  const int c = peek_ws();
  switch (c) {
    case '"': {
      std::string_view view;
      if (auto s = parse_string_view(view); !s) return s;
      Tree::string(out, view);
      return {};
    }
    case 't':
      if (auto s = parse_ident("true"); !s) return s;
      Tree::boolean(out, true);
      return {};
    case 'f':
      if (auto s = parse_ident("false"); !s) return s;
      Tree::boolean(out, false);
      return {};
    case 'n':
      if (auto s = parse_ident("null"); !s) return s;
      Tree::null(out);
      return {};
    case '[': {
      if (auto s = enter(); !s) return s;
      ++pos_;
      // A Json array is `out` itself; a content sequence is a local until it is complete.
      decltype(auto) seq = Tree::open_seq(out, stacks_);
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        typename Tree::Value element;
        if (auto s = parse_tree<Tree>(element); !s) return s;
        // Pushed after the element is complete: containers inside it use the same stacks and must
        // have cleared their part first.
        Tree::push(seq, std::move(element), stacks_);
      }
      // The level is given back before end_seq consumes the bracket; the result is closed once the
      // syntax of the whole array has been accepted.
      leave();
      if (auto s = end_seq(); !s) return s;
      Tree::close_seq(out, seq, stacks_);
      return {};
    }
    case '{': {
      if (auto s = enter(); !s) return s;
      ++pos_;
      decltype(auto) map = Tree::open_map(out, stacks_);
      bool first = true;
      std::string_view key_view;
      for (;;) {
        auto more = next_key(first, key_view);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The key is copied before the value is parsed, because a string with escapes inside the
        // value would overwrite the buffer the view may point into.
        std::string key(key_view);
        if (auto s = parse_colon(); !s) return s;
        typename Tree::Value value;
        if (auto s = parse_tree<Tree>(value); !s) return s;
        Tree::insert(map, std::move(key), std::move(value), stacks_);
      }
      leave();
      if (auto s = end_map(); !s) return s;
      Tree::close_map(out, map, stacks_);
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto s = parse_number(n); !s) return s;
        Tree::number(out, n);
        return {};
      }
      return std::unexpected(eof_or_expected_value());
  }
}

Status TextReader::parse_json(Json& out) { return parse_tree<JsonTree>(out); }

Status TextReader::parse_content(Content& out) { return parse_tree<ContentTree>(out); }

// Builds the error for a value of the wrong kind. A scalar is read in full so that it can be
// described, which puts the position behind it; if it is malformed, its own syntax error is
// returned instead. An array or object is not entered, so the position is just before its bracket.
Error TextReader::invalid_type(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      if (auto s = parse_ident("null"); !s) return std::move(s.error());
      found = "null";
      break;
    case 't':
      if (auto s = parse_ident("true"); !s) return std::move(s.error());
      found = describe_bool(true);
      break;
    case 'f':
      if (auto s = parse_ident("false"); !s) return std::move(s.error());
      found = describe_bool(false);
      break;
    case '"': {
      std::string_view view;
      if (auto s = parse_string_view(view); !s) return std::move(s.error());
      found = describe_string(view);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (auto s = parse_number(n); !s) return std::move(s.error());
        switch (n.kind) {
          case Number::Kind::U64: found = describe_u64(n.u); break;
          case Number::Kind::I64: found = describe_i64(n.i); break;
          case Number::Kind::F64: found = describe_f64(n.f); break;
        }
        break;
      }
      return eof_or_expected_value();
  }
  return locate(Error::invalid_type(found, expected));
}

// A scan ahead of parsing that counts open brackets outside strings. With a budget of 4, three
// levels pass and a fourth fails, as in enter(). It does not check syntax: mismatched brackets or
// an unfinished string can still give true and are left to the reader to report.
bool TextReader::within_nesting_budget(std::string_view text) {
  // A byte at a time: a search per string costs more where strings are short or full of escapes.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // an escaped character is skipped with its backslash
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // enter() refuses the level that takes the budget to zero.
      if (++depth >= kNestingBudget) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// To be called after the top-level value; whitespace may follow it, but `{} x` fails at the x.
Status TextReader::finish() {
  if (peek_ws() != kEnd) {
    return std::unexpected(error_at_peek(ErrorKind::TrailingCharacters, "trailing characters"));
  }
  return {};
}

}  // namespace quib::codec
