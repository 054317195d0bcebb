// Base64 and the UTF-8 check.
#include "quib/plugins/bytes.hpp"

#include "quib/codec/base64.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::plugins {

// Forwards base64 and UTF-8 work to the codec library; a failed decode comes back as an error
// string, not as an exception.
std::string base64_encode(std::string_view bytes) { return codec::base64_encode(bytes); }

std::expected<std::string, std::string> base64_decode(std::string_view text) { return codec::base64_decode(text); }

bool is_utf8(std::string_view bytes) { return codec::is_utf8(bytes); }

}  // namespace quib::plugins
