// Number texts: the JSON form of floating-point numbers (shortest text that reads back exactly)
// and the plain decimal form used where buffered content describes a float in an error.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace quib::codec {

// JSON form of a 64-bit float: plain decimal for magnitudes in [1e-5, 1e16), else exponent form
// ("1e+16", "1.5e-7"); whole numbers keep ".0"; zero is "0.0" ("-0.0" for negative zero).
// Not-a-number and the infinities are written as "null".
void append_f64(std::string& out, double value);
// The same for a 32-bit float, with the plain range [1e-6, 1e13).
void append_f32(std::string& out, float value);

// How an error message names a float: the JSON form with no plus sign in the exponent ("2.0",
// "1e20", "1.5e-7"); "NaN", "inf", "-inf" as such.
void append_f64_message(std::string& out, double value);

// Debug form of a float, from the shortest round-trip digits of its own type: plain decimal with
// at least one digit after the point for magnitudes in [1e-4, 1e16) and zero ("1.0", "0.0001",
// "-0.0"), else exponent form without a plus sign or leading zeros ("1e16", "2.5e-5").
// "NaN", "inf", "-inf" as such.
void append_f64_debug(std::string& out, double value);
void append_f32_debug(std::string& out, float value);

// Plain decimal form of the shortest round-trip digits, never an exponent, with ".0" added when
// there is no decimal point: 1e20 gives "100000000000000000000.0". "NaN", "inf", "-inf" as such.
void append_f64_plain(std::string& out, double value);

// Whether a double converts to a 32-bit float without overflow (undefined behaviour): a finite
// value rounds to a float below the midpoint between the largest float and 2^128, where it would
// round to infinity. Not-a-number and the infinities convert as they are.
constexpr bool float_fits(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return !(value >= kOverflow && value != kInf) && !(value <= -kOverflow && value != -kInf);
}

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

}  // namespace quib::codec
