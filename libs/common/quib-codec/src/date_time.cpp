/*
 * Parses date-time text into a DateTime and writes it back out. parse_date_time tries the fixed
 * layout of parse_plain_date_time first and hands whatever that turns down to a Cursor, which
 * reads field by field, allows white space between fields and signed years, and settles the error
 * message. Cursor steps return null on success and a constant message on failure, so they chain
 * and stop at the first fault. Both paths check the day against the length of the month and let
 * second 60 through. append_date_time signs years outside 0 to 9999, because the reader takes only
 * four digits without a sign.
 */
#include "quib/codec/date_time.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quib/codec/utf8.hpp"

namespace quib::codec {
namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kEof = "premature end of input";
constexpr const char* kTrailing = "trailing input";

// The range holds for Cursor::year; the four digits of the plain form cannot leave it.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// `pos` never passes text.size(). A step that fails leaves it wherever the fault was found.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  bool at_digit() const { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; }
  // There is no bounds check here: call it only after at_digit() returned true.
  int take_digit() { return text[pos++] - '0'; }

  void skip_whitespace() {
    while (pos < text.size()) {
      const std::size_t n = unicode_space_length(text, pos);
      // Malformed UTF-8 also has length 0, so skipping stops there and the next step reports the
      // byte.
      if (n == 0) return;
      pos += n;
    }
  }

  // Error for a missing digit or literal at the current position.
  const char* unexpected() const { return at_end() ? kEof : kInvalid; }

  const char* expect(char literal) {
    skip_whitespace();
    if (at_end()) return kEof;
    if (text[pos] != literal) return kInvalid;
    ++pos;
    return nullptr;
  }

  // One or two digits, range-checked right away so the first bad field is the one reported.
  const char* field(int lo, int hi, std::uint8_t& out) {
    skip_whitespace();
    if (!at_digit()) return unexpected();
    int v = take_digit();
    // A third digit is left for the next step: month "123" reads 12, then expect('-') fails on the
    // 3.
    if (at_digit()) v = v * 10 + take_digit();
    if (v < lo || v > hi) return kOutOfRange;
    out = static_cast<std::uint8_t>(v);
    return nullptr;
  }

  const char* year(std::int32_t& out) {
    skip_whitespace();
    bool has_sign = false;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      has_sign = true;
      negative = text[pos] == '-';
      ++pos;
    }
    if (!at_digit()) return unexpected();
    // A signed year takes any number of digits; the value saturates just past the range so a
    // long digit run cannot overflow.
    std::int64_t v = 0;
    // Without a sign, "12024-" reads 1202 and then fails at the 4, where a '-' is due.
    for (int n = 0; at_digit() && (has_sign || n < 4); ++n) {
      const int d = take_digit();
      // Once v is beyond kMaxYear + 1 further digits are consumed but not added. It never shrinks,
      // so the range check below still rejects it.
      if (v <= kMaxYear + 1) v = v * 10 + d;
    }
    if (negative) v = -v;
    if (v < kMinYear || v > kMaxYear) return kOutOfRange;
    out = static_cast<std::int32_t>(v);
    return nullptr;
  }

  const char* fraction(std::uint32_t& out) {
    // No fraction is fine and leaves `out` alone. White space is not skipped, so " .5" after the
    // seconds ends up as trailing input.
    if (pos >= text.size() || text[pos] != '.') return nullptr;
    ++pos;
    if (!at_digit()) return unexpected();
    std::uint32_t v = 0;
    int n = 0;
    for (; n < 9 && at_digit(); ++n) v = v * 10 + static_cast<std::uint32_t>(take_digit());
    // Scales to nanoseconds: ".5" reads v = 5 with n = 1, and eight more steps give 500000000.
    // Nine digits fit in 32 bits.
    for (; n < 9; ++n) v *= 10;
    while (at_digit()) ++pos;  // beyond nanoseconds: ignored
    out = v;
    return nullptr;
  }
};

bool is_leap_year(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int32_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12, as it indexes the table.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Exactly `width` digits of `v`, zero-padded.
char* put_digits(char* p, std::uint32_t v, int width) {
  if (width == 2) {
    v %= 100;  // the last two digits, as the loop below would give
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
  }
  // Filled from the right; digits of `v` beyond `width` are dropped, so callers pass values that
  // fit.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

// An empty result means "not in the plain form", not "invalid": parse_date_time goes on with the
// Cursor, which may still accept the text.
std::optional<DateTime> parse_plain_date_time(std::string_view text, bool blank_for_t) {
  // "YYYY-MM-DD?HH:MM:SS" and an optional fraction: 19 bytes before it.
  if (text.size() < 19) return std::nullopt;
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  const auto two = [&](std::size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
  // The digits of "YYYY-MM-" and "DD?HH:MM" a word at a time: a byte is a digit when its high
  // half is 3 before and after adding 6; a byte that carries into its neighbour has failed
  // already, or is a separator that is checked on its own below.
  const auto digits_at = [&](std::size_t at, std::uint64_t mask) {
    std::uint64_t w;
    // The masks number bytes from the low end of the word, the order a little-endian load gives.
    // memcpy allows any alignment.
    std::memcpy(&w, text.data() + at, 8);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr std::uint64_t kThree = 0x3030303030303030ull;
    constexpr std::uint64_t kSix = 0x0606060606060606ull;
    // '9' is 0x39 and becomes 0x3F, still a 3 in the high half; ':' is 0x3A, becomes 0x40 and
    // fails.
    return ((w & kHigh & mask) == (kThree & mask)) && (((w + kSix) & kHigh & mask) == (kThree & mask));
  };
  // Bytes 0..7: digits at 0-3, 5, 6; bytes 8..15: digits at 8, 9, 11, 12, 14, 15.
  if (!digits_at(0, 0x00FFFF00FFFFFFFFull) || !digits_at(8, 0xFFFF00FFFF00FFFFull) || !digit(17) ||
      !digit(18)) {
    return std::nullopt;
  }
  const char separator = text[10];
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':' ||
      !(separator == 'T' || (blank_for_t && separator == ' '))) {
    return std::nullopt;
  }
  DateTime dt;
  dt.year = two(0) * 100 + two(2);
  const int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
  // The month test must come before days_in_month, which would index outside its table for month 0
  // or 13.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(dt.year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  dt.month = static_cast<std::uint8_t>(month);
  dt.day = static_cast<std::uint8_t>(day);
  dt.hour = static_cast<std::uint8_t>(hour);
  dt.minute = static_cast<std::uint8_t>(minute);
  dt.second = static_cast<std::uint8_t>(second);
  if (text.size() == 19) return dt;
  // A dot with no digit after it is turned down.
  if (text[19] != '.' || text.size() == 20) return std::nullopt;
  std::uint32_t fraction = 0;
  std::size_t i = 20;
  for (; i < text.size(); ++i) {
    if (!digit(i)) return std::nullopt;
    // Bytes 20 to 28 are the nine digits that count; later ones must be digits but add nothing.
    if (i < 29) fraction = fraction * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  // For ".25" i is 22, so 25 is multiplied by ten seven times: 250000000.
  for (std::size_t n = std::min<std::size_t>(i, 29); n < 29; ++n) fraction *= 10;
  dt.nanosecond = fraction;
  return dt;
}

std::expected<DateTime, std::string> parse_date_time(std::string_view text) {
  if (auto plain = parse_plain_date_time(text, false)) return *plain;
  Cursor c{text};
  DateTime dt;
  const char* err = nullptr;
  // Each step runs only if those before it returned null, so the leftmost fault gives the message.
  if ((err = c.year(dt.year)) || (err = c.expect('-')) || (err = c.field(1, 12, dt.month)) ||
      (err = c.expect('-')) || (err = c.field(1, 31, dt.day)) || (err = c.expect('T')) ||
      (err = c.field(0, 23, dt.hour)) || (err = c.expect(':')) ||
      (err = c.field(0, 59, dt.minute)) || (err = c.expect(':')) ||
      (err = c.field(0, 60, dt.second)) || (err = c.fraction(dt.nanosecond))) {
    return std::unexpected(std::string(err));
  }
  c.skip_whitespace();
  if (!c.at_end()) return std::unexpected(std::string(kTrailing));
  // field() allows day 31 in any month, so 2023-02-30 is caught only here, after faults in the
  // rest of the text.
  if (dt.day > days_in_month(dt.year, dt.month)) return std::unexpected(std::string(kOutOfRange));
  return dt;
}

void append_date_time(std::string& out, const DateTime& value) {
  // The longest result is 36 bytes: a sign, ten year digits, 15 for month to second and ten for
  // the fraction.
  char buf[48];
  char* p = buf;
  // Widened so that negating the smallest 32-bit year cannot overflow.
  const std::int64_t year = value.year;
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<std::uint32_t>(year), 4);
  } else {
    *p++ = year < 0 ? '-' : '+';
    const auto magnitude = static_cast<std::uint32_t>(year < 0 ? -year : year);
    // Signed years have at least four digits: -5 gives "-0005", 12345 gives "+12345".
    if (magnitude < 1000) {
      p = put_digits(p, magnitude, 4);
    } else {
      p = std::to_chars(p, buf + sizeof buf, magnitude).ptr;
    }
  }
  *p++ = '-';
  p = put_digits(p, value.month, 2);
  *p++ = '-';
  p = put_digits(p, value.day, 2);
  *p++ = 'T';
  p = put_digits(p, value.hour, 2);
  *p++ = ':';
  p = put_digits(p, value.minute, 2);
  *p++ = ':';
  p = put_digits(p, value.second, 2);
  if (const std::uint32_t ns = value.nanosecond; ns != 0) {
    *p++ = '.';
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives
    // ".500", 1500 gives ".000001500".
    if (ns % 1'000'000 == 0) {
      p = put_digits(p, ns / 1'000'000, 3);
    } else if (ns % 1000 == 0) {
      p = put_digits(p, ns / 1000, 6);
    } else {
      p = put_digits(p, ns, 9);
    }
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string format_date_time(const DateTime& value) {
  std::string out;
  append_date_time(out, value);
  return out;
}

}  // namespace quib::codec
