// The core schema's tag resolution, and what YAML 1.1 readers resolve beyond it, written out
// rather than through regular expressions.
#include "resolve.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace quib::sync::detail {

namespace {

// Decides what a plain YAML scalar means. resolve_plain tries null, booleans, prefixed integers,
// decimal integers, the special floats and ordinary floats in that order, and what none of them
// takes stays text. The hand-written scanners only answer whether a whole text has a given shape;
// integer_node and float_node then build the value. yaml11_not_text is a separate yes-or-no
// question that builds no node, so the two entry points can be called in any order, and nothing is
// kept between calls.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty input is false on purpose: a lone "-" leaves no digits once its sign is taken off, and
// must end up as text rather than as a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // The mantissa needs a digit on at least one side of the point: "5." and ".5" pass, while ".",
  // "+" and "e5" do not.
  if (int_digits == 0 && (!point || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Picks the first kind that holds the value exactly: Int, then UInt for positive values above the
// signed range. A negative value below the signed range has no exact kind here and becomes a
// rounded Float.
Node integer_node(std::uint64_t magnitude, bool negative) {
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Node::of_int(static_cast<std::int64_t>(magnitude));
    }
    Node n;
    n.kind = Node::Kind::UInt;
    n.uinteger = magnitude;
    return n;
  }
  // The negative side reaches one further than the positive: 9223372036854775808 with a minus is
  // still an Int. The subtraction is done unsigned, where it wraps, because negating that
  // magnitude as a signed number would overflow.
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return Node::of_int(static_cast<std::int64_t>(0 - magnitude));
  }
  return Node::of_float(-static_cast<double>(magnitude));
}

Node float_node(std::string_view digits) {
  // from_chars accepts a leading minus but no plus, so "+1.5" would fail to parse with its sign
  // on.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: a huge magnitude is an infinity, a tiny one zero.
    const bool negative = !digits.empty() && digits.front() == '-';
    std::size_t first = digits.find_first_of("123456789");
    const std::size_t point = digits.find('.');
    const std::size_t exp = digits.find_first_of("eE");
    long long e = 0;
    if (exp != std::string_view::npos) {
      std::string_view ex = digits.substr(exp + 1);
      // The integer from_chars refuses a plus as well. Left on, the exponent of "1e+400" would
      // stay 0 and the value would come out as zero instead of infinity.
      if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
      std::from_chars(ex.data(), ex.data() + ex.size(), e);
    }
    const bool large = first != std::string_view::npos && e > 0 &&
                       (point == std::string_view::npos || first < point);
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  return Node::of_float(value);
}

// Integers and floats: "_" (and Psych's ",") between digits, a sign before 0x and 0b, base 60
// ("1:20", "190:20:30.15"), an exponent after a fraction. What the core schema already takes for
// a number matches too.
bool yaml11_number(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // The sign is already off, so "-0x1F" counts too. A bare "0x" is too short for this branch and
  // fails further down, where the "x" is left over.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x')) {
    const std::string_view digits = s[1] == 'b' ? "01_," : "0123456789abcdefABCDEF_,";
    return s.substr(2).find_first_not_of(digits) == std::string_view::npos;
  }
  std::size_t i = 0;
  const auto skip_digits = [&](std::string_view more) {
    const std::size_t from = i;
    while (i < s.size() && (is_digit(s[i]) || more.find(s[i]) != std::string_view::npos)) ++i;
    return i - from;
  };
  // Evaluating this also moves i past the whole part. The first character must be a digit, so "_1"
  // has no whole part although "_" may follow later.
  const bool whole = i < s.size() && is_digit(s[i]) && skip_digits("_,") > 0;
  while (whole && i < s.size() && s[i] == ':') {
    ++i;
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i]) && i - from < 2) ++i;
    // A base 60 group has one or two digits and stays below 60: "1:20" and "1:6" go on, "1:60"
    // fails on its leading 6 and "1:" on its empty group.
    if (i == from || (i - from == 2 && s[from] > '5')) return false;
  }
  const bool point = i < s.size() && s[i] == '.';
  if (point) ++i;
  // A fraction without a whole part begins with a digit.
  if (!whole && (i >= s.size() || !is_digit(s[i]))) return false;
  if (point) skip_digits("_");
  if (point && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (skip_digits("") == 0) return false;
  }
  return i == s.size();
}

// A date ("2001-12-14") or a timestamp ("2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 Z").
bool yaml11_timestamp(std::string_view s) {
  std::size_t i = 0;
  // Takes up to most digits and moves i even when it then reports too few, so a failed call must
  // end the scan, as it does at its uses below.
  const auto digits = [&](std::size_t least, std::size_t most) {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i]) && i - from < most) ++i;
    return i - from >= least;
  };
  const auto take = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  const auto blanks = [&] {
    const std::size_t from = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i > from;
  };
  if (!digits(4, 4) || !take('-') || !digits(1, 2) || !take('-') || !digits(1, 2)) return false;
  // A date on its own needs two-digit months and days, hence the ten characters. "2001-1-4" is no
  // date alone, but "2001-1-4 1:02:03" is a timestamp.
  if (i == s.size()) return s.size() == 10;
  if (!take('T') && !take('t') && !blanks()) return false;
  if (!digits(1, 2) || !take(':') || !digits(2, 2) || !take(':') || !digits(2, 2)) return false;
  if (take('.')) digits(0, std::string_view::npos);
  blanks();
  // Blanks may stand before a zone but not at the very end, so the text must not finish with the
  // ones just skipped.
  if (i == s.size()) return s.back() != ' ' && s.back() != '\t';
  if (take('Z')) return i == s.size();
  if (!take('-') && !take('+')) return false;
  if (!digits(1, 2)) return false;
  if (take(':') && !digits(2, 2)) return false;
  return i == s.size();
}

}  // namespace

Node resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Node::null();
  if (s == "true" || s == "True" || s == "TRUE") return Node::of_bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Node::of_bool(false);

  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const bool octal = s[1] == 'o';
    std::string_view digits = s.substr(2);
    if (all_of(digits, octal ? is_octal : is_hex)) {
      std::uint64_t value = 0;
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), value, octal ? 8 : 16);
      if (ec == std::errc()) return integer_node(value, false);
      return Node::of_float(std::numeric_limits<double>::infinity());
    }
  }

  {
    std::string_view digits = s;
    bool negative = false;
    // front() needs a character to look at; the empty text has already returned as null at the
    // top.
    if (digits.front() == '-' || digits.front() == '+') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (all_of(digits, is_digit)) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc()) return integer_node(value, negative);
      // The whole text goes on, sign included, since float_node deals with signs itself.
      // 18446744073709551615 is still a UInt, and one more lands here.
      return float_node(s);
    }
  }

  std::string_view body = s;
  bool negative = false;
  if (body.front() == '-' || body.front() == '+') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Node::of_float(negative ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
  }
  // Compared with the sign still on, unlike the infinities: "-.inf" is a float, "-.nan" remains
  // text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Node::of_float(std::numeric_limits<double>::quiet_NaN());
  }
  // The shape has to be checked first. from_chars alone would take words such as "inf" and stop
  // quietly at trailing characters, and float_node does not look at where it stopped.
  if (is_core_float(s)) return float_node(s);
  return Node::of_string(std::string(s));
}

bool yaml11_not_text(std::string_view s) {
  // Booleans, and the merge and value keys.
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",
                                                "no", "No", "NO",  "on",  "On",  "ON",  "off",
                                                "Off", "OFF", "<<", "="};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return yaml11_number(s) || yaml11_timestamp(s);
}

}  // namespace quib::sync::detail
