// TLS settings shared by the HTTP, gRPC and WebSocket clients: which client certificate a URL
// gets, loading that certificate (PEM files or a PKCS#12 file) and the TLS configuration built
// from it. Nothing here opens a connection; file reads are blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/settings.hpp"

namespace quib::tls {

enum class ErrorKind : std::uint8_t {
  TlsLibraryError,  // "OpenSSL error: {}"
  IOError,          // "I/O error: {}"
  GenericError,     // "TLS error: {}"
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static Error tls_library(std::string text) { return {ErrorKind::TlsLibraryError, std::move(text)}; }
  static Error io(std::string text) { return {ErrorKind::IOError, std::move(text)}; }
  static Error generic(std::string text) { return {ErrorKind::GenericError, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

// The chosen certificate record's files and passphrase; host, port and the enabled flag stay
// with the record.
struct ClientCertificateConfig {
  std::optional<std::string> crt_file;
  std::optional<std::string> key_file;
  std::optional<std::string> pfx_file;
  std::optional<std::string> passphrase;
  bool operator==(const ClientCertificateConfig&) const = default;
};

enum class KeyEncoding : std::uint8_t { Pkcs8, Pkcs1, Sec1 };

struct ClientIdentity {
  std::vector<std::string> chain;  // DER certificates, the client's own first
  KeyEncoding key_encoding = KeyEncoding::Pkcs8;
  std::string key_der;
};

// A PKCS#12 container (DER) and the password that opens it.
struct Pkcs12Identity {
  std::string der;
  std::string password;
};

// What a TLS client connection is set up with; `configure_ssl_ctx` (openssl.hpp) applies it.
struct TlsClientConfig {
  bool validate_certificates = true;
  std::vector<std::string> alpn_protocols;  // empty: no ALPN
  std::optional<ClientIdentity> identity;
};

// The first enabled record whose host equals the URL's host (ASCII case-insensitive) and whose
// port (443 when unset) equals the URL's port, when the URL has one. Never fails.
std::optional<ClientCertificateConfig> find_client_certificate(
    std::string_view url, const std::vector<models::ClientCertificate>& certificates);
// The same for a URL already parsed: its host as the URL parser gives it (not empty) and its port
// (explicit, else the scheme's default, else none).
std::optional<ClientCertificateConfig> find_client_certificate(
    std::string_view host, std::optional<std::int64_t> port,
    const std::vector<models::ClientCertificate>& certificates);

// The PKCS#12 file when one is named (nothing else is looked at), else the PEM pair; none when
// neither is named.
[[nodiscard]] std::expected<std::optional<ClientIdentity>, Error> load_client_identity(
    std::optional<ClientCertificateConfig> config);

// The identity as one PKCS#12 container for the HTTP client: a named PKCS#12 file as it is,
// PEM files packed into a new in-memory container.
[[nodiscard]] std::expected<std::optional<Pkcs12Identity>, Error> identity_for_http_client(
    std::optional<ClientCertificateConfig> config);

// The identity inside a PKCS#12 container, as load_client_identity reads a PKCS#12 file.
[[nodiscard]] std::expected<ClientIdentity, Error> open_pkcs12(const Pkcs12Identity& container);

// The roots every validating client trusts (those OpenSSL's default paths name: SSL_CERT_FILE
// when set), as PEM, for clients that take their roots as text (gRPC). The generation changes
// whenever the roots file does, so a client that keeps connections can key them by it; the
// text is shared and never changed. Thread-safe.
struct RootsPem {
  std::uint64_t generation = 0;
  std::shared_ptr<const std::string> text;
};
[[nodiscard]] std::expected<RootsPem, Error> system_roots_pem();

// Loads the identity first (its errors come back unchanged), checks that the TLS library takes
// its key (by building the configuration's shared context, see client_context in openssl.hpp),
// and offers "h2" then "http/1.1" by ALPN when `alpn` is set.
[[nodiscard]] std::expected<TlsClientConfig, Error> get_tls_config(
    bool validate_certificates, bool alpn, std::optional<ClientCertificateConfig> config);

}  // namespace quib::tls
