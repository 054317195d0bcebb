// Feeds arbitrary bytes to the template-tolerant JSON formatter: valid JSON in gives valid JSON
// out with the same value, and formatting that output again changes nothing.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quib/templates/format_json.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "format_json_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string formatted = quib::templates::format_json(text, "  ");
  // nlohmann's reader takes a NUL byte for the end of the input.
  if (text.find('\0') != std::string_view::npos || !nlohmann::json::accept(text)) return 0;
  require(nlohmann::json::accept(formatted), "valid JSON stays valid");
  require(nlohmann::json::parse(text) == nlohmann::json::parse(formatted), "same value");
  require(quib::templates::format_json(formatted, "  ") == formatted, "formatting is stable");
  return 0;
}
