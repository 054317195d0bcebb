/*
 * Checks the exact text that the append functions produce for integers and for floats in the JSON,
 * debug, message and plain forms. Small helpers turn an append function into one that returns a
 * new string, and most tests compare that with a table of values and texts. The float forms differ
 * in the range written without an exponent, in the sign of the exponent and in what stands for NaN
 * and infinity, so a row from one table need not hold in another. The round-trip tests add random
 * values, parse the text back and compare bits. The tests share no mutable state.
 */
#include "quib/codec/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

namespace quib::codec {
namespace {

// The type is chosen at compile time because a float would also convert silently to double and
// then be written with the double's longer digits.
template <class Float>
std::string json_text(Float v) {
  std::string out;
  if constexpr (std::is_same_v<Float, float>) {
    append_f32(out, v);
  } else {
    append_f64(out, v);
  }
  return out;
}

std::string plain_text(double v) {
  std::string out;
  append_f64_plain(out, v);
  return out;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
// The tables also use -kNaN, whose sign must not show in the text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lower bound of the plain range belongs to it and the upper does not. 9999999999999998.0 is
// the last double below 1e16 and stays plain; 1e16 itself takes the exponent form.
TEST(NumberText, F64JsonForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {-100.0, "-100.0"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789012345.6, "123456789012345.6"},
      // Plain range edges: [1e-5, 1e16).
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.5e16, "1.5e+16"},
      // Exponent form.
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      // Not representable in JSON.
      {kNaN, "null"},
      {-kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Case& c : cases) {
    // The expected text names the failing row in the output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_text(c.value), c.text);
  }
}

// The plain range is narrower at the top than for doubles: 1e13f already takes an exponent, while
// the double table writes 1e15 in full. 1e-45f rounds to the smallest subnormal float, and one
// digit is enough to identify it.
TEST(NumberText, F32JsonForm) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.1f, "1.1"},  // float digits, not the double expansion 1.100000023841858
      {0.1f, "0.1"},
      {-3.0f, "-3.0"},
      {16777216.0f, "16777216.0"},
      // Plain range edges: [1e-6, 1e13).
      {1e-6f, "0.000001"},
      {9.99e-7f, "9.99e-7"},
      {9.999999e12f, "9999999000000.0"},
      {1e13f, "1e+13"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_text(c.value), c.text);
  }
}

template <class Float>
std::string debug_text(Float v) {
  std::string out;
  if constexpr (std::is_same_v<Float, float>) {
    append_f32_debug(out, v);
  } else {
    append_f64_debug(out, v);
  }
  return out;
}

// The same value can look different here and in JSON: 1e16 has no plus sign, and 0.00005 becomes
// 5e-5 because the plain range starts at 1e-4 instead of 1e-5. NaN and infinities are spelled out,
// not null.
TEST(NumberText, F64DebugForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {123456.789, "123456.789"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      // Plain range edges: [1e-4, 1e16).
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e16"},
      {1e-4, "0.0001"},
      {-1e-4, "-0.0001"},
      {9.999999999999999e-5, "9.999999999999999e-5"},
      {0.00005, "5e-5"},
      {-2.5e-5, "-2.5e-5"},
      // Exponents without a sign or leading zeros, wide or narrow.
      {1e100, "1e100"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_text(c.value), c.text);
  }
}

// std::nextafter gives the closest float below a bound, so the switch between the forms is checked
// to within a single step.
TEST(NumberText, F32DebugForm) {
  constexpr float kFloatInf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {-2.5f, "-2.5"},
      {1.1f, "1.1"},  // the float's own digits, not the double expansion
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      // The same bounds as 64-bit floats, not the JSON form's [1e-6, 1e13).
      {1e13f, "10000000000000.0"},
      {1e16f, "1e16"},
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {-1e16f, "-1e16"},
      {1e-4f, "0.0001"},
      {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
      {1e-6f, "1e-6"},
      {2.5e-5f, "2.5e-5"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {kFloatInf, "inf"},
      {-kFloatInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_text(c.value), c.text);
  }
}

TEST(NumberText, F64MessageForm) {
  // The JSON form's digits and ranges, with no plus sign in an exponent.
  const std::pair<double, std::string_view> cases[] = {
      {2.0, "2.0"},         {1.5, "1.5"},        {-0.0, "-0.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1e20, "1e20"},      {-1e300, "-1e300"}, {3.4028234663852886e38, "3.4028234663852886e38"},
      {0.00001, "0.00001"}, {1.5e-7, "1.5e-7"},  {kNaN, "NaN"},      {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_f64_message(out, value);
    EXPECT_EQ(out, text);
  }
}

// This form never uses an exponent; zeros fill the distance to the point. For -1.25e-7 the digits
// 125 follow six zeros, giving -0.000000125.
TEST(NumberText, F64PlainForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {1.5, "1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000.0"},
      {1.5e20, "150000000000000000000.0"},
      {1e-7, "0.0000001"},
      {-1.25e-7, "-0.000000125"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_text(c.value), c.text);
  }
}

// The widest plain texts: every digit of the extremes is written out.
TEST(NumberText, F64PlainFormExtremes) {
  const std::string max = plain_text(1.7976931348623157e308);
  // The 17 digits and 292 zeros make the 309 integer digits of a number near 1.8e308.
  EXPECT_EQ(max, "17976931348623157" + std::string(292, '0') + ".0");

  const std::string min = plain_text(-5e-324);
  // After the point come 323 zeros, so the 5 lands in decimal place 324, matching the exponent.
  EXPECT_EQ(min, "-0." + std::string(323, '0') + "5");
}

// The minimum matters because its magnitude, 2^63, does not fit a signed 64-bit integer, so
// negating it before writing would overflow.
TEST(NumberText, Integers) {
  struct Case {
    std::int64_t value;
    std::string_view text;
  };
  const Case signed_cases[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : signed_cases) {
    std::string out;
    append_i64(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  append_u64(out, 0);
  EXPECT_EQ(out, "0");
  // The functions add to the string, so it has to be emptied before the next check.
  out.clear();
  append_u64(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

// One string passes through several functions in turn, so one that replaced or cleared earlier
// text would show up in the result.
TEST(NumberText, AppendsToExistingText) {
  std::string out = "[";
  append_f64(out, 1.5);
  out += ',';
  append_f32(out, 2.0f);
  out += ',';
  append_f64(out, kNaN);
  out += ',';
  append_f64_plain(out, 1e-7);
  out += ',';
  append_u64(out, 7);
  out += ',';
  append_i64(out, -7);
  out += ']';
  EXPECT_EQ(out, "[1.5,2.0,null,0.0000001,7,-7]");
}

// Properties of the JSON form for any finite value: reads back exactly, uses the exponent form
// only outside the plain range, and always looks like a float (has '.' or 'e').
template <class Float>
void check_json_form(Float v, Float plain_min, Float plain_max) {
  // A failed ASSERT leaves only this function; the loop that called it goes on with the next
  // value.
  const std::string text = json_text(v);
  SCOPED_TRACE(text);
  Float back{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(ec, std::errc{});
  // The parse must reach the end, since from_chars also succeeds when it stops early at something
  // it cannot read.
  ASSERT_EQ(ptr, text.data() + text.size());
  using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;
  // Bits are compared because 0.0 == -0.0 would hide a lost sign.
  EXPECT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(v));
  const Float mag = std::fabs(v);
  // Zero is named separately: its magnitude lies below plain_min, yet it is written as 0.0.
  const bool plain = v == 0 || (mag >= plain_min && mag < plain_max);
  EXPECT_EQ(text.find('e') == std::string::npos, plain);
  EXPECT_NE(text.find_first_of(".e"), std::string::npos);
}

// Random bit patterns cover the whole exponent range; scaled values fill the plain range, which
// bit patterns rarely hit.
TEST(NumberText, F64RoundTrips) {
  // The fixed seed makes the engine give the same bit patterns on each run.
  std::mt19937_64 rng(0x5eed'f64);
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  // With a factor from 1 up to 10 this spans 1e-8 to 1e19, so the values fall on both sides of
  // 1e-5 and 1e16.
  std::uniform_int_distribution<int> exponent(-8, 18);
  for (int i = 0; i < 4000; ++i) {
    // A random pattern may be NaN or an infinity, which have no JSON number to read back, so those
    // are skipped.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    // Odd rounds replace the magnitude but keep the random sign of the pattern.
    if (i % 2 == 1) v = std::copysign(unit(rng) * std::pow(10.0, exponent(rng)), v);
    check_json_form(v, 1e-5, 1e16);

    // The plain form has to read back exactly too, however many zeros it needs.
    const std::string plain = plain_text(v);
    SCOPED_TRACE(plain);
    EXPECT_EQ(plain.find('e'), std::string::npos);
    double back = 0;
    std::from_chars(plain.data(), plain.data() + plain.size(), back);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v));
  }
}

TEST(NumberText, F32RoundTrips) {
  std::mt19937_64 rng(0x5eed'f32);
  std::uniform_real_distribution<float> unit(1.0f, 10.0f);
  // Reaches from 1e-8 to 1e15, past both ends of the float range, 1e-6 and 1e13.
  std::uniform_int_distribution<int> exponent(-8, 14);
  for (int i = 0; i < 4000; ++i) {
    // Only the low 32 bits of the 64-bit draw are kept, enough for one float pattern.
    float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(v)) continue;
    if (i % 2 == 1) {
      v = std::copysign(unit(rng) * static_cast<float>(std::pow(10.0, exponent(rng))), v);
    }
    check_json_form(v, 1e-6f, 1e13f);
  }
}

}  // namespace
}  // namespace quib::codec
