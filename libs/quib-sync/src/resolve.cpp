// The core schema's tag resolution, written out rather than through regular expressions.
#include "resolve.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace quib::sync::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return Node::of_int(static_cast<std::int64_t>(0 - magnitude));
  }
  return Node::of_float(-static_cast<double>(magnitude));
}

Node float_node(std::string_view digits) {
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
    if (digits.front() == '-' || digits.front() == '+') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (all_of(digits, is_digit)) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc()) return integer_node(value, negative);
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
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Node::of_float(std::numeric_limits<double>::quiet_NaN());
  }
  if (is_core_float(s)) return float_node(s);
  return Node::of_string(std::string(s));
}

}  // namespace quib::sync::detail
