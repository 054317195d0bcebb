// Feeds arbitrary bytes to the GraphQL formatter: it never crashes, and formatting its own
// output again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quib/app_client/graphql_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto formatted = quib::app_client::format_graphql(text);
  if (!formatted) return 0;
  const auto again = quib::app_client::format_graphql(*formatted);
  if (!again || *again != *formatted) {
    std::fprintf(stderr, "graphql_format_fuzz: formatting its own output changed it\n");
    std::abort();
  }
  return 0;
}
