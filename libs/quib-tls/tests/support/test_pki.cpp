#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace quib::tls::test_support {

void run_or_fail(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

namespace {

TestPki make() {
  TestPki pki;
  pki.dir = std::filesystem::temp_directory_path() /
            ("quib-pki-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(pki.dir);
  auto p = [&](const char* name) { return pki.dir / name; };
  pki.ca_cert = p("ca.pem");
  pki.server_cert = p("server.pem");
  pki.server_key = p("server.key");
  pki.self_signed_cert = p("self.pem");
  pki.self_signed_key = p("self.key");
  pki.client_cert = p("client.pem");
  pki.client_key = p("client.key");
  pki.client_rsa_key = p("client-rsa.key");
  pki.client_p12 = p("client.p12");
  pki.client_p12_secret = p("client-secret.p12");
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
  run_or_fail("openssl req -newkey rsa:2048 -nodes -subj /CN=" + pki.client_cn + " -keyout " + d +
              "client.key -out " + d + "client.csr");
  run_or_fail("openssl x509 -req -days 2 -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
              "ca.key -CAcreateserial -out " + d + "client.pem");
  run_or_fail("openssl rsa -traditional -in " + d + "client.key -out " + d + "client-rsa.key");
  run_or_fail("openssl pkcs12 -export -passout pass: -in " + d + "client.pem -inkey " + d +
              "client.key -out " + d + "client.p12");
  run_or_fail("openssl pkcs12 -export -passout pass:secret -in " + d + "client.pem -inkey " + d +
              "client.key -out " + d + "client-secret.p12");
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  static const TestPki pki = make();
  return pki;
}

}  // namespace quib::tls::test_support
