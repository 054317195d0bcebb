#include "quib/codec/date_time.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace quib::codec {
namespace {

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kEof = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";

DateTime make(std::int32_t year, int month, int day, int hour, int minute, int second,
              std::uint32_t nanosecond = 0) {
  return DateTime{year,
                  static_cast<std::uint8_t>(month),
                  static_cast<std::uint8_t>(day),
                  static_cast<std::uint8_t>(hour),
                  static_cast<std::uint8_t>(minute),
                  static_cast<std::uint8_t>(second),
                  nanosecond};
}

TEST(DateTimeParse, AcceptsValidTexts) {
  struct Case {
    std::string_view text;
    DateTime expected;
  };
  const Case cases[] = {
      {"2024-01-05T10:20:30", make(2024, 1, 5, 10, 20, 30)},
      {"2024-1-5T3:4:5", make(2024, 1, 5, 3, 4, 5)},
      {"0-1-1T0:0:0", make(0, 1, 1, 0, 0, 0)},
      // Whitespace before every number and literal and at the end.
      {" 2024 -01-05T10:20:30 ", make(2024, 1, 5, 10, 20, 30)},
      {"\t2024 - 01 - 05 T 10 : 20 : 30\r\n", make(2024, 1, 5, 10, 20, 30)},
      {"\v\f2024-01-05T10:20:30.5\n", make(2024, 1, 5, 10, 20, 30, 500'000'000)},
      // Unicode whitespace: U+00A0, U+0085, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F,
      // U+205F, U+3000.
      {"\u00A02024\u0085-01\u1680-05\u2000T10\u200A:20\u2028:30\u2029\u202F\u205F\u3000",
       make(2024, 1, 5, 10, 20, 30)},
      // Fractions scale to nanoseconds; digits past the ninth are dropped, not rounded.
      {"2024-01-05T10:20:30.5", make(2024, 1, 5, 10, 20, 30, 500'000'000)},
      {"2024-01-05T10:20:30.123456", make(2024, 1, 5, 10, 20, 30, 123'456'000)},
      {"2024-01-05T10:20:30.000000001", make(2024, 1, 5, 10, 20, 30, 1)},
      {"2024-01-05T10:20:30.1234567891", make(2024, 1, 5, 10, 20, 30, 123'456'789)},
      {"2024-01-05T10:20:30.9999999999999", make(2024, 1, 5, 10, 20, 30, 999'999'999)},
      // Leap second on any minute.
      {"2016-12-31T23:59:60", make(2016, 12, 31, 23, 59, 60)},
      {"2024-03-05T10:20:60.25", make(2024, 3, 5, 10, 20, 60, 250'000'000)},
      // Signed years take any number of digits.
      {"+2024-01-05T00:00:00", make(2024, 1, 5, 0, 0, 0)},
      {"-0001-01-01T00:00:00", make(-1, 1, 1, 0, 0, 0)},
      {"+262142-12-31T23:59:59", make(262142, 12, 31, 23, 59, 59)},
      {"-262143-01-01T00:00:00", make(-262143, 1, 1, 0, 0, 0)},
      {"+0000000000000000000000002024-01-05T00:00:00", make(2024, 1, 5, 0, 0, 0)},
      // Day-of-month limits, including proleptic leap years.
      {"2024-02-29T00:00:00", make(2024, 2, 29, 0, 0, 0)},
      {"2000-02-29T00:00:00", make(2000, 2, 29, 0, 0, 0)},
      {"0000-02-29T00:00:00", make(0, 2, 29, 0, 0, 0)},
      {"-0004-02-29T00:00:00", make(-4, 2, 29, 0, 0, 0)},
      {"-0400-02-29T00:00:00", make(-400, 2, 29, 0, 0, 0)},
      {"2023-04-30T00:00:00", make(2023, 4, 30, 0, 0, 0)},
      {"2023-12-31T00:00:00", make(2023, 12, 31, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_date_time(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << format_date_time(*parsed);
  }
}

TEST(DateTimeParse, RejectsInvalidTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      // Running out of text at each kind of position.
      {"", kEof},
      {"   ", kEof},
      {"+", kEof},
      {"2024", kEof},
      {"2024-", kEof},
      {"2024-03-05", kEof},
      {"2024-03-05T07:08", kEof},
      {"2024-03-05T07:08:", kEof},
      {"2024-03-05T07:08: ", kEof},
      {"2024-03-05T07:08:09.", kEof},
      // Wrong character where a number or literal belongs.
      {"x2024-03-05T07:08:09", kInvalid},
      {"+x2024-03-05T07:08:09", kInvalid},
      {"+ 2024-03-05T07:08:09", kInvalid},
      {"2024/03/05T07:08:09", kInvalid},
      {"2024-03-05 07:08:09", kInvalid},
      {"2024-03-05t07:08:09", kInvalid},
      {"2024--03-05T07:08:09", kInvalid},
      {"2024-03-05T07:08:09.x", kInvalid},
      {"2024-03-05T07:08:09.Z", kInvalid},
      // Digit limits: four unsigned year digits, two per other field.
      {"20245-03-05T07:08:09", kInvalid},
      {"2024-031-05T07:08:09", kInvalid},
      {"2024-003-05T07:08:09", kOutOfRange},  // "00" is read as the month
      {"2024-03-05T123:08:09", kInvalid},
      // Field ranges, reported as soon as the field is read.
      {"2024-00-05T07:08:09", kOutOfRange},
      {"2024-13-05T07:08:09", kOutOfRange},
      {"2024-13-xx", kOutOfRange},
      {"2024-03-00T07:08:09", kOutOfRange},
      {"2024-03-32T07:08:09", kOutOfRange},
      {"2024-03-05T24:00:00", kOutOfRange},
      {"2024-03-05T07:60:09", kOutOfRange},
      {"2024-03-05T07:08:61", kOutOfRange},
      {"+262143-01-01T00:00:00", kOutOfRange},
      {"-262144-01-01T00:00:00", kOutOfRange},
      {"+99999999999999999999999999999999-01-01T00:00:00", kOutOfRange},
      {"-99999999999999999999999999999999-01-01T00:00:00", kOutOfRange},
      // Day not in the month.
      {"2024-02-30T00:00:00", kOutOfRange},
      {"2023-02-29T00:00:00", kOutOfRange},
      {"1900-02-29T00:00:00", kOutOfRange},
      {"-0001-02-29T00:00:00", kOutOfRange},
      {"2024-04-31T00:00:00", kOutOfRange},
      // Anything after the seconds (and fraction) other than whitespace.
      {"2024-03-05T07:08:09Z", kTrailing},
      {"2024-03-05T07:08:09+01:00", kTrailing},
      {"2024-03-05T07:08:09 .5", kTrailing},
      {"2024-03-05T07:08:09.5Z", kTrailing},
      {"2024-03-05T07:08:09 x", kTrailing},
      {"2024-03-05T07:08:091", kTrailing},
      // Truncated UTF-8 whitespace is not whitespace.
      {"2024-03-05T07:08:09\xC2", kTrailing},
      {"2024-03-05T07:08:09\xE2\x80", kTrailing},
      {"2024-03-05T07:08:09\xE2\x80\x8B", kTrailing},  // U+200B is not white space
      // Trailing input is reported before the day-of-month check.
      {"2024-02-30T00:00:00Z", kTrailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_date_time(c.text);
    ASSERT_FALSE(parsed.has_value()) << format_date_time(*parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(DateTimeFormat, WritesCanonicalText) {
  struct Case {
    DateTime value;
    std::string_view text;
  };
  const Case cases[] = {
      {DateTime{}, "1970-01-01T00:00:00"},
      {make(2024, 1, 5, 3, 4, 5), "2024-01-05T03:04:05"},
      {make(2016, 12, 31, 23, 59, 60), "2016-12-31T23:59:60"},
      // Year padding and sign.
      {make(42, 1, 1, 0, 0, 0), "0042-01-01T00:00:00"},
      {make(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00"},
      {make(9999, 1, 1, 0, 0, 0), "9999-01-01T00:00:00"},
      {make(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00"},
      {make(262142, 1, 1, 0, 0, 0), "+262142-01-01T00:00:00"},
      {make(-1, 1, 1, 0, 0, 0), "-0001-01-01T00:00:00"},
      {make(-1000, 1, 1, 0, 0, 0), "-1000-01-01T00:00:00"},
      {make(-262143, 1, 1, 0, 0, 0), "-262143-01-01T00:00:00"},
      // Fraction in the fewest of 3, 6 or 9 digits.
      {make(2024, 1, 5, 0, 0, 0, 500'000'000), "2024-01-05T00:00:00.500"},
      {make(2024, 1, 5, 0, 0, 0, 250'000'000), "2024-01-05T00:00:00.250"},
      {make(2024, 1, 5, 0, 0, 0, 1'000'000), "2024-01-05T00:00:00.001"},
      {make(2024, 1, 5, 0, 0, 0, 1'500'000), "2024-01-05T00:00:00.001500"},
      {make(2024, 1, 5, 0, 0, 0, 1'000), "2024-01-05T00:00:00.000001"},
      {make(2024, 1, 5, 0, 0, 0, 1), "2024-01-05T00:00:00.000000001"},
      {make(2024, 1, 5, 0, 0, 0, 999'999'999), "2024-01-05T00:00:00.999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_date_time(c.value), c.text);
  }
}

TEST(DateTimeFormat, AppendsToExistingText) {
  std::string out = "at ";
  append_date_time(out, make(2024, 1, 5, 3, 4, 5, 1'000'000));
  EXPECT_EQ(out, "at 2024-01-05T03:04:05.001");
}

// Every valid value reads back from its own text unchanged.
TEST(DateTimeFormat, RoundTripsThroughParse) {
  std::mt19937_64 rng(20240105);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 5000; ++i) {
    // Days stop at 28 so every month is valid.
    DateTime v = make(pick(-262143, 262142), pick(1, 12), pick(1, 28), pick(0, 23), pick(0, 59),
                      pick(0, 60));
    // Mix whole seconds and milli-, micro- and nanosecond fractions.
    switch (i % 4) {
      case 0: break;
      case 1: v.nanosecond = static_cast<std::uint32_t>(pick(1, 999) * 1'000'000); break;
      case 2: v.nanosecond = static_cast<std::uint32_t>(pick(1, 999'999) * 1000); break;
      default: v.nanosecond = static_cast<std::uint32_t>(pick(1, 999'999'999)); break;
    }
    if (i % 8 == 0) v.year = pick(-20, 10020);  // near the padding edges
    const std::string text = format_date_time(v);
    SCOPED_TRACE(text);
    const auto parsed = parse_date_time(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, v);
  }
}

// The quick reader of the written form must never disagree with the full one: it either gives
// the same value or leaves the text to it.
TEST(DateTimeParse, PlainFormAgreesWithFullReader) {
  const std::string_view texts[] = {
      "2024-01-05T10:20:30",           "2024-01-05T10:20:30.5",
      "2024-01-05T10:20:30.123456",    "2024-01-05T10:20:30.1234567891",
      "2016-12-31T23:59:60",           "2024-02-29T00:00:00",
      "2023-02-29T00:00:00",           "2024-13-01T00:00:00",
      "2024-00-01T00:00:00",           "2024-01-00T00:00:00",
      "2024-04-31T00:00:00",           "2024-01-05T24:00:00",
      "2024-01-05T10:60:00",           "2024-01-05T10:20:61",
      "2024-01-05T10:20:30.",          "2024-01-05T10:20:30.x",
      "2024-01-05T10:20:30Z",          "2024-01-05T10:20:30 ",
      "2024-01-05T10:20:3",            "2024-01-05X10:20:30",
      "+2024-01-05T10:20:30",          "0000-02-29T00:00:00",
      "1900-02-29T00:00:00",           "2000-02-29T00:00:00",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    const auto full = parse_date_time(text);
    const auto plain = parse_plain_date_time(text, false);
    if (plain) {
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(*plain, *full);
    }
    std::string blank(text);
    if (blank.size() > 10 && blank[10] == 'T') {
      blank[10] = ' ';
      EXPECT_EQ(parse_plain_date_time(blank, true), plain);
      EXPECT_EQ(parse_plain_date_time(blank, false), std::nullopt);
    }
  }
  // The common forms do take the quick path.
  EXPECT_TRUE(parse_plain_date_time("2024-01-05T10:20:30.123456", false));
  EXPECT_TRUE(parse_plain_date_time("2024-01-05 10:20:30", true));
}

}  // namespace
}  // namespace quib::codec
