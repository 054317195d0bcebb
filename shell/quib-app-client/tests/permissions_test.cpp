// The program's permission model in force: the front end's grants over the real IPC channel,
// the data directory's private files out of every scope, and the asset route the program
// announces in its connection file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_fixture.hpp"
#include "program_fixture.hpp"
#include "quib/app_client/permissions.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/permissions/catalogue.hpp"
#include "quib/shell/permissions.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = codec::Json;

TEST(AppPermissions, ThePrivateFilesOfTheDataDirectoryAreInNoScope) {
  AppFixture fixture(false);
  const fs::path data = fixture.app().paths().data_dir;
  // The key, the connection file, the databases with their side files, and the instance's lock and
  // socket: each name is tried under both scopes, since a path refused by one could still be let
  // through by the other.
  for (auto name : {std::string(keystore::kKeyFileName), std::string(shell::kConnectionFileName),
                    std::string("db.sqlite"), std::string("db.sqlite-wal"), std::string("blobs.sqlite-shm"),
                    std::string("instance.lock"), std::string("instance.sock")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(shell::scoped_path(fixture.app(), "fs", (data / name).string()));
    EXPECT_FALSE(shell::scoped_path(fixture.app(), "opener", (data / name).string()));
  }
  // Nothing has been written at this path by the test: the question is whether the scope admits
  // it.
  EXPECT_TRUE(shell::scoped_path(fixture.app(), "fs", (data / "responses" / "body").string()));
  // The directory itself may be opened, although the files named above may not.
  EXPECT_TRUE(shell::scoped_path(fixture.app(), "opener", data.string()));
  // The configured asset scope is the stored bodies and the static resources, in that order.
  EXPECT_EQ(asset_scope(generated_context()->config).allowed,
            (std::vector{permissions::ScopeEntry::path("$APPDATA/responses/*"),
                         permissions::ScopeEntry::path("$RESOURCE/static/*")}));
}

// GET of `target` with "Connection: close", the status of the answer (0: no answer).
int http_status(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Both the port and the address go into the structure in network byte order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buffer[4096];
    // "Connection: close" makes the server's close the end of the answer, so the loop reads until
    // read gives 0, or -1 on an error, without looking at a length.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the digits
  // stand at 9 to 11 and at least twelve characters are needed.
  return text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0;
}

using ProgramPermissions = test_support::ProgramFixture;

TEST_F(ProgramPermissions, TheRunningProgramEnforcesGrantsAndServesBodiesFromItsAssetRoute) {
  auto info = start_app();
  ASSERT_TRUE(info) << read_file(dir_ / "app.err");

  auto client = shell::IpcClient::connect(info->port, {info->token, "", std::string(shell::kShellOrigin), std::chrono::seconds(30)});
  ASSERT_TRUE(client) << client.error().text;
  // Sends one message and waits for its answer. Messages without an "id" are no answers and are
  // passed over; a failed receive gives a text that equals none of the expected objects, so the
  // comparison fails instead of looping on.
  auto exchange = [&](const std::string& message) {
    EXPECT_TRUE(client->send_text(message));
    for (;;) {
      auto reply = client->receive();
      if (!reply) return Json("receive failed");
      auto json = Json::parse(*reply);
      if (json.contains("id")) return json;
    }
  };
  EXPECT_EQ(exchange(R"({"id":1,"cmd":"plugin:quib-mac-window|set_title","args":{"title":"T"}})"),
            Json::parse(R"({"id":1,"ok":null})"));
  EXPECT_EQ(exchange(R"({"id":2,"cmd":"plugin:updater|check","args":{}})"),
            Json::parse(R"({"id":2,"error":"command plugin:updater|check not allowed in window main_0: the front end has no grant for it"})"));

  // "http://127.0.0.1:<port>/<token>"
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(info->assets.starts_with(prefix)) << info->assets;
  auto slash = info->assets.find('/', prefix.size());
  ASSERT_NE(slash, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::stoi(info->assets.substr(prefix.size(), slash - prefix.size())));
  const std::string base = info->assets.substr(slash);
  EXPECT_NE(port, info->port);
  fs::create_directories(data_dir() / "responses");
  // The unnamed stream is closed at the end of this statement, so the body is in the file before
  // it is asked for.
  std::ofstream(data_dir() / "responses" / "x") << "body";
  // The absolute path starts with a slash and can follow the base directly: "/abc" and "/tmp/d"
  // make "/abc/tmp/d/responses/x".
  const std::string data = fs::canonical(data_dir()).string();
  EXPECT_EQ(http_status(port, base + data + "/responses/x"), 200);
  // The answer is 403 and not 404: the path is refused for lying outside the scope, whether or not
  // a file is there.
  EXPECT_EQ(http_status(port, base + data + "/db.sqlite"), 403);

  client->close();
  EXPECT_EQ(stop_app(), 0);
}

}  // namespace
}  // namespace quib::app_client
