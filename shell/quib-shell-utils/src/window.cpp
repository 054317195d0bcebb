// The window URL helpers. The workspace pattern is PCRE2's (UCP makes \w Unicode's word class);
// the query follows the URL Standard's form reading.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quib/shell_utils/window.hpp"

#include <pcre2.h>

#include <memory>

#include "quib/codec/utf8.hpp"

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return codec::lossy_utf8(out);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto question = url.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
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
