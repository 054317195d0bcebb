// The window URL helpers. The workspace id is a whole path segment, percent-encoded, so that an
// id that is not all word characters cannot read as another workspace's; the query follows the
// URL Standard's form reading.
#include "quib/shell_utils/window.hpp"

#include "quib/codec/utf8.hpp"
#include "quib/url/percent.hpp"

namespace quib::shell_utils::window {
namespace {

constexpr std::string_view kWorkspacesPrefix = "/workspaces/";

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

std::string workspace_path(std::string_view id) {
  return std::string(kWorkspacesPrefix) + url::percent_encode(id, url::kUnreserved);
}

std::optional<std::string> workspace_id_from_url(std::string_view url) {
  const std::size_t at = url.find(kWorkspacesPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view segment = url.substr(at + kWorkspacesPrefix.size());
  // "&" ends it too: the whole text is searched, so the prefix may sit in a query value.
  segment = segment.substr(0, segment.find_first_of("/?#&"));
  std::string id = url::percent_decode(segment);
  if (id.empty() || !codec::is_utf8(id)) return std::nullopt;
  return id;
}

}  // namespace quib::shell_utils::window
