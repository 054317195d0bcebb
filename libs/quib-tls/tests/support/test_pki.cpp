#include "test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace quib::tls::test_support {

namespace fs = std::filesystem;

void run_or_fail(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

bool trusts(X509_STORE* store, const std::filesystem::path& cert_file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(cert_file.c_str(), "r"), &std::fclose);
  if (!file) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
  if (!cert || !check || !X509_STORE_CTX_init(check.get(), store, cert.get(), nullptr)) return false;
  const bool ok = X509_verify_cert(check.get()) == 1;
  ERR_clear_error();
  return ok;
}

namespace {

TestPki paths_in(const fs::path& dir) {
  TestPki pki;
  pki.dir = dir;
  auto p = [&](const char* name) { return pki.dir / name; };
  pki.ca_cert = p("ca.pem");
  pki.server_cert = p("server.pem");
  pki.server_key = p("server.key");
  pki.self_signed_cert = p("self.pem");
  pki.self_signed_key = p("self.key");
  pki.expired_cert = p("expired.pem");
  pki.expired_key = p("expired.key");
  pki.other_host_cert = p("other-host.pem");
  pki.other_host_key = p("other-host.key");
  pki.name_only_cert = p("name-only.pem");
  pki.name_only_key = p("name-only.key");
  pki.client_cert = p("client.pem");
  pki.client_key = p("client.key");
  pki.client_rsa_key = p("client-rsa.key");
  pki.client_p12 = p("client.p12");
  pki.client_p12_secret = p("client-secret.p12");
  return pki;
}

// Makes every file of the set in `dir` (which exists); false when a step fails.
bool generate(const fs::path& dir) {
  const TestPki pki = paths_in(dir);
  const std::string d = pki.dir.string() + "/";
  const std::string sans = "-addext subjectAltName=IP:127.0.0.1,DNS:localhost";
  run_or_fail("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quib-test-ca -keyout " +
              d + "ca.key -out " + d + "ca.pem");
  run_or_fail("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost " + sans +
              " -keyout " + d + "self.key -out " + d + "self.pem");
  run_or_fail("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
              "server.key -out " + d + "server.csr");
  // Written here: run_or_fail sends the command's output to /dev/null, a redirect included.
  std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run_or_fail("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
              "ca.key -CAcreateserial -extfile " + d + "server.ext -out " + d + "server.pem");
  // Each with the server's key, which keeps the set quick to make.
  std::ofstream(d + "other-host.ext") << "subjectAltName=DNS:other.test\n";
  const struct {
    const char* name;
    const char* options;
    const char* ext;
  } faulty[] = {
      {"expired", "-days -1", "server.ext"},
      {"other-host", "-days 2", "other-host.ext"},
      {"name-only", "-days 2", nullptr},
  };
  for (const auto& f : faulty) {
    run_or_fail("cp " + d + "server.key " + d + f.name + ".key");
    const std::string ext = f.ext ? " -extfile " + d + f.ext : "";
    run_or_fail("openssl x509 -req " + std::string(f.options) + " -in " + d + "server.csr -CA " + d +
                "ca.pem -CAkey " + d + "ca.key -CAcreateserial" + ext + " -out " + d + f.name + ".pem");
  }
  run_or_fail("openssl req -newkey rsa:2048 -nodes -subj /CN=" + pki.client_cn + " -keyout " + d +
              "client.key -out " + d + "client.csr");
  run_or_fail("openssl x509 -req -days 2 -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
              "ca.key -CAcreateserial -out " + d + "client.pem");
  run_or_fail("openssl rsa -traditional -in " + d + "client.key -out " + d + "client-rsa.key");
  run_or_fail("openssl pkcs12 -export -passout pass: -in " + d + "client.pem -inkey " + d +
              "client.key -out " + d + "client.p12");
  run_or_fail("openssl pkcs12 -export -passout pass:secret -in " + d + "client.pem -inkey " + d +
              "client.key -out " + d + "client-secret.p12");
  return !::testing::Test::HasFatalFailure();
}

// A new directory of this program's under the temporary one.
fs::path new_directory() {
  const fs::path dir =
      fs::temp_directory_path() / ("quib-pki-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  fs::create_directories(dir);
  return dir;
}

struct SetSource {
  fs::path dir;
  bool own = false;  // made by this program alone, to be removed once copied
};

// RSA keys take the openssl program about a second of CPU for the set, and every test runs in a
// process of its own: the set is made once and kept for a day in a directory shared by the
// test programs (made aside, then renamed into place, so a reader never sees half a set), and
// each program copies it into a fresh directory of its own, which it removes when it ends.
SetSource shared_set() {
  const fs::path temp = fs::temp_directory_path();
  // The set's version is in the name, raised when a file joins the set: programs of an older
  // tree keep using their own set meanwhile.
  const fs::path shared = temp / ("quib-pki-shared-3-" + std::to_string(::getuid()));
  auto fresh = [&] {
    std::error_code ec;
    const auto written = fs::last_write_time(shared / "done", ec);
    return !ec && fs::file_time_type::clock::now() - written < std::chrono::hours(24);
  };
  if (fresh()) return {shared};
  const fs::path made = new_directory();
  if (!generate(made)) return {made, true};
  std::ofstream(made / "done") << "";
  std::error_code ec;
  if (fs::exists(shared, ec) && !fresh()) {
    const fs::path stale = temp / ("quib-pki-stale-" + std::to_string(::getpid()));
    fs::rename(shared, stale, ec);
    fs::remove_all(stale, ec);
  }
  fs::rename(made, shared, ec);
  if (!ec) return {shared};
  // Another program's set took the place first.
  if (fresh()) {
    fs::remove_all(made, ec);
    return {shared};
  }
  return {made, true};
}

struct OwnDirectory {
  fs::path path;
  ~OwnDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TestPki make() {
  static OwnDirectory own;
  own.path = new_directory();
  const SetSource source = shared_set();
  std::error_code ec;
  fs::copy(source.dir, own.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "copying the certificates from " << source.dir << ": " << ec.message();
  if (source.own) fs::remove_all(source.dir, ec);
  return paths_in(own.path);
}

}  // namespace

const TestPki& test_pki() {
  static const TestPki pki = make();
  return pki;
}

}  // namespace quib::tls::test_support
