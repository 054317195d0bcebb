// The shared system roots, for the context set-up in identity.cpp.
#pragma once

#include <expected>
#include <memory>

#include "quib/tls/tls.hpp"

struct x509_store_st;

namespace quib::tls::detail {

// The roots OpenSSL's default paths name (SSL_CERT_FILE and SSL_CERT_DIR when set), loaded once
// per version of the file and shared by every context that validates.
[[nodiscard]] std::expected<std::shared_ptr<x509_store_st>, Error> system_roots();

}  // namespace quib::tls::detail
