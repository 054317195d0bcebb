// Feeds arbitrary bytes to the JSON comment stripper: it never grows the text, and valid JSON in
// gives valid JSON out, which the cautious variant then returns.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quib/templates/strip_json_comments.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "strip_json_comments_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = quib::templates::strip_json_comments(text);
  require(stripped.size() <= text.size(), "stripping never adds");
  const std::string maybe = quib::templates::maybe_strip_json_comments(text);
  require(maybe == stripped || maybe == text, "the cautious variant gives one of the two");
  // nlohmann's reader takes a NUL byte for the end of the input.
  if (text.find('\0') == std::string_view::npos && nlohmann::json::accept(text)) {
    require(nlohmann::json::accept(stripped), "valid JSON stays valid");
  }
  return 0;
}
