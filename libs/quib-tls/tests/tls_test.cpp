#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quib/tls/log.hpp"
#include "quib/tls/openssl.hpp"
#include "quib/tls/tls.hpp"
#include "support/test_pki.hpp"

namespace quib::tls {
namespace {

using models::ClientCertificate;
using test_support::test_pki;

ClientCertificate cert(std::string host, std::optional<std::int32_t> port, std::string crt,
                       bool enabled = true) {
  ClientCertificate c;
  c.host = std::move(host);
  c.port = port;
  c.crt_file = std::move(crt);
  c.enabled = enabled;
  return c;
}

// Captures the TLS logger's lines at debug level.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  LogCapture() {
    sink->set_pattern("%v");
    log().sinks().push_back(sink);
    log().set_level(spdlog::level::debug);
  }
  ~LogCapture() { log().sinks().pop_back(); }
};

TEST(FindClientCertificate, SelectionTable) {
  const std::vector<ClientCertificate> certs = {
      cert("Example.com", std::nullopt, "a"),
      cert("other.com", 8443, "b"),
      cert("*.wild.com", std::nullopt, "c"),
      cert("dup.com", std::nullopt, "first"),
      cert("dup.com", std::nullopt, "second"),
      cert("", std::nullopt, "empty-host"),
  };
  struct Case {
    std::string url;
    std::optional<std::string> crt;
  };
  const Case cases[] = {
      {"https://example.com/x", "a"},          // host without regard to case, default 443
      {"wss://EXAMPLE.com", "a"},
      {"https://example.com:443/", "a"},       // explicit 443
      {"http://example.com/", std::nullopt},   // 80 != 443
      {"https://sub.example.com/", std::nullopt},
      {"https://other.com/", std::nullopt},    // 443 != 8443
      {"https://other.com:8443/", "b"},
      {"https://a.wild.com/", std::nullopt},   // no wildcards
      {"https://dup.com/", "first"},
      {"custom://example.com/", "a"},          // no default port: no port test
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto found = find_client_certificate(c.url, certs);
    ASSERT_EQ(found.has_value(), c.crt.has_value());
    if (found) {
      EXPECT_EQ(found->crt_file, c.crt);
    }
  }
}

TEST(FindClientCertificate, LogsDisabledAndPortMismatch) {
  LogCapture capture;
  const std::vector<ClientCertificate> certs = {cert("example.com", std::nullopt, "off", false),
                                                cert("example.com", std::nullopt, "on")};
  EXPECT_FALSE(find_client_certificate("http://example.com", certs));
  EXPECT_NE(capture.out.str().find("Client certificate is disabled, skipping"), std::string::npos);
  EXPECT_NE(capture.out.str().find("Client certificate port does not match 80 != 443 (cert)"),
            std::string::npos);
  const auto found = find_client_certificate("custom://example.com", certs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->crt_file, "on");
  EXPECT_NE(capture.out.str().find("Found matching client certificate host=example.com port=443"),
            std::string::npos);
}

TEST(LoadClientIdentity, PemPkcs12AndTheirErrors) {
  const auto& pki = test_pki();
  const ClientCertificateConfig pem{pki.client_cert.string(), pki.client_key.string(), {}, {}};
  auto identity = load_client_identity(pem);
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->chain.size(), 1u);
  EXPECT_EQ((*identity)->key_encoding, KeyEncoding::Pkcs8);

  const ClientCertificateConfig rsa{pki.client_cert.string(), pki.client_rsa_key.string(), {}, {}};
  identity = load_client_identity(rsa);
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->key_encoding, KeyEncoding::Pkcs1);

  // A PKCS#12 path wins over the PEM paths; no passphrase means the empty one.
  ClientCertificateConfig p12{"missing.pem", "missing.key", pki.client_p12.string(), {}};
  identity = load_client_identity(p12);
  ASSERT_TRUE(identity && *identity) << identity.error().message();
  EXPECT_EQ((*identity)->chain.size(), 1u);

  p12.pfx_file = pki.client_p12_secret.string();
  p12.passphrase = "secret";
  identity = load_client_identity(p12);
  ASSERT_TRUE(identity && *identity);
  p12.passphrase = "wrong";
  identity = load_client_identity(p12);
  ASSERT_FALSE(identity);
  EXPECT_TRUE(identity.error().message().starts_with("TLS error: Failed to extract keys: "));

  // An empty PKCS#12 path falls back to PEM; nothing named gives none.
  EXPECT_TRUE(*load_client_identity(ClientCertificateConfig{
      pki.client_cert.string(), pki.client_key.string(), std::string(), {}}));
  EXPECT_FALSE(*load_client_identity(ClientCertificateConfig{pki.client_cert.string(), {}, {}, {}}));
  EXPECT_FALSE(*load_client_identity(std::nullopt));

  const auto keys_only = pki.dir / "keys-only.pem";
  std::ofstream(keys_only) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
                              "-----END ENCRYPTED PRIVATE KEY-----\n";
  identity = load_client_identity(ClientCertificateConfig{keys_only.string(), keys_only.string(), {}, {}});
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "TLS error: No certificates found in CRT file");
  identity = load_client_identity(
      ClientCertificateConfig{pki.client_cert.string(), keys_only.string(), {}, {}});
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "TLS error: Could not parse private key");

  identity = load_client_identity(ClientCertificateConfig{(pki.dir / "nope.pem").string(),
                                                          pki.client_key.string(), {}, {}});
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().kind(), ErrorKind::IOError);
  EXPECT_TRUE(identity.error().message().starts_with("I/O error: "));
}

TEST(LoadClientIdentity, RsaKeyBeforePkcs8KeyYieldsThePkcs8One) {
  const auto& pki = test_pki();
  std::ifstream rsa(pki.client_rsa_key), pkcs8(pki.client_key);
  std::stringstream both;
  both << rsa.rdbuf() << pkcs8.rdbuf();
  const auto path = pki.dir / "both.key";
  std::ofstream(path) << both.str();
  auto identity = load_client_identity(
      ClientCertificateConfig{pki.client_cert.string(), path.string(), {}, {}});
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->key_encoding, KeyEncoding::Pkcs8);
}

TEST(IdentityForHttpClient, PacksPemIntoPkcs12AndPassesPfxThrough) {
  const auto& pki = test_pki();
  for (const auto& key : {pki.client_key, pki.client_rsa_key}) {
    auto packed = identity_for_http_client(
        ClientCertificateConfig{pki.client_cert.string(), key.string(), {}, {}});
    ASSERT_TRUE(packed && *packed) << (packed ? "" : packed.error().message());
    EXPECT_EQ((*packed)->password, "vozq");
    // The container opens with its password.
    const auto* p = reinterpret_cast<const unsigned char*>((*packed)->der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>((*packed)->der.size()));
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(PKCS12_verify_mac(p12, "vozq", 4), 1);
    PKCS12_free(p12);
  }
  auto pfx = identity_for_http_client(
      ClientCertificateConfig{{}, {}, pki.client_p12_secret.string(), "secret"});
  ASSERT_TRUE(pfx && *pfx);
  EXPECT_EQ((*pfx)->password, "secret");
}

TEST(GetTlsConfig, AlpnAndIdentity) {
  const auto& pki = test_pki();
  auto config = get_tls_config(false, true, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->alpn_protocols, (std::vector<std::string>{"h2", "http/1.1"}));
  config = get_tls_config(true, false,
                          ClientCertificateConfig{pki.client_cert.string(), pki.client_key.string(), {}, {}});
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->alpn_protocols.empty());
  EXPECT_TRUE(config->identity);
  // A missing certificate file fails even with validation off.
  config = get_tls_config(false, true, ClientCertificateConfig{"/nonexistent.pem", "/nonexistent.key", {}, {}});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), ErrorKind::IOError);
}

// Whether `ctx` trusts the certificate in `cert_file`, by its own roots alone.
bool trusts(ssl_ctx_st* ctx, const std::filesystem::path& cert_file) {
  return test_support::trusts(SSL_CTX_get_cert_store(ctx), cert_file);
}

TEST(ClientContext, OnePerConfigurationReusedAndBounded) {
  const auto& pki = test_pki();
  auto identity = load_client_identity(
      ClientCertificateConfig{pki.client_cert.string(), pki.client_key.string(), {}, {}});
  ASSERT_TRUE(identity && *identity);
  const TlsClientConfig configs[] = {
      {true, {}, std::nullopt},
      {false, {}, std::nullopt},
      {true, {"h2", "http/1.1"}, std::nullopt},
      {true, {}, **identity},
      {false, {}, **identity},
  };
  std::vector<std::shared_ptr<ssl_ctx_st>> first;
  for (const auto& config : configs) {
    auto context = client_context(config);
    ASSERT_TRUE(context) << context.error().message();
    for (const auto& other : first) EXPECT_NE(other.get(), context->get());
    first.push_back(*context);
  }
  for (std::size_t i = 0; i < std::size(configs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client_context(configs[i])->get(), first[i].get());
  }
  EXPECT_EQ(SSL_CTX_get0_certificate(first[3].get()) != nullptr, true);
  EXPECT_EQ(SSL_CTX_get_verify_mode(first[1].get()), SSL_VERIFY_NONE);

  // Many threads asking for one configuration all get the one context.
  std::vector<std::thread> threads;
  std::vector<ssl_ctx_st*> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) seen[t] = client_context(configs[3])->get();
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto* context : seen) EXPECT_EQ(context, first[3].get());

  // More configurations than the cache keeps: the least recently used go, the rest stay.
  for (std::size_t i = 0; i < kMaxClientContexts; ++i) {
    ASSERT_TRUE(client_context({false, {"p" + std::to_string(i)}, std::nullopt}));
  }
  EXPECT_EQ(client_context_count(), kMaxClientContexts);
  EXPECT_NE(client_context(configs[0])->get(), first[0].get());
  EXPECT_EQ(client_context({false, {"p" + std::to_string(kMaxClientContexts - 1)}, std::nullopt})->get(),
            client_context({false, {"p" + std::to_string(kMaxClientContexts - 1)}, std::nullopt})->get());
}

TEST(ClientContext, ValidatingContextsTrustTheRootsFileAsItNowIs) {
  const auto& pki = test_pki();
  const auto roots = pki.dir / "roots.pem";
  std::filesystem::copy_file(pki.self_signed_cert, roots, std::filesystem::copy_options::overwrite_existing);
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto before = client_context({true, {}, std::nullopt});
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(trusts(before->get(), pki.self_signed_cert));
  EXPECT_FALSE(trusts(before->get(), pki.server_cert));
  EXPECT_EQ(client_context({true, {}, std::nullopt})->get(), before->get());

  // The bundle is replaced: the next context trusts what it now holds.
  std::filesystem::copy_file(pki.ca_cert, roots, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::last_write_time(roots, std::filesystem::last_write_time(roots) + std::chrono::seconds(5));
  auto after = client_context({true, {}, std::nullopt});
  ASSERT_TRUE(after);
  EXPECT_NE(after->get(), before->get());
  EXPECT_TRUE(trusts(after->get(), pki.server_cert));
  EXPECT_FALSE(trusts(after->get(), pki.self_signed_cert));
  // A context another library made takes the shared one's roots and identity.
  auto identity = load_client_identity(
      ClientCertificateConfig{pki.client_cert.string(), pki.client_key.string(), {}, {}});
  auto with_identity = client_context({true, {}, **identity});
  ASSERT_TRUE(with_identity);
  std::unique_ptr<ssl_ctx_st, decltype(&SSL_CTX_free)> fresh(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  EXPECT_FALSE(trusts(fresh.get(), pki.server_cert));
  ASSERT_TRUE(lend_client_setup(fresh.get(), with_identity->get()));
  EXPECT_TRUE(trusts(fresh.get(), pki.server_cert));
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(fresh.get()), SSL_CTX_get0_certificate(with_identity->get())), 0);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace quib::tls
