// Loading client identities: PKCS#12 files, PEM certificate and key files, and packing a PEM
// identity into an in-memory PKCS#12 container for the HTTP client.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "client_contexts.hpp"
#include "quib/codec/base64.hpp"
#include "quib/codec/c_string.hpp"
#include "quib/tls/log.hpp"
#include "quib/tls/openssl.hpp"
#include "quib/tls/tls.hpp"
#include "quib/log/log.hpp"

namespace quib::tls {

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::TlsLibraryError: return "OpenSSL error: " + text_;
    case ErrorKind::IOError: return "I/O error: " + text_;
    case ErrorKind::GenericError: break;
  }
  return "TLS error: " + text_;
}

// The logger is created on first use, which the language makes thread-safe for a local static; the
// static pointer keeps it alive behind the returned reference.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = quib::log::logger("quib_tls");
  return *logger;
}

namespace {

// The free function is part of the type, so the smart pointers below carry no deleter state and
// need no constructor argument.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// Drops a reference on each certificate as well as the stack itself, so it suits only stacks that
// own their elements. The wrapper gives Deleter the one-argument function it expects.
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_x509_stack>>;

// The OpenSSL error queue as one line (and cleared), for the "{}" of the messages.
std::string openssl_errors() {
  std::string out;
  // ERR_get_error removes the oldest entry on each call and returns 0 once the thread's queue is
  // empty. Reading the messages therefore consumes them: a second call for the same failure would
  // no longer find its cause.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// An empty path counts the same as no path, so a blank setting never leads to an attempt to open a
// file.
bool is_set(const std::optional<std::string>& path) { return path && !path->empty(); }

std::expected<std::string, Error> read_file(const std::string& path) {
  // The file system reads the path as a C string: "a.pem\0x" would open "a.pem".
  if (codec::holds_nul(path)) return std::unexpected(Error::io("the file path holds a NUL byte"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::io(std::strerror(errno) + std::string(" (") + path + ")"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error::io("read failed (" + path + ")"));
  return bytes;
}

struct PemSection {
  std::string label;
  std::string der;
};

// RFC 7468 sections in file order; a section whose base64 does not decode is skipped.
std::vector<PemSection> pem_sections(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemSection> out;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) break;
    const std::string label(text.substr(label_start, label_end - label_start));
    // The end marker must repeat the label of the opening one, so an END line of another kind does
    // not close the section.
    const std::string end_marker = "-----END " + label + "-----";
    const std::size_t body_start = label_end + kDashes.size();
    const std::size_t body_end = text.find(end_marker, body_start);
    // An unterminated section is given up, but the search resumes right behind its opening marker,
    // so complete sections after it are still found.
    if (body_end == std::string_view::npos) {
      pos = body_start;
      continue;
    }
    std::string b64;
    for (char c : text.substr(body_start, body_end - body_start))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64 += c;
    // The position moves past the section before the checks below, so each continue goes on to the
    // next section instead of finding this one again.
    pos = body_end + end_marker.size();
    // A colon marks header lines such as "Proc-Type: 4,ENCRYPTED", so a key encrypted in that old
    // style is skipped here and never reaches the key parser. Padded base64 has a length divisible
    // by 4: a body of 10 characters is dropped.
    if (b64.empty() || b64.size() % 4 != 0 || b64.find(':') != std::string::npos) continue;
    auto der = codec::base64_decode(b64);
    if (!der) continue;
    out.push_back({label, std::move(*der)});
  }
  return out;
}

// With a null buffer pointer OpenSSL allocates the output itself, so the bytes are copied and the
// buffer released with OPENSSL_free. A failed encoding gives an empty string.
std::string x509_der(X509* cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// Writes a key of whatever type as unencrypted PKCS#8. A failed conversion leaves info null and
// takes the same error path as a failed encoding; `what` is the start of that error's text.
std::expected<std::string, Error> pkcs8_der(EVP_PKEY* key, const char* what) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
      EVP_PKEY2PKCS8(key));
  unsigned char* buf = nullptr;
  const int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf) : -1;
  if (len <= 0) return std::unexpected(Error::generic(std::string(what) + ": " + openssl_errors()));
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::expected<ClientIdentity, Error> pfx_identity(std::string_view container,
                                                  const std::string& password) {
  // The thread's queue may still hold another connection's errors, which are not this cause.
  ERR_clear_error();
  // The d2i functions advance the pointer they are given, so they get a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(container.data());
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(container.size())));
  if (!p12) return std::unexpected(Error::generic("Failed to parse PFX: " + openssl_errors()));
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  // OpenSSL reads the password up to a NUL: a longer one must not open with its first part.
  if (codec::holds_nul(password))
    return std::unexpected(Error::generic("Failed to extract keys: the passphrase holds a NUL byte"));
  if (!PKCS12_parse(p12.get(), password.c_str(), &raw_key, &raw_cert, &raw_ca))
    return std::unexpected(Error::generic("Failed to extract keys: " + openssl_errors()));
  // After a successful parse the three objects belong to the caller. They are wrapped before the
  // first check so that every return below frees them. Success does not mean all three are
  // present, which is why the key and the certificates are tested separately.
  const PkeyPtr key(raw_key);
  const X509Ptr cert(raw_cert);
  const X509StackPtr ca(raw_ca);
  if (!key) return std::unexpected(Error::generic("No private key found in PFX"));
  ClientIdentity identity;
  if (cert) identity.chain.push_back(x509_der(cert.get()));
  for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i)
    identity.chain.push_back(x509_der(sk_X509_value(ca.get(), i)));
  if (identity.chain.empty()) return std::unexpected(Error::generic("No certificates found in PFX"));
  // pkcs8_der's output agrees with the key_encoding default of ClientIdentity, which is left
  // untouched here. Changing that default would make identity_key misread these keys.
  auto der = pkcs8_der(key.get(), "Failed to extract keys");
  if (!der) return std::unexpected(der.error());
  identity.key_der = std::move(*der);
  return identity;
}

std::expected<ClientIdentity, Error> load_pfx(const std::string& path,
                                              const std::optional<std::string>& passphrase) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return pfx_identity(*bytes, passphrase.value_or(""));
}

// Both files are filtered by section label, so one file holding certificate and key can be named
// for both. The key is neither decoded nor compared with the certificate here; that happens when
// the identity is used.
std::expected<ClientIdentity, Error> load_pem(const std::string& crt_path,
                                              const std::string& key_path) {
  auto crt = read_file(crt_path);
  if (!crt) return std::unexpected(crt.error());
  ClientIdentity identity;
  // File order is kept and the first certificate is later used as the client's own, so that one
  // has to come before its intermediates.
  for (auto& section : pem_sections(*crt))
    if (section.label == "CERTIFICATE") identity.chain.push_back(std::move(section.der));
  if (identity.chain.empty())
    return std::unexpected(Error::generic("No certificates found in CRT file"));
  auto key = read_file(key_path);
  if (!key) return std::unexpected(key.error());
  const auto sections = pem_sections(*key);
  constexpr std::pair<std::string_view, KeyEncoding> kKinds[] = {
      {"PRIVATE KEY", KeyEncoding::Pkcs8},
      {"RSA PRIVATE KEY", KeyEncoding::Pkcs1},
      {"EC PRIVATE KEY", KeyEncoding::Sec1},
  };
  // The outer loop runs over the kinds, so the kind decides before the position in the file: with
  // an "EC PRIVATE KEY" section followed by a "PRIVATE KEY" one, the second is taken. Other
  // labels, such as "EC PARAMETERS" or "ENCRYPTED PRIVATE KEY", are passed over.
  for (const auto& [label, encoding] : kKinds) {
    for (const auto& section : sections) {
      if (section.label != label) continue;
      identity.key_encoding = encoding;
      identity.key_der = section.der;
      return identity;
    }
  }
  return std::unexpected(Error::generic("Could not parse private key"));
}

// The identity's key as an OpenSSL key; `bad_key` is the error for a key OpenSSL cannot read.
std::expected<PkeyPtr, Error> identity_key(const ClientIdentity& identity) {
  // Errors left on this thread by earlier calls would otherwise end up in the messages built
  // below.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(identity.key_der.data());
  const long len = static_cast<long>(identity.key_der.size());
  EVP_PKEY* key = nullptr;
  switch (identity.key_encoding) {
    case KeyEncoding::Pkcs8: {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>
          info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) key = EVP_PKCS82PKEY(info.get());
      break;
    }
    case KeyEncoding::Pkcs1: key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len); break;
    case KeyEncoding::Sec1: {
      key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      char curve[80];
      // Reading the group name fails for a key that spells out its curve parameters instead of
      // naming a curve. The key is still a raw pointer at this point, so it is freed by hand
      // before returning.
      if (!key || !EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, nullptr)) {
        if (key) EVP_PKEY_free(key);
        return std::unexpected(
            Error::generic("EC private key is missing a named curve: " + openssl_errors()));
      }
      break;
    }
  }
  // PKCS#8 and PKCS#1 failures arrive here as a null key; the SEC1 case has already returned its
  // own error.
  if (!key) return std::unexpected(Error::tls_library("invalid private key: " + openssl_errors()));
  return PkeyPtr(key);
}

std::expected<X509Ptr, Error> parse_cert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(Error::tls_library("invalid certificate: " + openssl_errors()));
  return cert;
}

}  // namespace

// A PEM pair with only one of its two paths set counts as no identity, not as an error. Errors
// from the loaders pass through unchanged.
std::expected<std::optional<ClientIdentity>, Error> load_client_identity(
    std::optional<ClientCertificateConfig> config) {
  if (!config) return std::nullopt;
  if (is_set(config->pfx_file)) return load_pfx(*config->pfx_file, config->passphrase);
  if (is_set(config->crt_file) && is_set(config->key_file))
    return load_pem(*config->crt_file, *config->key_file);
  return std::nullopt;
}

std::expected<std::optional<Pkcs12Identity>, Error> identity_for_http_client(
    std::optional<ClientCertificateConfig> config) {
  if (!config) return std::nullopt;
  // The container is handed on unopened, so a wrong passphrase or a damaged file is not noticed
  // here but by whoever opens it.
  if (is_set(config->pfx_file)) {
    auto bytes = read_file(*config->pfx_file);
    if (!bytes) return std::unexpected(bytes.error());
    return Pkcs12Identity{std::move(*bytes), config->passphrase.value_or("")};
  }
  config->pfx_file.reset();
  auto identity = load_client_identity(std::move(config));
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return std::nullopt;
  // A key that cannot be read keeps its own error text, while certificate problems below are all
  // reported as the one build error.
  auto key = identity_key(**identity);
  if (!key) return std::unexpected(key.error());
  if ((*identity)->chain.empty()) return std::unexpected(Error::generic("No certificates found"));

  constexpr const char* kPassword = "vozq";  // the container never leaves memory
  const Error build_error = Error::generic("Failed to build PKCS#12 from client certificate");
  auto leaf = parse_cert((*identity)->chain.front());
  if (!leaf) return std::unexpected(build_error);
  X509StackPtr ca(sk_X509_new_null());
  // Starts at 1 because the leaf is passed to PKCS12_create separately: of three certificates,
  // those at 1 and 2 go into the stack. The stack takes over each released pointer.
  for (std::size_t i = 1; i < (*identity)->chain.size(); ++i) {
    auto cert = parse_cert((*identity)->chain[i]);
    if (!cert) return std::unexpected(build_error);
    sk_X509_push(ca.get(), cert->release());
  }
  // The zeros select OpenSSL's default algorithms and iteration counts. The call fails when the
  // key does not belong to the leaf, so a mismatched pair ends in the build error. Key, leaf and
  // stack remain owned here.
  Pkcs12Ptr p12(PKCS12_create(kPassword, kPassword, key->get(), leaf->get(), ca.get(), 0, 0, 0, 0, 0));
  unsigned char* buf = nullptr;
  const int len = p12 ? i2d_PKCS12(p12.get(), &buf) : -1;
  if (len <= 0) {
    // The fixed error text leaves out OpenSSL's own messages, so they are dropped here rather than
    // left to show up in a later, unrelated error on this thread.
    ERR_clear_error();
    return std::unexpected(build_error);
  }
  Pkcs12Identity out{std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len)),
                     kPassword};
  OPENSSL_free(buf);
  return out;
}

// The key always comes back as PKCS#8, even when the container was packed from a PEM file with a
// PKCS#1 or SEC1 key.
std::expected<ClientIdentity, Error> open_pkcs12(const Pkcs12Identity& container) {
  return pfx_identity(container.der, container.password);
}

// An error can leave the context half configured, so the caller has to discard it, as
// client_context does.
std::expected<void, Error> configure_ssl_ctx(ssl_ctx_st* ctx, const TlsClientConfig& config) {
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION))
    return std::unexpected(Error::tls_library(openssl_errors()));
  if (config.validate_certificates) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    auto shared_roots = detail::system_roots();
    if (!shared_roots) return std::unexpected(shared_roots.error());
    // The set1 call takes its own reference, so the context keeps the store after shared_roots
    // goes out of scope. Other contexts hold the same store, so changing it through this one would
    // affect them all.
    SSL_CTX_set1_cert_store(ctx, shared_roots->get());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Only unvalidated connections accept the weak keys and digests of older servers.
    SSL_CTX_set_security_level(ctx, 0);
  }
  if (config.identity) {
    const auto& identity = *config.identity;
    if (identity.chain.empty()) return std::unexpected(Error::generic("No certificates found"));
    auto leaf = parse_cert(identity.chain.front());
    if (!leaf) return std::unexpected(leaf.error());
    if (!SSL_CTX_use_certificate(ctx, leaf->get()))
      return std::unexpected(Error::tls_library(openssl_errors()));
    for (std::size_t i = 1; i < identity.chain.size(); ++i) {
      auto cert = parse_cert(identity.chain[i]);
      if (!cert) return std::unexpected(cert.error());
      // The add1 call takes its own reference, so freeing cert at the end of the iteration is
      // right; the add0 variant would take over the pointer instead.
      if (!SSL_CTX_add1_chain_cert(ctx, cert->get()))
        return std::unexpected(Error::tls_library(openssl_errors()));
    }
    auto key = identity_key(identity);
    if (!key) return std::unexpected(key.error());
    // Setting the key compares it only with a certificate of the same key type. The second call
    // also catches an RSA certificate paired with an EC key. The leaf has to be set before both.
    if (!SSL_CTX_use_PrivateKey(ctx, key->get()) || !SSL_CTX_check_private_key(ctx))
      return std::unexpected(Error::tls_library(openssl_errors()));
  }
  if (!config.alpn_protocols.empty()) {
    // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 2, h, 2,
    // then 8 and its eight characters, 12 bytes in all. A name must therefore be 1 to 255 bytes
    // long.
    std::string wire;
    for (const auto& protocol : config.alpn_protocols) {
      wire += static_cast<char>(protocol.size());
      wire += protocol;
    }
    // Unlike the other setters here, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return std::unexpected(Error::tls_library(openssl_errors()));
  }
  return {};
}

std::expected<TlsClientConfig, Error> get_tls_config(bool validate_certificates, bool alpn,
                                                     std::optional<ClientCertificateConfig> config) {
  auto identity = load_client_identity(std::move(config));
  if (!identity) return std::unexpected(identity.error());
  // Without a client certificate the identity stays empty, and the connection is set up without
  // one.
  TlsClientConfig out{validate_certificates, {}, std::move(*identity)};
  if (alpn) out.alpn_protocols = {"h2", "http/1.1"};
  // The configuration's shared context is built here, so a key the TLS library cannot use
  // fails now and the connection finds the context ready.
  if (auto context = client_context(out); !context) return std::unexpected(context.error());
  // Only the plain configuration is returned; the context stays in client_context's cache, where
  // an equal configuration finds it until it is evicted or, when validating, the roots change.
  return out;
}

}  // namespace quib::tls
