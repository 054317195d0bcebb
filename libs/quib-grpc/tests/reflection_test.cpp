// The reflection road against our test server: v1, the fall-back to v1alpha, imports fetched by
// name, cycles and chains, metadata, TLS, time limits, and the handle's lock while it waits.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include "quib/grpc/handle.hpp"
#include "quib/tls/tls.hpp"
#include "support/grpc_test_server.hpp"
#include "support/test_pki.hpp"

namespace quib::grpc {
namespace {

using test_support::LogCapture;
using test_support::TestServer;
using test_support::test_protoc;

// The request the tests start from: certificate validation is on and no client certificate is set,
// so a test changes just the fields it is about. The default id is the one the tests later hand to
// get_pool, which must be given the same id and address to find the pool.
PoolRequest reflection_request(std::string uri, std::string id = "gr_1") {
  return PoolRequest{std::move(id), std::move(uri), {}, {}, 0, true, std::nullopt};
}

// Keeps the order the handle returned, so a comparison with a literal list checks the order of the
// services as well as their names.
std::vector<std::string> names(const std::vector<ServiceDefinition>& services) {
  std::vector<std::string> out;
  for (const auto& service : services) out.push_back(service.name);
  return out;
}

// A port that takes connections and never says a word.
class SilentListener {
 public:
  // The kernel completes TCP handshakes for a listening socket up to its backlog, without accept
  // being called. A client therefore connects, sends its bytes and waits for an answer that
  // doesn't come, which is a different failure from a refused connection.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname
    // reads the choice back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // An in-out argument: it must hold the size of the buffer before the call.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Blocks until a connection waits to be accepted (it stays waiting).
  bool wait_for_connection() const {
    // A listening socket polls readable when a connection is ready to be accepted.
    pollfd waiting{fd_, POLLIN, 0};
    int ready = 0;
    // A signal may interrupt the poll, which is then started again with the full 30 seconds.
    do {
      ready = ::poll(&waiting, 1, 30'000);
    } while (ready < 0 && errno == EINTR);
    // A timeout gives 0 and an error a negative number, so both come out as false.
    return ready > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Reflection, AV1ServerListsItsServicesWithTheirMethods) {
  TestServer server({"--reflection", "v1"});
  GrpcHandle handle(test_protoc());
  auto services = handle.services(reflection_request(server.url()));
  ASSERT_TRUE(services) << services.error().message();
  // Stops the test here on a mismatch, since the next line indexes the first service.
  ASSERT_EQ(names(*services), (std::vector<std::string>{"quib.test.Echo", "quib.test.Health"}));
  const auto& echo = (*services)[0].methods;
  ASSERT_EQ(echo.size(), 4u);
  // Pairs of (client streaming, server streaming): unary, server streaming, client streaming, then
  // both ways. Echo's methods must come back in this order.
  const std::pair<bool, bool> kinds[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (std::size_t i = 0; i < echo.size(); ++i) {
    EXPECT_EQ(std::make_pair(echo[i].client_streaming, echo[i].server_streaming), kinds[i]) << echo[i].name;
  }
  // The first method's schema points at Any through its $defs, so a type from an imported file
  // made it into the schema.
  EXPECT_NE(echo[0].schema.find("\"#/$defs/google.protobuf.Any\""), std::string::npos) << echo[0].schema;
  // Listing the services leaves the built pool in the handle, found again by id, address and an
  // empty file list.
  EXPECT_TRUE(handle.get_pool("gr_1", server.url(), {}));
}

TEST(Reflection, AV1alphaOnlyServerIsAskedAfterOneLoggedFallBack) {
  TestServer server({"--reflection", "v1alpha"});
  GrpcHandle handle(test_protoc());
  // Capturing has to begin before the call, as the fall-back is logged while the services are
  // being listed.
  LogCapture client_log("quib_grpc::client");
  auto services = handle.services(reflection_request(server.url()));
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(names(*services), (std::vector<std::string>{"quib.test.Echo", "quib.test.Health"}));
  // One list and two file requests went through one client: one fall-back.
  EXPECT_EQ(client_log.count("gRPC schema reflection falling back to v1alpha"), 1) << client_log.text();
}

TEST(Reflection, AServerWithoutReflectionEndsWithTheV1alphaStatus) {
  TestServer server({"--reflection", "none"});
  GrpcHandle handle(test_protoc());
  auto services = handle.services(reflection_request(server.url()));
  ASSERT_FALSE(services);
  // Just the start is compared, because the rest of the text may come from the server.
  EXPECT_TRUE(services.error().message().starts_with("GRPC error: Unimplemented (12)")) << services.error().message();
  // A failed reflection must leave no pool behind under this key.
  EXPECT_FALSE(handle.get_pool("gr_1", server.url(), {}));
}

TEST(Reflection, ImportsTheServerLeftOutAreFetchedByName) {
  TestServer server({"--omit-imports", "--chain", "5"});
  GrpcHandle handle(test_protoc());
  auto services = handle.services(reflection_request(server.url()));
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(names(*services), (std::vector<std::string>{"quib.test.Echo", "quib.test.Health", "quib.chain.Top"}));
  // Service names alone don't show which files were fetched, so the pool's own file list is looked
  // at. The two google files and the chain link are imports the server left out of its answers.
  const auto files = handle.get_pool("gr_1", server.url(), {})->file_names();
  for (const char* name : {"google/protobuf/any.proto", "google/protobuf/timestamp.proto", "quib/chain/link4.proto"}) {
    EXPECT_NE(std::ranges::find(files, name), files.end()) << name;
  }
}

TEST(Reflection, TheWalkOverLeftOutImportsIsBounded) {
  TestServer server({"--omit-imports", "--chain", "8"});
  Limits limits;
  // Counts answers followed in depth, not files: the log line expected below speaks of 3 answers.
  // The chain of 5 in the test above resolves under the default limits, while this one of 8 has to
  // hit the bound.
  limits.import_depth = 3;
  GrpcHandle handle(test_protoc(), limits);
  LogCapture reflection_log("quib_grpc::reflection");
  auto services = handle.services(reflection_request(server.url()));
  ASSERT_TRUE(services) << services.error().message();
  // The chain's top cannot be resolved without its far imports; the rest is listed.
  EXPECT_EQ(names(*services), (std::vector<std::string>{"quib.test.Echo", "quib.test.Health"}));
  // The call itself succeeds, so the log is where a user can learn why quib.chain.Top is missing.
  EXPECT_NE(reflection_log.text().find("quib/chain/link4.proto: imports left out past 3 answers deep"), std::string::npos)
      << reflection_log.text();
}

// A file that imports itself can't be placed after its own import. It is dropped with a log line,
// and the services that don't need it are still listed.
TEST(Reflection, AFileThatImportsItselfIsLeftOutWithCycleDetected) {
  TestServer server({"--cycle"});
  GrpcHandle handle(test_protoc());
  LogCapture reflection_log("quib_grpc::reflection");
  auto services = handle.services(reflection_request(server.url()));
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(names(*services), (std::vector<std::string>{"quib.test.Echo", "quib.test.Health"}));
  EXPECT_NE(reflection_log.text().find("Cycle detected; left out: quib/cycle/loop.proto"), std::string::npos)
      << reflection_log.text();
}

TEST(Reflection, MetadataGoesWithEveryRequest) {
  TestServer server({"--require", "authorization=Bearer t", "--require", "x-row=1"});
  GrpcHandle handle(test_protoc());
  auto request = reflection_request(server.url());
  auto refused = handle.services(request);
  ASSERT_FALSE(refused);
  // This status gets a fixed text of its own, unlike Unimplemented above, which shows its name and
  // code.
  EXPECT_EQ(refused.error().message(), "GRPC error: Authentication failed");

  // The capital in "Authorization" is deliberate: keys are lower-cased on the way out, so the
  // server's demand for "authorization" is met.
  request.metadata = {{"Authorization", "Bearer t"}, {"x-row", "1"}};
  auto services = handle.services(request);
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(services->size(), 2u);

  // The value is valid base64, so the refusal can be due to nothing but the "-bin" key.
  request.metadata = {{"x-row-bin", "AA=="}};
  auto invalid = handle.services(request);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid gRPC metadata key name");
}

TEST(Reflection, TlsWithValidationOffTakesASelfSignedServerAndWithItOnRefusesIt) {
  const auto& pki = tls::test_support::test_pki();
  TestServer server({"--tls", pki.self_signed_cert.string(), pki.self_signed_key.string()});
  GrpcHandle handle(test_protoc());
  LogCapture transport_log("quib_grpc::transport");
  auto request = reflection_request(server.url(true));
  request.validate_certificates = false;
  auto services = handle.services(request);
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ(services->size(), 2u);
  EXPECT_NE(transport_log.text().find("Created gRPC client validate_certs=false client_cert=false"), std::string::npos);

  // Same id and address as the call that just succeeded, with one flag changed. What was set up
  // without validation must not serve a request that asks for it.
  request.validate_certificates = true;
  auto refused = handle.services(request);
  ASSERT_FALSE(refused);
  // A failed TLS handshake reads the same as a port nobody listens on.
  EXPECT_EQ(refused.error().message(), "GRPC error: Failed to connect to endpoint");

  // A client certificate that does not load fails before any traffic.
  request.validate_certificates = false;
  // Validation is off again, so the server's certificate can't be the cause and the missing files
  // are what fails.
  request.client_certificate = tls::ClientCertificateConfig{"/no/such.crt", "/no/such.key", std::nullopt, std::nullopt};
  auto broken = handle.services(request);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::TlsError);
}

// gRPC trusts the roots HTTPS and WSS trust, those SSL_CERT_FILE names, and sees the file change.
TEST(Reflection, TlsTrustsTheRootsFileAndSeesItRewritten) {
  const auto& pki = tls::test_support::test_pki();
  // Two servers with different issuers: whichever certificate is in the roots file, one server
  // must be reached and the other refused.
  TestServer self_signed({"--tls", pki.self_signed_cert.string(), pki.self_signed_key.string()});
  TestServer ca_signed({"--tls", pki.server_cert.string(), pki.server_key.string()});
  const auto roots = pki.dir / "grpc-roots.pem";
  const auto trust = [&](const std::filesystem::path& cert) {
    // A new file put in place, as a bundle is updated.
    const auto next = pki.dir / "grpc-roots.pem.next";
    std::filesystem::copy_file(cert, next, std::filesystem::copy_options::overwrite_existing);
    // A rename within one directory swaps the file in a single step, so a reader finds either the
    // old roots or the new ones, not a half-written file.
    std::filesystem::rename(next, roots);
  };
  trust(pki.self_signed_cert);
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  // Built after the roots file exists and the variable is set, and kept for both halves of the
  // test, so the change has to be noticed by a live handle.
  GrpcHandle handle(test_protoc());
  // Uses the default request, which validates certificates; any error counts as not reached.
  const auto reaches = [&](const TestServer& server) {
    auto services = handle.services(reflection_request(server.url(true)));
    return services.has_value();
  };
  EXPECT_TRUE(reaches(self_signed));
  EXPECT_FALSE(reaches(ca_signed));
  trust(pki.ca_cert);
  EXPECT_TRUE(reaches(ca_signed));
  // This server was accepted a moment ago, so the refusal shows that the earlier trust was not
  // kept.
  EXPECT_FALSE(reaches(self_signed));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(Reflection, AClosedPortAndASilentOneFailWithinTheTimeLimit) {
  Limits limits;
  limits.reflection_request = std::chrono::milliseconds(500);
  GrpcHandle handle(test_protoc(), limits);
  // Relies on nothing listening on port 1, which makes the connection fail at once instead of
  // running into the limit.
  auto closed = handle.services(reflection_request("http://127.0.0.1:1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "GRPC error: Failed to connect to endpoint");

  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  auto waited = handle.services(reflection_request(silent.url()));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "GRPC error: Deadline exceeded");
  // Ten times the 500 ms limit, which leaves room for a slow machine and still catches a limit
  // that is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Reflection, AReflectionWaitingOnTheNetworkHoldsUpNoOtherCommand) {
  Limits limits;
  // Long enough for the second command to finish while the first still waits; with a short limit
  // the first could end early and the check on it would fail.
  limits.reflection_request = std::chrono::seconds(5);
  GrpcHandle handle(test_protoc(), limits);
  SilentListener silent;
  TestServer server;
  // Declared after the handle, the listener and the server, so it is destroyed before them. The
  // future of std::async blocks in its destructor until the task ends, which keeps the captured
  // references valid even if an ASSERT leaves the test early.
  auto waiting = std::async(std::launch::async, [&] { return handle.services(reflection_request(silent.url(), "slow")); });
  // Without this wait the second command might run before the first had reached the network, and
  // the test would prove nothing.
  EXPECT_TRUE(silent.wait_for_connection()) << "the slow reflection never connected";
  auto other = handle.connect(reflection_request(server.url(), "other"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->use_reflection());
  // The other command built its pool and connected while the first still waits on the network.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Waits for the slow call to end; the silent port gives it no answer, so it must end in an
  // error.
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace quib::grpc
