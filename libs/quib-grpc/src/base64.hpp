// Base64 as gRPC meets it: binary metadata values and the JSON form of bytes fields. Encoding
// writes the standard alphabet with "=" padding; decoding takes the padding or leaves it out,
// and refuses leftover bits that are not zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quib::grpc {

std::string base64_encode(std::string_view bytes);

// `url_safe_too`: also "-" and "_" for "+" and "/" (the JSON mapping accepts either alphabet).
std::optional<std::string> base64_decode(std::string_view text, bool url_safe_too = false);

}  // namespace quib::grpc
