// The `quib` program killed with SIGKILL as soon as a sync apply of 3,000 records has been
// answered, as a process driven by `quib call`: the next start answers, the store passes
// `PRAGMA integrity_check` and holds every record the apply wrote, both for a fresh database and
// for one that already held the records and had each of them rewritten.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quib/codec/json.hpp"

#include "program_fixture.hpp"
#include "quib/database/sqlite.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kRecords = 3'000;
constexpr std::string_view kWorkspace = "wk_SyncKill01";

class SyncKillTest : public test_support::ProgramFixture {
 protected:
  fs::path sync_dir() const { return dir_ / "sync"; }

  // The workspace's file and kRecords request files, each name starting with `tag` and each
  // description a few hundred bytes long, so that the apply spans many pages.
  void write_files(const std::string& tag) const {
    fs::create_directories(sync_dir());
    std::ofstream(sync_dir() / ("quib." + std::string(kWorkspace) + ".json"))
        << Json{{"model", "workspace"}, {"id", kWorkspace}, {"name", "Sync kill"}}.dump();
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "rq_synckill" + std::to_string(i);
      std::ofstream(sync_dir() / ("quib." + id + ".json"))
          << Json{{"model", "http_request"},
                  {"id", id},
                  {"workspaceId", kWorkspace},
                  {"name", tag + " " + std::to_string(i)},
                  {"url", "http://127.0.0.1:9/" + std::to_string(i)},
                  {"description", tag + std::string(300 + tag.size() * 40, 'd')}}
                 .dump();
    }
  }

  // `quib call` with the argument in a file (the operations are megabytes); the answer's text,
  // which is passed on as it is: parsing it here would take longer than the apply.
  std::string call(const std::string& command, const std::string& argument) {
    const fs::path file = dir_ / "argument.json";
    std::ofstream(file) << argument;
    auto result = run({"call", command, "@" + file.string()});
    EXPECT_EQ(result.code, 0) << command << ": " << result.err;
    return result.out;
  }

  // What the calculation finds for the sync directory, applied: `kind` is the one operation
  // expected, `count` times. The apply has answered when this returns.
  void calculate_and_apply(const std::string& calculation, const std::string& kind, int count) {
    const std::string dir = Json(sync_dir().string()).dump();
    const std::string ops = calculation == "cmd_sync_calculate_fs"
                                ? call(calculation, R"({"dir":)" + dir + "}")
                                : call(calculation, R"({"workspaceId":")" + std::string(kWorkspace) +
                                                        R"(","syncDir":)" + dir + "}");
    int found = 0;
    const std::string op = "{\"type\":\"" + kind + "\"";
    for (auto at = ops.find(op); at != std::string::npos; at = ops.find(op, at + 1)) ++found;
    ASSERT_EQ(found, count) << ops.substr(0, 500);
    EXPECT_EQ(call("cmd_sync_apply", R"({"workspaceId":")" + std::string(kWorkspace) + R"(","syncDir":)" + dir +
                                         R"(,"syncOps":)" + ops + "}"),
              "null\n");
  }

  void kill_copy() {
    ASSERT_EQ(::kill(running_, SIGKILL), 0);
    ::waitpid(running_, nullptr, 0);
    running_ = 0;
    fs::remove(data_dir() / "ipc.json");  // the killed copy's, which a start would take as its own
  }

  // A start on what the kill left answers; the store is whole and every record carries `tag`.
  void expect_every_record_after_a_restart(const std::string& tag) {
    ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
    auto settings = run({"call", "models_get_settings", "{}"});
    EXPECT_EQ(settings.code, 0) << settings.err;
    auto db = database::Connection::open((data_dir() / "db.sqlite").string());
    ASSERT_TRUE(db) << db.error().text;
    EXPECT_EQ(text_of(*db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(text_of(*db, "SELECT COUNT(*) FROM http_requests WHERE workspace_id = '" +
                               std::string(kWorkspace) + "' AND name LIKE '" + tag + " %'"),
              std::to_string(kRecords));
    EXPECT_EQ(text_of(*db, "SELECT COUNT(*) FROM sync_states"), std::to_string(kRecords + 1));
  }

  static std::string text_of(database::Connection& db, const std::string& sql) {
    auto statement = db.prepare(sql);
    if (!statement) return statement.error().text;
    auto stepped = statement->step();
    if (!stepped) return stepped.error().text;
    return *stepped ? std::string(statement->row().text(0)) : "no row";
  }
};

TEST_F(SyncKillTest, AnAnsweredApplyOfAFreshDatabaseOutlivesASigkill) {
  write_files("first");
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  calculate_and_apply("cmd_sync_calculate_fs", "dbCreate", kRecords + 1);
  kill_copy();
  expect_every_record_after_a_restart("first");
}

TEST_F(SyncKillTest, AnAnsweredRewriteOfAnEstablishedDatabaseOutlivesASigkill) {
  write_files("first");
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  calculate_and_apply("cmd_sync_calculate_fs", "dbCreate", kRecords + 1);
  ASSERT_EQ(stop_app(), 0);  // the log checkpointed into the database file and gone

  write_files("second");
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  calculate_and_apply("cmd_sync_calculate", "dbUpdate", kRecords);  // the workspace is as it was
  kill_copy();
  expect_every_record_after_a_restart("second");
}

}  // namespace
}  // namespace quib::app_client
