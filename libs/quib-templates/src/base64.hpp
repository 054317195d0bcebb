// URL-safe base64 without padding: the form base64 strings of templates take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quib::templates {

std::string base64_url_encode(std::string_view bytes);
// Nothing for "=" or any other character outside the alphabet, a length with one character
// over, or leftover bits that are not zero.
std::optional<std::string> base64_url_decode(std::string_view text);

}  // namespace quib::templates
