// Date and time of day without a time zone, to the nanosecond, with the one text form the records
// use: "YYYY-MM-DDTHH:MM:SS" and an optional fraction. The default value is 1970-01-01T00:00:00.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quib::codec {

struct DateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;   // 1..12
  std::uint8_t day = 1;     // 1..31, valid for the month
  std::uint8_t hour = 0;    // 0..23
  std::uint8_t minute = 0;  // 0..59
  std::uint8_t second = 0;  // 0..60; 60 is a leap second
  std::uint32_t nanosecond = 0;  // 0..999'999'999

  auto operator<=>(const DateTime&) const = default;
};

// Parses the text form. On failure the error is one of the fixed parse texts:
// "input is out of range", "input contains invalid characters", "premature end of input",
// "trailing input".
[[nodiscard]] std::expected<DateTime, std::string> parse_date_time(std::string_view text);

// The exact written form only (no white space, a four-digit year; a blank for the T when
// `blank_for_t`), read quickly; none for anything else, which parse_date_time then reads or
// refuses. Where both read a text they agree.
std::optional<DateTime> parse_plain_date_time(std::string_view text, bool blank_for_t);

// Appends the text form: four-digit year (a sign and at least four digits outside 0..9999),
// no fraction for whole seconds, else 3, 6 or 9 digits.
void append_date_time(std::string& out, const DateTime& value);
std::string format_date_time(const DateTime& value);

}  // namespace quib::codec
