// Window creation: main-window labels and where they open, child windows over their parent, an
// open label focused instead of a second window, web-data directories and the hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "quib/window/window.hpp"
#include "quib/window/window_state.hpp"

namespace quib::window {
namespace {

namespace fs = std::filesystem;

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : dir_(fs::temp_directory_path() / ("quib-window-" + std::to_string(std::random_device{}()))),
                 app_(shell::App::create({dir_.string(), "", ""}, 2, 1)) {
    fs::create_directories(dir_);
  }
  ~WindowTest() override {
    app_.shutdown();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  shell::App app_;
};

TEST_F(WindowTest, MainWindowsTakeTheLowestFreeIndexAndOnlyIndexZeroRestoresItsPlace) {
  std::ofstream(dir_ / window_state::kStateFileName)
      << R"({"main": {"width": 900, "height": 650, "x": 300, "y": 310, "maximized": false}})";
  auto first = create_main_window(app_, "/", R"(window.__QUIB_INITIAL_APPEARANCE__ = "dark";)", false);
  auto second = create_main_window(app_, "/workspaces/wk_1", std::nullopt, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->label(), "main_0");
  EXPECT_EQ(second->label(), "main_1");

  const auto zero = first->info();
  EXPECT_EQ(zero.title, "Quib");
  EXPECT_EQ(zero.url, "/");
  EXPECT_FALSE(zero.visible);
  EXPECT_FALSE(zero.decorations);  // the front end draws its own title bar
  EXPECT_EQ(zero.min_width, 300);
  EXPECT_EQ(zero.initialization_scripts, (std::vector<std::string>{R"(window.__QUIB_INITIAL_APPEARANCE__ = "dark";)"}));
  EXPECT_EQ(std::pair(zero.width, zero.height), std::pair(900.0, 650.0));  // the saved size, shared by "main"
  EXPECT_EQ(std::pair(zero.x, zero.y), std::pair(300.0, 310.0));

  const auto one = second->info();
  EXPECT_TRUE(one.decorations);  // the native title bar
  EXPECT_TRUE(one.initialization_scripts.empty());
  EXPECT_EQ(std::pair(one.width, one.height), std::pair(900.0, 650.0));
  EXPECT_GE(one.x, 100);  // 100 + up to 20
  EXPECT_LT(one.x, 120);
  EXPECT_GE(one.y, 100);
  EXPECT_LT(one.y, 120);

  // The lowest free index comes back, and with index 0 the saved place.
  first->close();
  auto again = create_main_window(app_, "/", std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label(), "main_0");
  auto third = create_main_window(app_, "/", std::nullopt, false);
  EXPECT_EQ(third->label(), "main_2");
}

TEST_F(WindowTest, AChildIsCentredOnItsParentAndFollowsIt) {
  app_.set_monitors({shell::Monitor{"hidpi", {0, 0}, {3840, 2160}, 2.0}});
  CreateWindowConfig parent_config;
  parent_config.label = "main_0";
  parent_config.position = std::pair{100.0, 50.0};
  parent_config.inner_size = std::pair{1000.0, 800.0};
  auto parent = create_window(app_, parent_config);
  ASSERT_TRUE(parent);
  auto child = create_child_window(*parent, "/settings", "settings", "Settings", {400, 300}, std::nullopt, false);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->label(), "other_settings");
  const auto info = child->info();
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(100.0 + 500 - 200, 50.0 + 400 - 150));
  EXPECT_EQ(info.title, "Settings");

  // A second request for the label focuses the open child, from any parent.
  ASSERT_TRUE(parent->focus());
  auto again = create_child_window(*parent, "/other", "settings", "Other", {10, 10}, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(child->info().focused);
  EXPECT_EQ(child->info().url, "/settings");

  // Focusing the parent brings the child forward; closing it closes the child, which saves
  // under its own label.
  auto other = create_main_window(app_, "/", std::nullopt, false);
  ASSERT_TRUE(other->focus());
  ASSERT_TRUE(parent->focus());
  EXPECT_TRUE(child->info().focused);
  parent->close();
  EXPECT_TRUE(child->is_closed());
  const auto states = window_state::read_state_file(dir_ / window_state::kStateFileName);
  EXPECT_TRUE(states.contains("settings"));
  EXPECT_TRUE(states.contains("main_0"));

  // The child of a window that is gone cannot be placed.
  EXPECT_FALSE(create_child_window(*parent, "/", "late", "", {10, 10}, std::nullopt, false));
}

TEST_F(WindowTest, AnOpenLabelIsFocusedAndLeftAsItIs) {
  CreateWindowConfig config;
  config.label = "plugin_w";
  config.url = "/a";
  config.title = "A";
  config.data_dir_key = "session-1";
  auto first = create_window(app_, config);
  ASSERT_TRUE(first);
  const auto info = first->info();
  EXPECT_EQ(std::pair(info.width, info.height), std::pair(600.0, 600.0));
  EXPECT_EQ(std::pair(info.x, info.y), std::pair(660.0, 240.0));  // centred on the 1920 x 1080 screen
  EXPECT_TRUE(info.visible);
  EXPECT_TRUE(info.decorations);
  const fs::path sessions = dir_ / "window-sessions";
  EXPECT_EQ(info.data_directory, (sessions / "c7af2d3544f094b28e7fa85bd32bd22c").string());  // md5("session-1")

  auto other = create_main_window(app_, "/", std::nullopt, false);
  ASSERT_TRUE(other && other->focus());
  fs::remove_all(sessions);
  config.url = "/b";
  config.title = "B";
  config.inner_size = std::pair{10.0, 10.0};
  auto again = create_window(app_, config);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label(), "plugin_w");
  EXPECT_TRUE(first->info().focused);
  EXPECT_EQ(first->info().url, "/a");
  EXPECT_EQ(first->info().title, "A");
  EXPECT_EQ(first->info().width, 600);
  EXPECT_TRUE(fs::is_directory(sessions / "c7af2d3544f094b28e7fa85bd32bd22c"));
}

TEST_F(WindowTest, NavigationsAndCloseRequestsReachTheirHooks) {
  std::vector<std::string> seen;
  CreateWindowConfig config;
  config.label = "hooked";
  config.on_navigation = [&](std::string url) { seen.push_back("nav:" + url); };
  config.on_close_requested = [&] { seen.push_back("close"); };
  auto window = create_window(app_, config);
  ASSERT_TRUE(window);
  auto unrelated = create_main_window(app_, "/", std::nullopt, false);
  unrelated->set_url("/elsewhere");
  window->set_url("/workspaces/wk_1");
  window->close();
  // A window of the same label opened later starts without the old hooks.
  CreateWindowConfig plain;
  plain.label = "hooked";
  auto reopened = create_window(app_, plain);
  reopened->set_url("/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"nav:/workspaces/wk_1", "close"}));
}

}  // namespace
}  // namespace quib::window
