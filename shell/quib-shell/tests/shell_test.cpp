// The shell's registry, windows, events and add-on routing, without IPC.
#include <gtest/gtest.h>

#include "quib/codec/json.hpp"

#include "quib/shell/app.hpp"
#include "quib/shell/permissions.hpp"
#include "shell_fixture.hpp"

namespace quib::shell {
namespace {

// Exercises the shell through the App handle: shared state, windows, events, add-on setup and
// command calls. The tests each build an App of their own, act on it and compare returned values
// or recorded strings. Handlers write into locals of the test by reference, and shutdown comes
// before those locals die.
struct Service {
  int value = 0;
};
// Kept out of manage, so that looking it up has to miss. Its qualified name is part of the text
// the death test matches, so a rename or a move must change that pattern too.
struct NeverRegistered {};

using test_support::granting;
using test_support::labelled;

TEST(ShellRegistry, FirstRegistrationOfATypeWins) {
  App app = App::create({}, 1, 1);
  EXPECT_TRUE(app.manage(Service{1}));
  // The second value is refused, not swapped in: the state still reads 1.
  EXPECT_FALSE(app.manage(Service{2}));
  EXPECT_EQ(app.state<Service>().value, 1);
  // A missing type gives null here, while state ends the process, as the next test shows.
  EXPECT_EQ(app.try_state<NeverRegistered>(), nullptr);
  app.shutdown();
}

TEST(ShellRegistryDeathTest, BorrowingATypeNeverRegisteredStopsNamingIt) {
  // The App is created inside the statement so that what it starts lives in the child process that
  // dies. The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        App app = App::create({}, 1, 1);
        (void)app.state<NeverRegistered>();
      },
      "state not managed for type quib::shell::\\(anonymous namespace\\)::NeverRegistered");
}

TEST(ShellWindows, RecordsFocusAndClose) {
  App app = App::create({}, 1, 1);
  auto first = app.create_window(labelled("main_0"));
  ASSERT_TRUE(first);
  // A label identifies one window, so a duplicate is refused, and so is an empty label.
  EXPECT_FALSE(app.create_window(labelled("main_0")));
  EXPECT_FALSE(app.create_window(labelled("")));
  auto second = app.create_window(labelled("main_1"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->info().focused);
  ASSERT_TRUE(second->focus());
  EXPECT_FALSE(first->info().focused);
  EXPECT_TRUE(second->info().focused);

  second->set_title("T");
  second->set_url("/workspaces/wk_1");
  second->set_size(800, 450);
  // Read through a fresh lookup, which shows that the setters changed the shell's record and not
  // just the handle they were called on.
  auto info = app.get_window("main_1")->info();
  EXPECT_EQ(info.title, "T");
  EXPECT_EQ(info.url, "/workspaces/wk_1");
  EXPECT_EQ(info.width, 800);
  EXPECT_EQ(info.height, 450);

  second->close();
  EXPECT_FALSE(app.get_window("main_1"));
  EXPECT_EQ(app.windows().size(), 1u);
  // The handle outlives its window: calls through it report failure.
  EXPECT_FALSE(second->focus());
  EXPECT_FALSE(second->emit("e", "1"));
  app.shutdown();
}

TEST(ShellEvents, ListenersHearTheirEventUntilRemoved) {
  App app = App::create({}, 1, 1);
  std::vector<std::string> heard;
  // Removes itself while its event is being delivered, which must not keep the next listener from
  // hearing the same event.
  ListenerId once = app.listen("stop", [&](ListenerId id, const std::string& payload) {
    heard.push_back("once:" + payload);
    app.unlisten(id);
  });
  app.listen("stop", [&](ListenerId, const std::string& payload) { heard.push_back("all:" + payload); });
  app.listen("other", [&](ListenerId, const std::string&) { heard.push_back("other"); });
  (void)once;
  app.trigger("stop", "1");
  ASSERT_TRUE(app.emit_all("stop", "2"));
  EXPECT_EQ(heard, (std::vector<std::string>{"once:1", "all:1", "all:2"}));
  app.shutdown();
}

TEST(ShellEvents, AnEventNoListenerHeardGoesToTheHandlerOfItsLongestPrefix) {
  App app = App::create({}, 1, 1);
  std::vector<std::string> heard;
  app.on_unheard("cancel_", [&](std::string_view event, const std::string&) {
    heard.push_back("short:" + std::string(event));
  });
  app.on_unheard("cancel_x_", [&](std::string_view event, const std::string& payload) {
    heard.push_back("long:" + std::string(event) + "=" + payload);
  });
  // Counts are compared with this starting point, because the shell may have listeners of its own.
  const std::size_t shells_own = app.listener_count();
  const ListenerId running = app.listen("cancel_x_1", [&](ListenerId, const std::string&) { heard.push_back("listener"); });
  EXPECT_EQ(app.listener_count(), shells_own + 1);
  EXPECT_EQ(app.listener_count("cancel_x_1"), 1u);
  EXPECT_EQ(app.listener_count("cancel_x_2"), 0u);

  app.trigger("cancel_x_1", "1");  // heard: no handler
  app.unlisten(running);
  EXPECT_EQ(app.listener_count(), shells_own);
  // Both prefixes fit this name, and the longer one alone gets it; cancel_y fits only the short
  // one.
  app.trigger("cancel_x_1", "2");
  ASSERT_TRUE(app.emit_all("cancel_y", "3"));
  app.trigger("other", "4");  // no prefix of its own: nobody
  EXPECT_EQ(heard, (std::vector<std::string>{"listener", "long:cancel_x_1=2", "short:cancel_y"}));
  app.shutdown();
  app.trigger("cancel_y", "5");  // dropped at shutdown
  EXPECT_EQ(heard.size(), 3u);
}

TEST(ShellAddons, SetupHooksRunInOrderThenTheSetupStepAndTheFirstErrorStops) {
  App app = App::create({}, 1, 1);
  std::vector<std::string> order;
  app.add_addon({"a", [&](App&) -> std::expected<void, std::string> { order.push_back("a"); return {}; }, {}});
  // The error ends the build, so c and the setup step never run, though addon_names still lists
  // all three.
  app.add_addon({"b", [&](App&) -> std::expected<void, std::string> { order.push_back("b"); return std::unexpected("b failed"); }, {}});
  app.add_addon({"c", [&](App&) -> std::expected<void, std::string> { order.push_back("c"); return {}; }, {}});
  app.set_setup([&](App&) -> std::expected<void, std::string> { order.push_back("setup"); return {}; });
  auto built = app.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "b failed");
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app.addon_names(), (std::vector<std::string>{"a", "b", "c"}));
  app.shutdown();
}

TEST(ShellInvoke, DeclinedAndUnknownCommandsAreAnsweredByTheShell) {
  App app = App::create({}, 1, 1);
  auto window = app.create_window(labelled("main_0"));
  ASSERT_TRUE(window);
  Addon addon{"win", nullptr, {}};
  addon.commands.emplace("hello", [](const Window& w, const nlohmann::json&) -> std::expected<std::string, std::string> {
    return nlohmann::json(w.label()).dump();
  });
  app.add_addon(std::move(addon));
  // The missing command is granted as well, so that its answer is "not found" and not a refusal
  // for want of permission.
  ASSERT_TRUE(use_permissions(app, granting({"plugin:win|hello", "plugin:win|nope"})));
  // Returning true claims the call, which stops the shell from answering it.
  app.set_invoke_handler([](Invocation& invocation) { return invocation.cmd == "mine"; });
  auto call = [&](std::string cmd) {
    // Starts as "no reply" to tell a call nobody answered from one answered with an error. The
    // callback writes to this local, so it must not run after the lambda returns.
    std::expected<std::string, std::string> out = std::unexpected("no reply");
    app.invoke({*window, cmd, std::make_shared<nlohmann::json>(), [&](auto reply) { out = reply; }});
    return out;
  };
  // Replies and errors are JSON text, so a plain string arrives with its quotes.
  EXPECT_EQ(call("plugin:win|hello").value_or(""), "\"main_0\"");
  EXPECT_EQ(call("plugin:win|nope").error(), R"("command plugin:win|nope not found")");
  EXPECT_EQ(call("other").error(), R"("command other not found")");
  // Accepted calls are answered by their handler, later.
  EXPECT_EQ(call("mine").error(), "no reply");
  app.shutdown();
}

}  // namespace
}  // namespace quib::shell
