// Every command that takes a path refuses one holding a NUL byte by the field's name, before it
// reads or writes anything: the system calls would read the path only up to the NUL and act on
// another file (DIR/saved for "DIR/saved\0.x").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "quib/codec/codec.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;

TEST(PathFields, APathHoldingANulIsRefusedByItsFieldOnEveryRoad) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  const fs::path dir = fs::path(fixture.app().paths().data_dir) / "roads";
  fs::create_directories(dir);
  // "DIR/saved": what the system would take of the path; a file by its name would be read.
  const std::string cut = (dir / "saved").string();
  std::ofstream(dir / "imp.json") << R"({"resources":[]})";
  const std::string nul = cut + std::string("\0.x", 3);
  const std::string imp = (dir / "imp.json").string() + std::string("\0.x", 3);
  const Json workspace = "wk_none";
  struct Road {
    std::string command;
    std::string field;
    Json payload;
  };
  const std::vector<Road> roads = {
      {"cmd_save_response", "filepath", {{"responseId", "rs_none"}, {"filepath", nul}}},
      {"cmd_save_base64_to_binary", "filepath", {{"filepath", nul}, {"data", "eA=="}}},
      {"cmd_import_data", "filePaths",
       {{"filePaths", {imp}}, {"urls", Json::array()}, {"destination", {{"type", "new_workspace"}}}}},
      {"cmd_import_sources_for_origin", "filePath", {{"filePath", imp}}},
      {"cmd_detect_import_source", "filePath", {{"filePath", imp}}},
      {"cmd_sync_calculate", "syncDir", {{"workspaceId", workspace}, {"syncDir", nul}}},
      {"cmd_sync_calculate_fs", "dir", {{"dir", nul}}},
      {"cmd_sync_apply", "syncDir", {{"syncOps", Json::array()}, {"syncDir", nul}, {"workspaceId", workspace}}},
      {"cmd_sync_watch", "syncDir", {{"syncDir", nul}, {"workspaceId", workspace}, {"streamId", "st_1"}}},
      {"cmd_grpc_reflect", "protoFiles", {{"requestId", "gr_none"}, {"protoFiles", {nul}}}},
      {"cmd_grpc_go", "protoFiles", {{"requestId", "gr_none"}, {"protoFiles", {nul}}}},
      {"cmd_git_status", "dir", {{"dir", nul}}},
      {"cmd_git_clone", "dir", {{"url", "http://127.0.0.1:9/r.git"}, {"dir", nul}}},
      {"cmd_plugins_install_from_directory", "directory", {{"directory", nul}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.command);
    auto answer = client.rpc(road.command, road.payload.dump());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "invalid value: `" + road.field + "` holds a NUL byte, which no file path can hold");
    // Nothing made, written or taken beside the one file the test put there.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"imp.json"});
  }
  // The same fields without a NUL are read: each command goes on to its own answer.
  auto saved = client.rpc("cmd_save_base64_to_binary", Json{{"filepath", cut}, {"data", "eA=="}}.dump());
  EXPECT_TRUE(saved) << saved.error();
  EXPECT_TRUE(fs::exists(cut));
}

}  // namespace
}  // namespace quib::app_client
