// The scheme a connection address gets when the user typed none. A scheme is one written before
// "://" (http::written_scheme); the address is not parsed or checked.
#pragma once

#include <string>
#include <string_view>

#include "quib/http/url.hpp"

namespace quib::app_client {

// The text unchanged when it begins with a scheme of its own, else "http://" in front of the
// whole text. A scheme the address's kind does not speak (grpc://, HTTP://) is left for the
// address's parser to name, not hidden behind a host named after it ("http://grpc://...").
inline std::string url_with_default_scheme(std::string_view url) {
  if (http::written_scheme(url)) return std::string(url);
  return "http://" + std::string(url);
}

}  // namespace quib::app_client
