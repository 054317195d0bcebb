// Feeds arbitrary bytes to the JSON text reader, as a JSON value and as a record, and checks that
// whatever reads also writes back to text that reads as the same thing. Whatever reads is valid
// UTF-8, and a number reads as the full conversion of its text reads it.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quib/codec/utf8.hpp"

#include "fuzz_records.hpp"

using namespace quib::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = from_json_text<Json>(text)) {
    require(quib::codec::is_utf8(text));
    if (value->is_number_float()) {
      const std::size_t begin = text.find_first_not_of(" \t\r\n");
      const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
      double expected = 0;
      const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, expected);
      if (ec == std::errc()) require(value->get<double>() == expected);
    }
    auto back = from_json_text<Json>(to_json_text(*value));
    require(back && *back == *value);
  }

  if (auto record = from_json_text<Sample>(text)) {
    check_round_trips(*record);
    // The debug form has no reader to check against; it only has to survive every record.
    static_cast<void>(to_debug(*record));
  } else {
    static_cast<void>(record.error().message());
  }
  return 0;
}
