// The appearance service: its script text, where its first value comes from, and how it follows
// the windows' theme events.
#include <gtest/gtest.h>

#include "quib/system_appearance/system_appearance.hpp"

namespace quib::system_appearance {
namespace {

TEST(SystemAppearance, ScriptIsOneStatementNamingTheAppearance) {
  EXPECT_EQ(initial_appearance_script(Appearance::Dark), R"(window.__QUIB_INITIAL_APPEARANCE__ = "dark";)");
  EXPECT_EQ(initial_appearance_script(Appearance::Light), R"(window.__QUIB_INITIAL_APPEARANCE__ = "light";)");
}

TEST(SystemAppearance, GtkThemeVariantGivesTheFirstValue) {
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita:dark"), Appearance::Dark);
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita:light"), Appearance::Light);
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita"), std::nullopt);
  EXPECT_EQ(appearance_from_gtk_theme("Adwaita:Dark"), std::nullopt);
}

TEST(SystemAppearance, NoScriptUntilKnownThenFollowsThemeEvents) {
  auto app = shell::App::create({}, 1, 1);
  EXPECT_EQ(initial_script_for(app), std::nullopt);  // not registered
  ::unsetenv("GTK_THEME");
  register_system_appearance(app);
  EXPECT_EQ(initial_script_for(app), std::nullopt);  // registered, nothing known
  shell::WindowConfig config;
  config.label = "main_0";
  auto window = app.create_window(config);
  ASSERT_TRUE(window);
  window->set_theme("dark");
  EXPECT_EQ(initial_script_for(app), initial_appearance_script(Appearance::Dark));
  window->set_theme("sepia");  // not an appearance: kept as it was
  EXPECT_EQ(current_appearance(app.state<SystemAppearance>()), Appearance::Dark);
  window->set_theme("light");
  EXPECT_EQ(initial_script_for(app), initial_appearance_script(Appearance::Light));
  app.shutdown();
}

}  // namespace
}  // namespace quib::system_appearance
