// Applying a TLS client configuration to an OpenSSL context, for clients built on OpenSSL
// directly (Asio/Beast). Kept apart so tls.hpp stays free of OpenSSL.
#pragma once

#include <expected>

#include "quib/tls/tls.hpp"

struct ssl_ctx_st;

namespace quib::tls {

// Server verification against the system's roots (or none when validation is off: then the
// security level drops to 0 so old servers still connect), the client identity and ALPN.
[[nodiscard]] std::expected<void, Error> configure_ssl_ctx(ssl_ctx_st* ctx, const TlsClientConfig& config);

}  // namespace quib::tls
