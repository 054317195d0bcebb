// Text handed to a C API as a NUL-terminated string. A NUL byte inside would silently end the
// text there: "127.0.0.1:8080\0.invalid" would reach another host than the one written, and a
// path would open another file. Every such hand-over asks this one question first and refuses.
#pragma once

#include <string_view>

namespace quib::codec {

constexpr bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace quib::codec
