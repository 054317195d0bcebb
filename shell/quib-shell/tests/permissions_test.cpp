// The shell's enforcement of the system's permission model: add-on calls by grant, the scopes
// that add-ons check, and the asset route, with stand-in add-ons over a real data directory and
// a real HTTP exchange with the route.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "quib/codec/json.hpp"

#include "quib/permissions/catalogue.hpp"
#include "quib/shell/assets.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/permissions.hpp"
#include "shell_fixture.hpp"

namespace quib::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Reply = std::expected<std::string, std::string>;
using test_support::labelled;

// value() throws if the model does not resolve, so a broken model fails the test here rather than
// in a later comparison.
std::shared_ptr<const permissions::Authority> system_authority() {
  return std::make_shared<const permissions::Authority>(permissions::catalogue(),
                                                        permissions::resolved_model().value());
}

// Replies and errors both travel as JSON texts, so a plain word gains its quotes here: linux
// becomes "linux". dump() throws on bytes that are not UTF-8, which also bounds what
// read_text_file can return.
std::string json_text(std::string_view text) { return Json(text).dump(); }

// Stand-ins for the platform's add-ons, each checking its scope as the real ones must.
std::vector<Addon> stand_in_addons() {
  // A missing key reads as an empty string, which then goes to the scope check like any other
  // text; a value of another type makes value() throw. The lambda captures nothing, and the
  // handlers copy it, so they can outlive this function.
  auto text_arg = [](const Json& args, const char* key) { return args.value(key, std::string()); };
  Addon fs_addon{"fs", nullptr, {}};
  fs_addon.commands.emplace("read_text_file", [=](const Window& window, const Json& args) -> Reply {
    // The check comes before any file access, and the path opened below is the one scoped_path
    // returned, not the caller's argument.
    auto path = scoped_path(window.app(), "fs", text_arg(args, "path"));
    if (!path) return std::unexpected(json_text(path.error().message()));
    // A file that cannot be opened gives an empty text, not an error: the stream copy inserts
    // nothing, and the reply is an empty JSON string.
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    return json_text(text.str());
  });
  Addon opener{"opener", nullptr, {}};
  opener.commands.emplace("open_url", [=](const Window& window, const Json& args) -> Reply {
    // Nothing is opened here; the reply shows just that the scope let the URL through. It is the
    // JSON value null, hence no json_text, which would make a string of it.
    auto allowed = scoped_url(window.app(), "opener", text_arg(args, "url"));
    if (!allowed) return std::unexpected(json_text(allowed.error().message()));
    return "null";
  });
  opener.commands.emplace("open_path", [=](const Window& window, const Json& args) -> Reply {
    auto path = scoped_path(window.app(), "opener", text_arg(args, "path"));
    if (!path) return std::unexpected(json_text(path.error().message()));
    return "null";
  });
  Addon os{"os", nullptr, {}};
  // These two take no argument and check no scope, so a grant alone decides them. Both are
  // registered, so the refusal of arch under the system's model comes from the missing grant and
  // not from an unknown command.
  os.commands.emplace("os_type", [](const Window&, const Json&) -> Reply { return json_text("linux"); });
  os.commands.emplace("arch", [](const Window&, const Json&) -> Reply { return json_text("x86_64"); });
  return {std::move(fs_addon), std::move(opener), std::move(os)};
}

// Gives each test its own directory tree, an app over it and two windows. The files are chosen in
// pairs of permitted and refused places, and all of them exist, so a refusal cannot be mistaken
// for a missing file.
class PermissionsFixture : public ::testing::Test {
 protected:
  PermissionsFixture() {
    std::random_device random;
    // The random suffix keeps test processes that run at the same time out of each other's trees.
    root_ = fs::temp_directory_path() / ("quib-permissions-" + std::to_string(random()));
    data_ = root_ / "data";
    fs::create_directories(data_ / "responses");
    fs::create_directories(root_ / "resources" / "static");
    write(data_ / "responses" / "x", "body of x");
    write(data_ / "notes.txt", "notes");
    write(data_ / "db.sqlite", "SQLite format 3");
    write(data_ / "keystore.json", "{}");
    write(root_ / "resources" / "static" / "logo.svg", "<svg/>");
    write(root_ / "outside.txt", "outside");
    // The link lies in a permitted directory but leads to a refused file, so a check that looked
    // at the name alone would let it through.
    fs::create_symlink(data_ / "db.sqlite", data_ / "responses" / "db-link");
    // Replaces the placeholder app only now, when the directories it is given exist.
    app_ = App::create({data_.string(), (data_ / "logs").string(), (root_ / "resources").string()}, 2, 1);
    for (auto& addon : stand_in_addons()) app_.add_addon(std::move(addon));
    // Returns true for rpc alone, after replying; false leaves a command unhandled. The reply is
    // already a JSON text, quotes included.
    app_.set_invoke_handler([](Invocation& invocation) {
      if (invocation.cmd != "rpc") return false;
      invocation.reply("\"the application's own\"");
      return true;
    });
    main_ = app_.create_window(labelled("main_0")).value();
    other_ = app_.create_window(labelled("other_window_9")).value();
  }
  // The app is shut down before its directories go. The error_code overload keeps a failed removal
  // from throwing out of a destructor, which would end the program.
  ~PermissionsFixture() override {
    app_.shutdown();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

  // Turns the callback into a return value. The callback holds a reference to the local out, so
  // the reply has to come before invoke returns. The starting error is not a JSON text, so a call
  // left unanswered matches none of the expected replies.
  Reply call(const Window& window, std::string cmd, Json args = Json::object()) {
    Reply out = std::unexpected("no reply");
    app_.invoke({window, std::move(cmd), std::make_shared<Json>(std::move(args)), [&](Reply reply) { out = reply; }});
    return out;
  }

  fs::path root_, data_;
  // A placeholder until the constructor body has made the directories. The windows are declared
  // after the app and so are destroyed before it.
  App app_ = App::create({}, 1, 1);
  std::optional<Window> main_, other_;
};

TEST_F(PermissionsFixture, WithoutAModelNoAddonCommandRuns) {
  EXPECT_EQ(call(*main_, "plugin:os|os_type").error(),
            json_text("command plugin:os|os_type not allowed: the shell has no permission model"));
  // The application's own command needs no model; value_or turns an error into a plain mismatch.
  EXPECT_EQ(call(*main_, "rpc").value_or(""), "\"the application's own\"");
  // The scope check refuses by itself too, without a command around it. The next test reads this
  // same file once a model is in force.
  EXPECT_FALSE(scoped_path(app_, "fs", (data_ / "notes.txt").string()));
}

TEST_F(PermissionsFixture, GrantedCallsFromAnyWindowWithinTheirScopes) {
  ASSERT_TRUE(use_permissions(app_, system_authority()));
  // The first model stays: nothing can widen it later.
  auto again = use_permissions(app_, test_support::granting({"plugin:os|arch"}));
  // The refused model would have granted arch; the table below still expects arch to be refused,
  // so the second attempt must leave no trace.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a permission model is in force already");

  const std::string data = data_.string();
  struct Case {
    std::string cmd;
    Json args;
    Reply reply;
  };
  // Errors repeat the path as the caller wrote it: the link is named db-link, not db.sqlite, and
  // the ".." stays in data/../outside.txt. The text {w} stands for the window's label and is
  // filled in by the loop below.
  const Case cases[] = {
      {"plugin:os|os_type", Json::object(), json_text("linux")},
      {"plugin:os|arch", Json::object(),
       std::unexpected(json_text("command plugin:os|arch not allowed in window {w}: the front end has no grant for it"))},
      {"plugin:fs|read_text_file", {{"path", data + "/notes.txt"}}, json_text("notes")},
      {"plugin:fs|read_text_file", {{"path", data + "/responses/x"}}, json_text("body of x")},
      {"plugin:fs|read_text_file", {{"path", data + "/db.sqlite"}},
       std::unexpected(json_text("path not allowed by the fs scope: " + data + "/db.sqlite"))},
      {"plugin:fs|read_text_file", {{"path", data + "/keystore.json"}},
       std::unexpected(json_text("path not allowed by the fs scope: " + data + "/keystore.json"))},
      {"plugin:fs|read_text_file", {{"path", data + "/responses/db-link"}},
       std::unexpected(json_text("path not allowed by the fs scope: " + data + "/responses/db-link"))},
      {"plugin:fs|read_text_file", {{"path", data + "/../outside.txt"}},
       std::unexpected(json_text("path not allowed by the fs scope: " + data + "/../outside.txt"))},
      {"plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, "null"},
      {"plugin:opener|open_url", {{"url", "https://example.com"}}, "null"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       std::unexpected(json_text("URL not allowed by the opener scope: file:///etc/passwd"))},
      {"plugin:opener|open_path", {{"path", data + "/responses/x"}}, "null"},
      {"plugin:opener|open_path", {{"path", "/etc/passwd"}},
       std::unexpected(json_text("path not allowed by the opener scope: /etc/passwd"))},
      {"rpc", Json::object(), "\"the application's own\""},
  };
  // Both windows run the same table, so the label may change the wording of a refusal but not its
  // outcome.
  for (const Window* window : {&*main_, &*other_}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(window->label() + " " + c.cmd + " " + c.args.dump());
      // A copy, since the table serves both windows. For main_0, "in window {w}:" becomes "in
      // window main_0:"; the 3 is the length of the mark.
      Reply expected = c.reply;
      if (!expected) {
        auto at = expected.error().find("{w}");
        if (at != std::string::npos) expected.error().replace(at, 3, window->label());
      }
      EXPECT_EQ(call(*window, c.cmd, c.args), expected);
    }
  }
}

// One HTTP exchange over a plain socket, so that the request target goes out exactly as written.
struct HttpAnswer {
  // Stays 0 when no complete answer came: the connection failed, or the text ended before the
  // blank line after the headers.
  int status = 0;
  std::string head;
  std::string body;
};
// Reads until the server closes, so a request should ask for "Connection: close"; otherwise the
// exchange lasts until the receive timeout.
HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpAnswer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  // Bounds each read to five seconds: a silent server makes read return -1, which ends the loop
  // and fails the test instead of hanging it.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)!::write(fd, request.data(), request.size());
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  auto split = text.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters and the status 3 more, so 12 are needed before substr(9, 3) can
  // yield 200. The body starts 4 past the split, after the blank line.
  if (text.size() < 12 || split == std::string::npos) return answer;
  answer.status = std::stoi(text.substr(9, 3));
  answer.head = text.substr(0, split);
  answer.body = text.substr(split + 4);
  return answer;
}

TEST_F(PermissionsFixture, TheAssetRouteServesResponseBodiesFromAnOriginOfItsOwn) {
  // The scope goes straight to the server; this test puts no permission model in force.
  const permissions::AddonScope scope{
      {permissions::ScopeEntry::path("$APPDATA/responses/*"), permissions::ScopeEntry::path("$RESOURCE/static/*")}, {}};
  const std::string token = random_token();
  auto started = AssetServer::start(app_, scope, token);
  ASSERT_TRUE(started) << started.error().text;
  auto& assets = **started;
  auto ipc = IpcServer::start(app_, random_token());
  ASSERT_TRUE(ipc);

  const std::string host = "127.0.0.1:" + std::to_string(assets.port());
  // A default argument cannot name the local host, so an empty header stands for it.
  auto get = [&](const std::string& target, const std::string& method = "GET", std::string host_header = "") {
    return http_exchange(assets.port(), method + " " + target + " HTTP/1.1\r\nHost: " +
                                            (host_header.empty() ? host : host_header) + "\r\nConnection: close\r\n\r\n");
  };
  // The absolute path follows the token directly and brings its own slash: /token/tmp/... for a
  // file under /tmp.
  const std::string base = "/" + token;
  const std::string data = data_.string();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {base + data + "/responses/x", 200, "body of x"},
      {base + (root_ / "resources" / "static" / "logo.svg").string(), 200, "<svg/>"},
      {base + data + "/db.sqlite", 403, "path not allowed by the asset scope: " + data + "/db.sqlite"},
      {base + data + "/responses/../db.sqlite", 403, "path not allowed by the asset scope: " + data + "/responses/../db.sqlite"},
      {base + data + "/responses/%2e%2e/db.sqlite", 403, "path not allowed by the asset scope: " + data + "/responses/../db.sqlite"},
      {base + data + "/responses/db-link", 403, "path not allowed by the asset scope: " + data + "/responses/db-link"},
      {base + data + "/notes.txt", 403, "path not allowed by the asset scope: " + data + "/notes.txt"},
      {base + data + "/responses/missing", 404, "not found"},
      {base + data + "/responses", 403, "path not allowed by the asset scope: " + data + "/responses"},
      {base + data + "/responses/x%00", 400, "malformed path"},
      {"/" + random_token() + data + "/responses/x", 404, "not found"},
      {data + "/responses/x", 404, "not found"},
      {"/" + token, 404, "not found"},
  };
  // Refusals must carry the policy header just as served bodies do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_NE(answer.head.find("Content-Security-Policy: " + std::string(kAssetPolicy)), std::string::npos);
  }
  auto served = get(base + data + "/responses/x");
  EXPECT_NE(served.head.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(served.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(get(base + data + "/responses/x", "POST").status, 405);
  // HEAD announces the 9 bytes of "body of x" but sends none of them.
  auto head = get(base + data + "/responses/x", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 9"), std::string::npos);
  EXPECT_EQ(head.body, "");
  // Another host name resolving here (DNS rebinding) is refused.
  EXPECT_EQ(get(base + data + "/responses/x", "GET", "evil.example:" + std::to_string(assets.port())).status, 403);

  // The URL a front end is given, and the origin it lives on: not the shell's own, and the IPC
  // channel (the way to `rpc`) refuses a page of that origin.
  EXPECT_EQ(assets.url_for(data_ / "responses" / "x"), assets.origin() + base + data + "/responses/x");
  // Slashes stay, the space becomes %20 and ü its two UTF-8 bytes. This path is outside the scope,
  // so being given a URL grants nothing.
  EXPECT_EQ(assets.url_for("/a b/ü"), assets.origin() + base + "/a%20b/%C3%BC");
  EXPECT_NE(assets.origin(), kShellOrigin);
  EXPECT_NE(assets.port(), (*ipc)->port());
  // Both connections use the right token and differ in origin alone, so the origin must be what
  // decides.
  auto from_asset_page = IpcClient::connect((*ipc)->port(), {(*ipc)->token(), "", assets.origin(), std::chrono::seconds(5)});
  ASSERT_FALSE(from_asset_page);
  auto from_shell_page = IpcClient::connect((*ipc)->port(), {(*ipc)->token(), "", std::string(kShellOrigin), std::chrono::seconds(5)});
  EXPECT_TRUE(from_shell_page);

  assets.stop();
  // Status 0: after stop, no complete answer comes back.
  EXPECT_EQ(get(base + data + "/responses/x").status, 0);
  (*ipc)->stop();
}

TEST_F(PermissionsFixture, TheAssetRouteBoundsItsConnectionsWithoutLettingIdleOnesCrowdOutABody) {
  const permissions::AddonScope scope{{permissions::ScopeEntry::path("$APPDATA/responses/*")}, {}};
  const std::string token = random_token();
  auto assets = AssetServer::start(app_, scope, token);
  ASSERT_TRUE(assets);
  const std::string request = "GET /" + token + data_.string() + "/responses/x HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string((*assets)->port()) + "\r\nConnection: close\r\n\r\n";
  // More idle connections than the server keeps: the ones that waited longest are closed to
  // make room, and a body is still served at once, again and again.
  std::vector<int> idle;
  // These connections send nothing and stay open on this side, so any closing comes from the
  // server.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((*assets)->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  // The server accepts in the order the connections came: these before any below.
  for (int round = 0; round < 3; ++round) {
    auto answer = http_exchange((*assets)->port(), request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "body of x");
  }
  // The first connections were closed by the server: reading them ends at once.
  char byte;
  // A result of 0 is an orderly close by the peer. No timeout is set on this socket, so a
  // connection still open would block here.
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace quib::shell
