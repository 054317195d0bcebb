// Why a validating handshake refused its server, said in the words libcurl uses for the same
// refusal: the HTTP road reports libcurl's text, and the roads on OpenSSL directly (WebSocket)
// must say the same thing for the same server. Nothing here verifies; it reads the result.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "quib/tls/openssl.hpp"

namespace quib::tls {
namespace {

// The last commonName of the subject, as libcurl takes the most significant one.
std::optional<std::string> common_name(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int found = -1;
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) found = at;
  if (found < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, found));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

bool has_alternative_names(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
      &GENERAL_NAMES_free);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const int type = sk_GENERAL_NAME_value(names.get(), i)->type;
    if (type == GEN_DNS || type == GEN_IPADD) return true;
  }
  return false;
}

// libcurl compares the alternative names when the certificate has any, else the common name,
// and its words say which it compared.
std::string name_mismatch(X509* cert, std::string_view host) {
  const std::string target = "target host name '" + std::string(host) + "'";
  if (!cert || has_alternative_names(cert))
    return "SSL: no alternative certificate subject name matches " + target;
  const auto name = common_name(cert);
  if (!name) return "SSL: unable to obtain common name from peer certificate";
  return "SSL: certificate subject name '" + *name + "' does not match " + target;
}

}  // namespace

std::optional<std::string> verify_failure(const ssl_st* ssl, std::string_view host) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return std::nullopt;
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // A refused server's certificate is not the session's peer yet, only the first of its chain.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    return name_mismatch(chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr, host);
  }
  return "SSL certificate problem: " + std::string(X509_verify_cert_error_string(result));
}

}  // namespace quib::tls
