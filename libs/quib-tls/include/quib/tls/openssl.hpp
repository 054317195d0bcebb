// Applying a TLS client configuration to an OpenSSL context, for clients built on OpenSSL
// directly (Asio/Beast), and the shared contexts every client reuses. Kept apart so tls.hpp
// stays free of OpenSSL.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quib/tls/tls.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quib::tls {

// Server verification against the system's roots (or none when validation is off: then the
// security level drops to 0 so old servers still connect), the client identity and ALPN. The
// roots are the shared ones (see client_context), not a copy loaded for this context.
[[nodiscard]] std::expected<void, Error> configure_ssl_ctx(ssl_ctx_st* ctx, const TlsClientConfig& config);

// Contexts the cache keeps at most; the least recently used goes first.
inline constexpr std::size_t kMaxClientContexts = 16;

// The one context of `config`, configured by configure_ssl_ctx on first use and shared after:
// by validation, ALPN, client identity and, when validating, the roots OpenSSL's default paths
// name (SSL_CERT_FILE and SSL_CERT_DIR when set) as the file now is, so an updated bundle is
// loaded again. Thread-safe; a context is never changed once built, so connections on any
// thread may be made from it.
[[nodiscard]] std::expected<std::shared_ptr<ssl_ctx_st>, Error> client_context(
    const TlsClientConfig& config);
std::size_t client_context_count();

// Gives `target`, a context another library made for one connection (libcurl makes one per
// connection), the roots of `shared` when it validates and its client identity; `shared` is not
// changed. False when OpenSSL refuses (a key the target's security level rejects).
[[nodiscard]] bool lend_client_setup(ssl_ctx_st* target, ssl_ctx_st* shared);

// Why the validating handshake of `ssl` with `host` (a name or an address, without brackets)
// refused the server, in the words libcurl gives the same refusal, so every client says the
// same thing for the same server: "SSL certificate problem: " and the verification's result, or
// for a name the certificate does not hold, which of its names were compared ("SSL: no
// alternative certificate subject name matches target host name '...'"). None when the
// verification passed and the handshake failed for another reason.
[[nodiscard]] std::optional<std::string> verify_failure(const ssl_st* ssl, std::string_view host);

}  // namespace quib::tls
