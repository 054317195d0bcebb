// The directory sync commands through `rpc` over the real IPC server, with a real db.sqlite and
// sync directory: calculate, apply, recalculate to nothing, refuse a forged path or a file holding
// another workspace's record, and a watch (whose start removes what a killed apply left) with
// changes reaching the window until its stop event.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "app_fixture.hpp"
#include "quib/codec/json.hpp"
#include "quib/shell/ipc.hpp"

namespace quib::app_client {
namespace {

using codec::Json;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class SyncApp : public AppFixture {
 public:
  SyncApp() { start(); }
  std::filesystem::path data_dir() { return app().paths().data_dir; }
};

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(SyncCommands, CalculateApplyAndRecalculate) {
  SyncApp app;
  auto client = app.client("main_0");
  const std::string workspace = new_id(client, {{"model", "workspace"}, {"name", "W"}});
  new_id(client, {{"model", "http_request"}, {"workspaceId", workspace}, {"name", "one"}});
  const auto dir = app.data_dir() / "mirror";

  auto missing = client.rpc("cmd_sync_calculate",
                            Json{{"workspaceId", workspace}, {"syncDir", dir.string()}}.dump());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid sync directory: " + dir.string());
  EXPECT_FALSE(std::filesystem::exists(dir));

  std::filesystem::create_directories(dir);
  const Json request{{"workspaceId", workspace}, {"syncDir", dir.string()}};
  const std::string ops_text = ok(client.rpc("cmd_sync_calculate", request.dump()));
  const Json ops = Json::parse(ops_text);
  ASSERT_GE(ops.size(), 2u);
  for (const auto& op : ops) EXPECT_EQ(op["type"], "fsCreate");
  // Each object's `type` first, then the keys in their tables' order.
  const OrderedJson sent = OrderedJson::parse(ops_text)[0];
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"type", "model"}));
  EXPECT_EQ(keys_of(sent["model"])[0], "type");
  EXPECT_EQ(keys_of(sent["model"])[1], "model");
  EXPECT_EQ(keys_of(sent["model"])[2], "id");

  Json apply = request;
  apply["syncOps"] = ops;
  EXPECT_EQ(ok(client.rpc("cmd_sync_apply", apply.dump())), "null");
  EXPECT_TRUE(std::filesystem::exists(dir / ("quib." + workspace + ".yaml")));
  EXPECT_EQ(ok(client.rpc("cmd_sync_calculate", request.dump())), "[]");

  // The directory alone offers every record for creation.
  const Json fs_ops =
      Json::parse(ok(client.rpc("cmd_sync_calculate_fs", Json{{"dir", dir.string()}}.dump())));
  EXPECT_EQ(fs_ops.size(), ops.size());
  for (const auto& op : fs_ops) EXPECT_EQ(op["fs"]["type"], "FsCandidate");
  const OrderedJson fs_sent =
      OrderedJson::parse(ok(client.rpc("cmd_sync_calculate_fs", Json{{"dir", dir.string()}}.dump())))[0];
  EXPECT_EQ(keys_of(fs_sent), (std::vector<std::string>{"type", "fs"}));
  EXPECT_EQ(keys_of(fs_sent["fs"]), (std::vector<std::string>{"type", "model", "relPath", "checksum"}));

  // A state handed back with a path out of the directory is refused, and nothing is written.
  Json forged = fs_ops[0];
  forged = Json{{"type", "fsUpdate"},
                {"model", fs_ops[0]["fs"]["model"]},
                {"state",
                 {{"model", "sync_state"},
                  {"id", "ss_x"},
                  {"workspaceId", workspace},
                  {"modelId", "x"},
                  {"checksum", "c"},
                  {"relPath", "../escaped.yaml"},
                  {"syncDir", dir.string()}}}};
  apply["syncOps"] = Json::array({forged});
  auto refused = client.rpc("cmd_sync_apply", apply.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Invalid sync file: ../escaped.yaml: the path does not name a file directly in the "
            "sync directory");
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "escaped.yaml"));
}

// A file in our directory that holds the id of another workspace's folder, as someone else put it
// there: the apply stores the rest and answers null, the file left out named in a warning to its
// caller, and every record of theirs reads as before.
TEST(SyncCommands, AFileHoldingAnotherWorkspacesFolderIsLeftOutAndTheRestStored) {
  SyncApp app;
  auto client = app.client("main_0");
  const std::string ours = new_id(client, {{"model", "workspace"}, {"name", "Ours"}});
  const std::string theirs = new_id(client, {{"model", "workspace"}, {"name", "Theirs"}});
  const std::string folder = new_id(client, {{"model", "folder"}, {"workspaceId", theirs}, {"name", "Theirs"}});
  const auto records_of = [&](const std::string& workspace) {
    const Json all = Json::parse(
        Json::parse(ok(client.rpc("models_workspace_models", Json{{"workspaceId", workspace}}.dump()))).get<std::string>());
    Json kept = Json::array();
    for (const auto& record : all) {
      if (record.value("workspaceId", "") == workspace || record.value("id", "") == workspace) kept.push_back(record);
    }
    return kept.dump();
  };
  const std::string before = records_of(theirs);

  const auto dir = app.data_dir() / "mirror";
  std::filesystem::create_directories(dir);
  const Json request{{"workspaceId", ours}, {"syncDir", dir.string()}};
  std::ofstream(dir / ("quib." + folder + ".yaml"))
      << "type: folder\nmodel: folder\nid: " << folder << "\nworkspaceId: " << ours << "\nname: Ours now\n";
  std::ofstream(dir / "quib.rq_mine.yaml")
      << "type: http_request\nmodel: http_request\nid: rq_mine\nworkspaceId: " << ours << "\nname: Mine\n";
  Json apply = request;
  apply["syncOps"] = Json::parse(ok(client.rpc("cmd_sync_calculate", request.dump())));
  (void)client.take_events();
  EXPECT_EQ(ok(client.rpc("cmd_sync_apply", apply.dump())), "null");
  // The file left out is named to the caller alone.
  const std::string left_out = "Left out sync file quib." + folder + ".yaml: Folder " + folder +
                               " is not in the workspace " + ours;
  std::vector<Json> warnings;
  for (const auto& message : client.take_events()) {
    const Json event = Json::parse(message);
    if (event["event"] == shell::kCallWarningEvent) warnings.push_back(event["payload"]);
  }
  EXPECT_EQ(warnings, std::vector<Json>{left_out});
  EXPECT_EQ(records_of(theirs), before);
  EXPECT_NE(records_of(ours).find("rq_mine"), std::string::npos);
  // The file is offered again, and only it.
  const Json again = Json::parse(ok(client.rpc("cmd_sync_calculate", request.dump())));
  ASSERT_EQ(again.size(), 1u) << again.dump();
  EXPECT_EQ(again[0]["type"], "dbCreate");
  EXPECT_EQ(again[0]["fs"]["model"]["id"], folder);
}

// The next stream event of `name`, its keys in the order sent, passing over other messages (at
// most a few seconds).
std::optional<OrderedJson> next_stream_event(shell::IpcClient& client, std::string_view name) {
  for (int i = 0; i < 50; ++i) {
    auto message = client.receive();
    if (!message) return std::nullopt;
    OrderedJson parsed = OrderedJson::parse(*message);
    if (parsed.contains("event") && parsed["event"] == name) return parsed["payload"];
  }
  return std::nullopt;
}

TEST(SyncCommands, AWatchSendsChangesUntilItsStopEvent) {
  SyncApp app;
  auto client = app.client("main_0");
  const auto dir = app.data_dir() / "watched";
  std::filesystem::create_directories(dir / ".git");

  auto missing = client.rpc("cmd_sync_watch", Json{{"syncDir", (app.data_dir() / "none").string()},
                                                   {"workspaceId", "wk_1"},
                                                   {"streamId", "s1"}}
                                                  .dump());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Watch error: ")) << missing.error();

  // What a killed writer left goes when the watch starts, unseen by it; a running writer's
  // file stays.
  const pid_t writer = ::fork();
  if (writer == 0) ::_exit(0);
  ::waitpid(writer, nullptr, 0);
  const std::string killed = ".quib.x.yaml." + std::to_string(writer) + "-0.tmp";
  const std::string running = ".quib.x.yaml." + std::to_string(::getpid()) + "-0.tmp";
  std::ofstream(dir / killed) << "model: fol";
  std::ofstream(dir / running) << "model: fol";

  const Json started = Json::parse(ok(client.rpc(
      "cmd_sync_watch",
      Json{{"syncDir", dir.string()}, {"workspaceId", "wk_1"}, {"streamId", "s1"}}.dump())));
  const std::string unlisten = started["unlistenEvent"];
  EXPECT_TRUE(unlisten.starts_with("watch-unlisten-wk_1-")) << unlisten;
  EXPECT_FALSE(std::filesystem::exists(dir / killed));
  EXPECT_TRUE(std::filesystem::exists(dir / running));

  std::ofstream(dir / ".git" / "HEAD") << "ref";  // nothing for the window
  std::ofstream(dir / "quib.x.yaml") << "model: folder\n";
  auto change = next_stream_event(client, "stream_s1");
  ASSERT_TRUE(change);
  const std::string kind = (*change)["kind"];
  EXPECT_TRUE(kind.starts_with("Create") || kind.starts_with("Modify")) << kind;
  EXPECT_EQ(change->dump(), R"({"paths":["quib.x.yaml"],"kind":")" + kind + "\"}");

  ASSERT_TRUE(client.send_text(Json{{"event", unlisten}, {"payload", nullptr}}.dump()));
  // A call after the event answers once the event was handled; what came before goes.
  ok(client.rpc("cmd_default_headers", "{}"));
  client.take_events();
  std::ofstream(dir / "quib.y.yaml") << "model: folder\n";
  std::this_thread::sleep_for(300ms);
  ok(client.rpc("cmd_default_headers", "{}"));
  for (const auto& event : client.take_events()) {
    EXPECT_EQ(event.find("quib.y.yaml"), std::string::npos) << event;
  }
  // A second stop event with the same name reaches nothing.
  ASSERT_TRUE(client.send_text(Json{{"event", unlisten}, {"payload", nullptr}}.dump()));
  ok(client.rpc("cmd_default_headers", "{}"));
}

TEST(SyncCommands, AWatchWhoseStreamIdCannotNameAnEventLogsEachChangeAndSendsNothing) {
  // The sink joins before the application's threads start and leaves after they stopped.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  app_commands::log().sinks().push_back(sink);
  auto logged = [&sink] {
    for (int i = 0; i < 500; ++i) {
      for (const auto& line : sink->last_formatted()) {
        if (line.find(R"(Failed to emit stream event: invalid event name "stream_bad id!")") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  {
    SyncApp app;
    auto client = app.client("main_0");
    const auto dir = app.data_dir() / "watched";
    std::filesystem::create_directories(dir);
    for (const char* stream : {"bad id!", "good"}) {
      ok(client.rpc("cmd_sync_watch", Json{{"syncDir", dir.string()}, {"workspaceId", "wk_1"}, {"streamId", stream}}.dump()));
    }
    std::ofstream(dir / "quib.x.yaml") << "model: folder\n";
    // The good stream's event comes; the bad one's emit is logged and nothing reaches the window.
    std::vector<std::string> heard;
    while (heard.empty() || heard.back() != "stream_good") {
      auto message = client.receive();
      ASSERT_TRUE(message);
      heard.push_back(Json::parse(*message).value("event", ""));
    }
    EXPECT_TRUE(logged());
    ok(client.rpc("cmd_default_headers", "{}"));
    for (const auto& event : client.take_events()) heard.push_back(Json::parse(event).value("event", ""));
    EXPECT_EQ(std::ranges::count(heard, "stream_bad id!"), 0);
  }
  auto& sinks = app_commands::log().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

}  // namespace
}  // namespace quib::app_client
