// The quick reader of the written date-time form against the full reader: wherever the quick one
// reads a text, the full one must read it to the same value, in both the T and the blank forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quib/codec/column.hpp"
#include "quib/codec/date_time.hpp"

using quib::codec::date_time_from_column;
using quib::codec::parse_date_time;
using quib::codec::parse_plain_date_time;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto plain = parse_plain_date_time(text, false)) {
    const auto full = parse_date_time(text);
    if (!full || *full != *plain) std::abort();
  }
  if (const auto plain = parse_plain_date_time(text, true)) {
    const auto column = date_time_from_column(text);
    if (!column || *column != *plain) std::abort();
    // The blank form reads as its T form does.
    std::string with_t(text);
    with_t[10] = 'T';
    const auto full = parse_date_time(with_t);
    if (!full || *full != *plain) std::abort();
  }
  return 0;
}
