#include "quib/codec/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quib::codec {
namespace {

// Shortest round-trip digits: the value is d1.d2...dn * 10^exponent.
struct Decimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

template <class Float>
Decimal shortest(Float value) {
  // Scientific form without a precision is the shortest round-trip text: "-d.ddde+XX".
  char buf[48];
  const char* const end =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  Decimal d;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;
  const bool negative_exponent = *p++ == '-';
  int e = 0;
  for (; p != end; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative_exponent ? -e : e;
  return d;
}

char* put_chars(char* p, const char* s, int n) {
  std::memcpy(p, s, static_cast<std::size_t>(n));
  return p + n;
}

char* put_zeros(char* p, int n) {
  if (n > 0) {
    std::memset(p, '0', static_cast<std::size_t>(n));
    p += n;
  }
  return p;
}

// Plain decimal notation; whole numbers get ".0".
char* put_plain(char* p, const Decimal& d) {
  if (d.negative) *p++ = '-';
  const int int_digits = d.exponent + 1;
  if (int_digits <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = put_zeros(p, -int_digits);
    return put_chars(p, d.digits, d.count);
  }
  if (d.count <= int_digits) {
    p = put_chars(p, d.digits, d.count);
    p = put_zeros(p, int_digits - d.count);
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  p = put_chars(p, d.digits, int_digits);
  *p++ = '.';
  return put_chars(p, d.digits + int_digits, d.count - int_digits);
}

// "d.ddde+XX" in JSON text; the debug form has no plus sign.
char* put_exponent_form(char* p, const Decimal& d, char* end, bool plus_sign = true) {
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = put_chars(p, d.digits + 1, d.count - 1);
  }
  *p++ = 'e';
  if (d.exponent < 0) {
    *p++ = '-';
  } else if (plus_sign) {
    *p++ = '+';
  }
  return std::to_chars(p, end, d.exponent < 0 ? -d.exponent : d.exponent).ptr;
}

// JSON form: plain notation for decimal exponents in [min_plain, max_plain], else exponent form.
template <class Float>
void append_json(std::string& out, Float value, int min_plain, int max_plain, bool plus_sign = true) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Decimal d = shortest(value);
  char buf[64];
  char* const end = d.exponent >= min_plain && d.exponent <= max_plain
                        ? put_plain(buf, d)
                        : put_exponent_form(buf, d, buf + sizeof buf, plus_sign);
  out.append(buf, end);
}

// Debug form: plain notation for decimal exponents in [-4, 15], that is magnitudes in
// [1e-4, 1e16), else exponent form.
template <class Float>
void append_debug(std::string& out, Float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Decimal d = shortest(value);
  char buf[64];
  char* const end = d.exponent >= -4 && d.exponent <= 15
                        ? put_plain(buf, d)
                        : put_exponent_form(buf, d, buf + sizeof buf, false);
  out.append(buf, end);
}

}  // namespace

// Comparing decimal exponents of the shortest digits is the same as comparing the magnitude with
// the powers of ten bounding the plain range.
void append_f64(std::string& out, double value) { append_json(out, value, -5, 15); }

void append_f32(std::string& out, float value) { append_json(out, value, -6, 12); }

void append_f64_message(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_json(out, value, -5, 15, false);
  }
}

void append_f64_debug(std::string& out, double value) { append_debug(out, value); }

void append_f32_debug(std::string& out, float value) { append_debug(out, value); }

void append_f64_plain(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Widest cases: 309 integer digits for the largest double, 323 leading zeros for the smallest.
  char buf[384];
  out.append(buf, put_plain(buf, shortest(value)));
}

void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace quib::codec
