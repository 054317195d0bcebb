// The scheme a connection address gets when the user typed none. Only the exact lower-case
// "http://" and "https://" count as given; the address is not parsed or checked.
#pragma once

#include <string>
#include <string_view>

namespace quib::app_client {

// The text unchanged when it begins with "http://" or "https://" (exact case), else "http://"
// in front of the whole text.
inline std::string url_with_default_scheme(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  return "http://" + std::string(url);
}

}  // namespace quib::app_client
