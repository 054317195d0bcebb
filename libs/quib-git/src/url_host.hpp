// A URL's host as the URL Standard writes it, so a credential names the host git's store is
// asked about in one spelling only. Splitting the URL into its parts is the caller's work.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quib::git::detail {

// The host of a URL with a special scheme (http, https, ws, wss, ftp, file) is percent-decoded,
// mapped by UTS #46 (lower case, punycode) and, when it ends in a number, read as an IPv4
// address in any of its number forms; a bracketed IPv6 address is written in its shortest form.
// Other schemes keep an opaque host, percent-encoded. Fails with the reason the host is none.
[[nodiscard]] std::expected<std::string, std::string> url_host(std::string_view host,
                                                               bool special);

}  // namespace quib::git::detail
