// Resolved request settings and the display names their sources carry.
#include "quib/models/resolved_settings.hpp"

namespace quib::models {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reduces each template tag "${[ inner ]}" to its inner text; a tag whose inside holds white space
// between other characters is not a tag and stays as it is.
std::string reduce_template_tags(std::string_view url) {
  std::string out;
  std::size_t i = 0;
  while (i < url.size()) {
    if (url.compare(i, 3, "${[") == 0) {
      // For "${[ host ]}/v1" the inner text is "host" and the result is "host/v1". In "${[ a b ]}"
      // the scan stops at "b" instead of "]}", so the text is kept. j never passes the end of the
      // url, which keeps the compare below in range.
      std::size_t j = i + 3;
      while (j < url.size() && is_space(url[j])) ++j;
      const std::size_t inner_start = j;
      while (j < url.size() && url[j] != ']' && !is_space(url[j])) ++j;
      const std::size_t inner_end = j;
      while (j < url.size() && is_space(url[j])) ++j;
      if (inner_end > inner_start && url.compare(j, 2, "]}") == 0) {
        out.append(url.substr(inner_start, inner_end - inner_start));
        i = j + 2;
        continue;
      }
    }
    // Only one character is copied after a failed match, so a real tag starting inside the
    // rejected text is still found.
    out.push_back(url[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string request_display_name(std::string_view name, std::string_view url,
                                 std::string_view kind_label) {
  if (!name.empty()) return std::string(name);
  std::string reduced = reduce_template_tags(url);
  // A reduced tag always has inner text, so the kind label is used only when both name and url are
  // empty.
  if (!reduced.empty()) return reduced;
  return std::string(kind_label);
}

ResolvedRequestSettings resolve_from_workspace(const Workspace& workspace) {
  const SettingSource source{workspace.model, workspace.id, workspace.name};
  // The values are positional and must follow the member order of ResolvedRequestSettings.
  return {
      resolved_setting(workspace.setting_validate_certificates, source),
      resolved_setting(workspace.setting_follow_redirects, source),
      resolved_setting(workspace.setting_request_timeout, source),
      resolved_setting(workspace.setting_request_message_size, source),
      resolved_setting(workspace.setting_send_cookies, source),
      resolved_setting(workspace.setting_store_cookies, source),
      resolved_setting(workspace.setting_http_version, source),
  };
}

void apply_folder(ResolvedRequestSettings& settings, const Folder& folder) {
  apply_inherited(settings, folder, SettingSource{folder.model, folder.id, folder.name});
}

// Examples: 0 gives "Infinity", 250 "250ms", 2000 "2s" and 1500 "1.5s".
std::string timeout_text(std::int32_t milliseconds) {
  if (milliseconds <= 0) return "Infinity";
  if (milliseconds < 1000) return std::to_string(milliseconds) + "ms";
  std::string out = std::to_string(milliseconds / 1000);
  int rest = milliseconds % 1000;
  if (rest != 0) {
    std::string fraction = std::to_string(rest);
    // Pads to three digits before trailing zeros are cut: 1050 leaves 50, then "050", then "05",
    // giving "1.05s". Unpadded it would read "1.5s". As rest is not zero, the trimming stops at a
    // nonzero digit.
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "s";
}

}  // namespace quib::models
