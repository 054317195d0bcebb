// Certificates made at test run time with the openssl program: a CA, a server certificate for
// 127.0.0.1 and localhost signed by it, a self-signed server certificate, and a client
// certificate in PEM (PKCS#8 and PKCS#1 keys) and PKCS#12 (with and without a passphrase).
#pragma once

#include <filesystem>
#include <string>

struct x509_store_st;

namespace quib::tls::test_support {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert, server_key;          // signed by the CA
  std::filesystem::path self_signed_cert, self_signed_key;
  // Signed by the CA, each with one fault; the others name 127.0.0.1 and localhost.
  std::filesystem::path expired_cert, expired_key;          // its time ended a day ago
  std::filesystem::path other_host_cert, other_host_key;    // names other.test only
  std::filesystem::path name_only_cert, name_only_key;      // no alternative names, CN=localhost
  std::filesystem::path client_cert, client_key;          // key as PKCS#8
  std::filesystem::path client_rsa_key;                   // the same key as PKCS#1
  std::filesystem::path client_p12;                       // empty passphrase
  std::filesystem::path client_p12_secret;                // passphrase "secret"
  std::string client_cn = "quib-test-client";
};

// Made once per test program, in a fresh temporary directory removed when the program ends.
const TestPki& test_pki();

// Runs a shell command; fails the calling test when it exits non-zero.
void run_or_fail(const std::string& command);

// Whether the roots of `store` alone verify the certificate in `cert_file`, with the store's own
// verification flags.
bool trusts(x509_store_st* store, const std::filesystem::path& cert_file);

}  // namespace quib::tls::test_support
