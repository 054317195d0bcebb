// The window URL helpers. The workspace pattern is PCRE2's (UCP makes \w Unicode's word class);
// the query follows the URL Standard's form reading.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quib/shell_utils/window.hpp"

#include <pcre2.h>

#include <memory>

#include "quib/codec/utf8.hpp"
#include "quib/url/percent.hpp"

namespace quib::shell_utils::window {
namespace {

constexpr std::string_view kWorkspacePattern = R"(/workspaces/(?<id>\w+))";

// Compiled once. A URL that is not valid UTF-8 is still searched (NO_UTF_CHECK is not used:
// invalid input simply does not match).
const pcre2_code* workspace_pattern() {
  static const pcre2_code* code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWorkspacePattern.data()), kWorkspacePattern.size(),
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  return code;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
  auto pairs = url::query_pairs(url);
  for (auto& [key, value] : pairs) {
    key = codec::lossy_utf8(key);
    value = codec::lossy_utf8(value);
  }
  return pairs;
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  for (auto& [key, value] : query_pairs(url)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::optional<std::string> workspace_id_from_url(std::string_view url) {
  const pcre2_code* code = workspace_pattern();
  if (!code) return std::nullopt;
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  const int found =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, match.get(), nullptr);
  if (found < 2) return std::nullopt;
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
  return std::string(url.substr(offsets[2], offsets[3] - offsets[2]));
}

}  // namespace quib::shell_utils::window
