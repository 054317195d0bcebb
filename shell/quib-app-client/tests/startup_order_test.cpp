// Start-up when the plugin runtime ends before it connects: the application goes on without
// plugins, and no task the add-ons start while the set-up still runs reads a service the set-up
// has not registered yet (which stops the program). Each start here is made as unlucky as it can
// be: the set-up waits until the boot has published its manager, so the tasks waiting on it (the
// runtime's crash notice) go on while the rest of the set-up runs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/shell/runtime.hpp"

namespace quib::app_client {
namespace {

// Holds the set-up until the boot task has published its outcome.
shell::Addon after_the_boot() {
  return {"after-the-boot",
          [](shell::App& app) -> std::expected<void, std::string> {
            auto manager = boost::asio::co_spawn(app.runtime().executor(), plugins_ext::plugin_manager(app),
                                                 boost::asio::use_future)
                               .get();
            if (!manager) return std::unexpected(manager.error().message());
            if (!manager->plugins().empty()) return std::unexpected(std::string("a runtime that ended has plugins"));
            return {};
          },
          {}};
}

TEST(StartWithARuntimeThatEndsAtOnce, EveryStartGoesOnWithoutPlugins) {
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto dir = temp_dir();
    auto paths = test_plugin_paths(dir);
    paths.node_program = "/bin/false";
    AppFixture fixture(true, dir, paths);
    fixture.app().add_addon(after_the_boot());
    fixture.start();
    auto client = fixture.client();
    EXPECT_TRUE(client.rpc("models_get_settings", "{}"));
    EXPECT_EQ(ok(client.rpc("cmd_http_request_actions", "{}")), "[]");
  }
}

}  // namespace
}  // namespace quib::app_client
