// The `quib` program's files as another local user would meet them: what a fresh start creates
// is its user's alone, an open data directory is tightened, two copies keep two logs, the log
// is plain text, and a log file on a full device is reported once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quib/codec/json.hpp"

#include "program_fixture.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 01000;
}

// Every file and directory below `dir` (itself included) whose mode lets anyone but its owner
// in: directories must be 0700 and regular files 0600. Also lists them all in `listing`.
std::vector<std::string> open_to_others(const fs::path& dir, std::string& listing) {
  std::vector<std::string> open;
  auto check = [&](const fs::directory_entry& entry) {
    unsigned mode = mode_of(entry.path());
    char line[32];
    std::snprintf(line, sizeof line, "%04o ", mode);
    listing += line + entry.path().string() + "\n";
    bool is_dir = entry.is_directory() && !entry.is_symlink();
    bool fine = is_dir ? mode == 0700 : entry.is_regular_file() ? mode == 0600 : (mode & 077) == 0;
    if (!fine) open.push_back(entry.path().string());
  };
  check(fs::directory_entry(dir));
  for (const auto& entry : fs::recursive_directory_iterator(dir)) check(entry);
  return open;
}

// Whether the account "nobody" can read `path` (runuser, as root). None when that cannot be
// tried here: not root, no runuser, or nobody cannot read even a world-readable file.
std::optional<bool> nobody_reads(const fs::path& path, const fs::path& scratch) {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser")) return std::nullopt;
  auto try_read = [](const fs::path& file) {
    std::string command = "/usr/sbin/runuser -u nobody -- /bin/cat '" + file.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms(0755));
  std::ofstream(scratch / "control") << "readable";
  fs::permissions(scratch / "control", fs::perms(0644));
  if (!try_read(scratch / "control")) return std::nullopt;
  return try_read(path);
}

class PrivateFiles : public test_support::ProgramFixture {};

TEST_F(PrivateFiles, AFreshStartLeavesEveryFileToItsOwnerAndAPlainLog) {
  // The default places: no data directory named, so the log lives in the state directory.
  env_ = {"XDG_DATA_HOME=" + (dir_ / "share").string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
          "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
  const fs::path data = dir_ / "share/app.quib.desktop";
  const fs::path logs = dir_ / "state/app.quib.desktop/logs";
  http::test_support::Server server([](const http::test_support::Request&) {
    return http::test_support::reply("the secret body", 200, {{"Content-Type", "text/plain"}});
  });

  running_ = spawn({}, "app");
  std::optional<shell::ConnectionInfo> info;
  for (int i = 0; i < 1200 && !info; ++i) {
    if (auto read = shell::read_connection_file(data / "ipc.json")) {
      info = *read;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(info) << read_file(dir_ / "app.out") << read_file(dir_ / "app.err");
  auto call = [&](const std::string& command, const std::string& args) {
    auto client = shell::IpcClient::connect(info->port, {info->token, "", "", std::chrono::seconds(60)});
    EXPECT_TRUE(client) << client.error().text;
    auto reply = client ? client->rpc(command, args) : std::unexpected(std::string("no client"));
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? Json::parse(*reply) : Json();
  };
  call("models_upsert", R"({"model":{"model":"workspace","id":"wk_private","name":"P"}})");
  call("models_upsert", R"({"model":{"model":"http_request","id":"rq_private","workspaceId":"wk_private","url":")" +
                            server.url("/") + R"("}})");
  auto response = call("cmd_send_http_request", R"({"requestId":"rq_private"})");
  ASSERT_EQ(response["status"], 200) << response;
  const fs::path body = response["bodyPath"].get<std::string>();
  ASSERT_TRUE(fs::exists(body));

  // While it runs: databases with their journals, the body, the log, the connection file.
  std::string listing;
  EXPECT_EQ(open_to_others(data, listing), std::vector<std::string>{}) << listing;
  EXPECT_EQ(open_to_others(logs, listing), std::vector<std::string>{}) << listing;
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "blobs.sqlite", "ipc.json", "instance.sock"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << " is missing from\n" << listing;
  }
  for (const fs::path& secret : {data / "db.sqlite", body, logs / "Quib.log"}) {
    if (auto read = nobody_reads(secret, dir_ / "scratch")) {
      EXPECT_FALSE(*read) << "another user reads " << secret;
    }
  }

  EXPECT_EQ(stop_app(), 0);
  const std::string log = read_file(logs / "Quib.log");
  EXPECT_NE(log.find("[INFO][quib_app_client] Stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no terminal codes in the file";
  EXPECT_EQ(read_file(dir_ / "app.out").find('\x1b'), std::string::npos)
      << "nor in standard output when it is not a terminal";
}

TEST_F(PrivateFiles, AnOpenDataDirectoryIsTightenedWithOneWarning) {
  fs::create_directories(data_dir() / "exports");
  std::ofstream(data_dir() / "exports/old.json") << "{}";
  for (const auto& [path, mode] : {std::pair{data_dir(), 0755u}, {data_dir() / "exports", 0775u},
                                   {data_dir() / "exports/old.json", 0644u}}) {
    fs::permissions(path, fs::perms(mode));
  }
  auto settings = run({"call", "models_get_settings", "{}"});
  ASSERT_EQ(settings.code, 0) << settings.err;

  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "exports"), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "exports/old.json"), 0600u);
  const std::string log = read_file(data_dir() / "logs/Quib.log");
  EXPECT_EQ(count_of(log, "[WARN]"), 1u) << log;
  EXPECT_NE(log.find(data_dir().string() + " was open to other users (mode 0755)"), std::string::npos) << log;

  // Once tightened, nothing more is said.
  ASSERT_EQ(run({"call", "models_get_settings", "{}"}).code, 0);
  EXPECT_EQ(count_of(read_file(data_dir() / "logs/Quib.log"), "[WARN]"), 1u);
}

TEST_F(PrivateFiles, TwoCopiesOnTwoDataDirectoriesWriteTwoLogs) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  // A second copy on another data directory, same state directory.
  const fs::path other = dir_ / "other";
  env_[0] = "QUIB_DATA_DIR=" + other.string();
  pid_t second = spawn({}, "second");
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    ready = shell::read_connection_file(other / "ipc.json").has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(second, SIGTERM);
  int status = 0;
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(ready) << read_file(dir_ / "second.err");
  EXPECT_EQ(stop_app(), 0);

  const std::string first_log = read_file(data_dir() / "logs/Quib.log");
  const std::string second_log = read_file(other / "logs/Quib.log");
  EXPECT_EQ(count_of(first_log, "with data directory "), 1u) << first_log;
  EXPECT_EQ(count_of(second_log, "with data directory "), 1u) << second_log;
  EXPECT_NE(first_log.find("with data directory " + data_dir().string()), std::string::npos);
  EXPECT_NE(second_log.find("with data directory " + other.string()), std::string::npos);
}

TEST_F(PrivateFiles, ALogFileOnAFullDeviceIsReportedOnceAndTheCallGoesOn) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  fs::create_directories(data_dir() / "logs");
  fs::permissions(data_dir(), fs::perms(0700));
  fs::permissions(data_dir() / "logs", fs::perms(0700));
  fs::create_symlink("/dev/full", data_dir() / "logs/Quib.log");
  // In-process, the migrations of a first start write dozens of lines.
  auto settings = run({"call", "models_get_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.err;
  EXPECT_EQ(Json::parse(settings.out)["model"], "settings");
  EXPECT_EQ(count_of(settings.err, "The log file cannot be written ("), 1u) << settings.err;
  EXPECT_NE(settings.err.find("No space left on device"), std::string::npos) << settings.err;
  // That report and the note of which data directory the in-process call used, nothing more.
  EXPECT_EQ(count_of(settings.err, "\n"), 2u) << settings.err;
  EXPECT_EQ(count_of(settings.err, "ran in-process on data directory"), 1u) << settings.err;
}

}  // namespace
}  // namespace quib::app_client
