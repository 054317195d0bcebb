// The window record as a platform window: geometry in logical and physical pixels, screens and
// scale factors, maximizing and minimizing, the events each change raises, menus and their
// accelerators, dialogs, the event loop and add-on commands that answer later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "quib/codec/json.hpp"

#include "quib/shell/app.hpp"
#include "quib/shell/permissions.hpp"
#include "quib/shell/runtime.hpp"
#include "shell_fixture.hpp"

namespace quib::shell {
namespace {

using test_support::labelled;

// Drives windows, menus, dialogs and the main-thread queue through App and Window handles, and
// compares what handlers recorded with exact lists, so that a missing, extra or misplaced event
// fails. A fake front end stands in for the user: it receives dialog events and answers by
// triggering the dialog's id as an event. The reverse path, a front end reporting focus, size,
// theme and menu choices, is played by triggering those events directly. The dialog tests take
// their front end out before the shutdown, since it holds an App handle of its own.
struct Recorded {
  std::string label;
  WindowEventKind kind;
  WindowEvent event;
};

// Position and size are in logical pixels. Giving a position matters: without one the window is
// centred.
WindowConfig placed(std::string label, double x, double y, double w, double h) {
  WindowConfig config = labelled(std::move(label));
  config.position = std::pair{x, y};
  config.width = w;
  config.height = h;
  return config;
}

TEST(ShellWindowGeometry, PhysicalPixelsFollowTheScreenTheWindowIsOn) {
  App app = App::create({}, 1, 1);
  app.set_monitors({Monitor{"left", {0, 0}, {1920, 1080}, 1.0}, Monitor{"right", {1920, 0}, {3840, 2160}, 2.0}});
  auto window = app.create_window(placed("w", 100, 50, 800, 600));
  ASSERT_TRUE(window);
  std::vector<Recorded> seen;
  window->on_window_event([&](const Window& w, const WindowEvent& e) { seen.push_back({w.label(), e.kind, e}); });

  EXPECT_EQ(window->scale_factor().value(), 1.0);
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{800, 600}));
  // Each screen has its own logical rectangle: the right one's is 960..2880 wide.
  window->set_position(2000, 100);
  // 2000 lies past the left screen's 1920, so only the right screen holds it. At scale 2 the
  // position becomes 4000, 200 and the size of 800 by 600 becomes 1600 by 1200; the logical size
  // is unchanged.
  EXPECT_EQ(window->scale_factor().value(), 2.0);
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{4000, 200}));
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{1600, 1200}));
  // One move raises two events, the move first. Its position is already counted in the new
  // screen's pixels.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, WindowEventKind::Moved);
  EXPECT_EQ(seen[0].event.position, (PhysicalPosition{4000, 200}));
  EXPECT_EQ(seen[1].kind, WindowEventKind::ScaleFactorChanged);
  EXPECT_EQ(seen[1].event.scale_factor, 2.0);

  // Sizes below the minimum are raised to it; physical sizes are divided by the scale.
  WindowConfig small = placed("s", 0, 0, 100, 100);
  small.min_width = 300;
  small.min_height = 300;
  auto clamped = app.create_window(small);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->info().width, 300);
  // Each side is raised on its own: 200 becomes 300 while 500 stands.
  clamped->set_size(200, 500);
  EXPECT_EQ(clamped->info().width, 300);
  EXPECT_EQ(clamped->info().height, 500);
  // This window is on the left screen, where the scale is 1, so the division leaves 1000 by 562 as
  // it is.
  clamped->set_physical_size(1000, 562);
  EXPECT_EQ(clamped->inner_size().value(), (PhysicalSize{1000, 562}));

  // Without a position a window is centred on the primary screen.
  WindowConfig unplaced = labelled("u");
  unplaced.width = 600;
  unplaced.height = 600;
  auto middle = app.create_window(unplaced);
  ASSERT_TRUE(middle);
  // On the 1920 by 1080 screen, (1920 - 600) / 2 = 660 and (1080 - 600) / 2 = 240.
  EXPECT_EQ(middle->info().x, 660);
  EXPECT_EQ(middle->info().y, 240);

  // Without screens the query fails instead of handing back an empty list.
  app.set_monitors({});
  EXPECT_FALSE(app.available_monitors());
  app.shutdown();
}

TEST(ShellWindowGeometry, MaximizedAndMinimizedWindowsReportWhatThePlatformReports) {
  App app = App::create({}, 1, 1);
  auto window = app.create_window(placed("w", 100, 120, 800, 600));
  ASSERT_TRUE(window);
  window->maximize();
  EXPECT_TRUE(window->is_maximized().value());
  // No screens were set in this test, so the size shows the default one: 1920 by 1080 at scale 1,
  // with its corner at 0, 0.
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{1920, 1080}));
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{0, 0}));
  // The placed geometry is kept while the window is maximized and comes back unchanged.
  window->unmaximize();
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{800, 600}));
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{100, 120}));

  window->minimize();
  EXPECT_TRUE(window->is_minimized().value());
  // A minimized window reports no area and the far-off position Windows uses for minimized
  // windows. Its own size has to survive this, as the restore below checks.
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{0, 0}));
  EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{-32000, -32000}));
  window->unminimize();
  EXPECT_EQ(window->inner_size().value(), (PhysicalSize{800, 600}));

  window->close();
  EXPECT_FALSE(window->inner_size());
  EXPECT_FALSE(window->is_maximized());
  app.shutdown();
}

TEST(ShellWindowEvents, FocusAndCloseRaiseTheirEventsInOrder) {
  App app = App::create({}, 1, 1);
  auto first = app.create_window(labelled("a"));
  auto second = app.create_window(labelled("b"));
  ASSERT_TRUE(first && second);
  std::vector<std::string> seen;
  // Kinds the test does not expect become "other" and so show up in the list instead of passing
  // unseen.
  auto name = [](WindowEventKind kind) {
    switch (kind) {
      case WindowEventKind::Focused: return "focused";
      case WindowEventKind::CloseRequested: return "close-requested";
      case WindowEventKind::Destroyed: return "destroyed";
      default: return "other";
    }
  };
  // Set on the app, so it hears both windows, unlike the handler set on a single window in the
  // geometry test.
  app.on_window_event([&](const Window& w, const WindowEvent& e) {
    seen.push_back(w.label() + ":" + name(e.kind) + (e.kind == WindowEventKind::Focused ? (e.focused ? "+" : "-") : ""));
    // Handlers may use the shell: the window is still open while its close is requested.
    if (e.kind == WindowEventKind::CloseRequested) {
      EXPECT_TRUE(app.get_window(w.label()));
    }
  });
  ASSERT_TRUE(second->focus());
  ASSERT_TRUE(second->focus());  // already focused: nothing happens
  second->close();
  second->close();
  // The window losing the focus is told before the one gaining it, and the request to close comes
  // before the end. The second focus and the second close add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:focused-", "b:focused+", "b:close-requested", "b:destroyed"}));
  // Closing the focused window hands the focus to nobody, although the other one is still open.
  EXPECT_FALSE(app.focused_window());
  app.shutdown();
}

TEST(ShellWindowEvents, TheFirstWindowOpensWithTheFocusAndSaysSo) {
  App app = App::create({}, 1, 1);
  std::vector<std::string> gained;
  // Set before any window exists, because the gain is raised while the window opens.
  app.on_window_event([&](const Window& w, const WindowEvent& e) {
    if (e.kind == WindowEventKind::Focused && e.focused) gained.push_back(w.label());
  });
  auto unfocused = labelled("quiet");
  // Opens first but declines the focus, so it goes to the next window that does not; the one after
  // that leaves it where it is.
  unfocused.focus = false;
  ASSERT_TRUE(app.create_window(unfocused));
  ASSERT_TRUE(app.create_window(labelled("first")));
  ASSERT_TRUE(app.create_window(labelled("second")));
  EXPECT_EQ(gained, std::vector<std::string>{"first"});
  EXPECT_EQ(app.focused_window()->label(), "first");
  app.shutdown();
}

TEST(ShellMenus, ChoicesReachEveryHandlerAndAcceleratorsPickTheirItem) {
  App app = App::create({}, 1, 1);
  auto first = app.create_window(labelled("a"));
  auto second = app.create_window(labelled("b"));
  ASSERT_TRUE(first && second);
  Menu menu;
  menu.submenus.push_back({"", "File", {predefined_item(PredefinedMenuItem::CloseWindow)}});
  MenuItem zoom;
  zoom.id = "zoom_in";
  zoom.text = "Zoom In";
  // The last character is the key itself. CmdOrCtrl is matched by the Ctrl pressed below.
  zoom.accelerator = "CmdOrCtrl+=";
  menu.submenus.push_back({"", "View", {zoom}});
  ASSERT_TRUE(first->set_menu(menu));
  std::vector<std::string> heard;
  app.set_menu_handler("a", [&](const std::string& id) { heard.push_back("a:" + id); });
  app.set_menu_handler("b", [&](const std::string& id) { heard.push_back("old:" + id); });
  // A second handler under the same label replaces the first, so "old:" is never heard.
  app.set_menu_handler("b", [&](const std::string& id) { heard.push_back("b:" + id); });

  EXPECT_TRUE(app.press_accelerator("a", "Ctrl+="));
  EXPECT_FALSE(app.press_accelerator("a", "Ctrl+-"));
  EXPECT_FALSE(app.press_accelerator("b", "Ctrl+="));  // b has no menu
  EXPECT_EQ(heard, (std::vector<std::string>{"a:zoom_in", "b:zoom_in"}));

  // A predefined item acts itself, and the closed window's handler goes with it.
  EXPECT_TRUE(app.press_accelerator("a", "ctrl+w"));
  EXPECT_FALSE(app.get_window("a"));
  heard.clear();
  app.menu_event("x");
  EXPECT_EQ(heard, (std::vector<std::string>{"b:x"}));
  app.shutdown();
}

// A front end that counts as attached and answers every dialog as told.
class AnsweringFrontEnd final : public FrontEnd {
 public:
  // Without an answer the front end records the dialogs it is shown and stays silent.
  AnsweringFrontEnd(App app, std::optional<bool> answer) : app_(std::move(app)), answer_(answer) {}
  void send_event(std::string_view, Message message) override {
    auto event = nlohmann::json::parse(message->whole());
    // Other events the shell sends are skipped, so shown holds dialogs only.
    if (event["event"] != kDialogEvent) return;
    shown.push_back(event["payload"]);
    if (!answer_) return;
    const std::string id = event["payload"]["id"];
    const bool answer = *answer_;
    // Answers from another thread, so that the trigger does not run inside the shell's own call to
    // send_event. The App and the id are copied into the thread, which uses nothing of this
    // object.
    threads_.emplace_back([app = app_, id, answer] { app.trigger(id, answer ? "true" : "false"); });
  }
  bool has_clients() const override { return attached; }
  ~AnsweringFrontEnd() override {
    // Destroying a thread that is still joinable would end the process.
    for (auto& thread : threads_) thread.join();
  }
  std::vector<nlohmann::json> shown;
  // Atomic because the test clears it while a dialog waits on another thread.
  std::atomic<bool> attached{true};

 private:
  App app_;
  std::optional<bool> answer_;
  std::vector<std::thread> threads_;
};

TEST(ShellDialogs, TheDefaultPresenterAsksTheFrontEndAndGivesUpWithoutOne) {
  App app = App::create({}, 1, 1);
  const MessageDialog dialog{"Quib", "Import Demo from https://x?", DialogKind::Info, std::pair{"Import", "Cancel"}};
  // With nobody to ask, the result is no, without a wait.
  EXPECT_FALSE(app.show_message_dialog(dialog));  // no front end at all

  auto yes = std::make_shared<AnsweringFrontEnd>(app, true);
  app.set_front_end(yes);
  EXPECT_TRUE(app.show_message_dialog(dialog));
  ASSERT_EQ(yes->shown.size(), 1u);
  EXPECT_EQ(yes->shown[0]["message"], "Import Demo from https://x?");
  EXPECT_EQ(yes->shown[0]["buttons"], nlohmann::json::array({"Import", "Cancel"}));

  // Front ends that never answer and then go away: the dialog closes unanswered.
  auto silent = std::make_shared<AnsweringFrontEnd>(app, std::nullopt);
  app.set_front_end(silent);
  // The call blocks until the dialog closes, so it needs a thread of its own while the test
  // changes the front end.
  auto waiting = std::async(std::launch::async, [&] { return app.show_message_dialog(dialog); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Clearing the flag notifies nobody: the wait ends because the shell asks has_clients again
  // while a dialog is open.
  silent->attached = false;
  EXPECT_FALSE(waiting.get());

  // A presenter set here takes the place of asking the front end, which is why the dialog is
  // confirmed though the front end has no clients.
  app.set_dialog_presenter([](const MessageDialog& d) { return d.title == "Quib"; });
  EXPECT_TRUE(app.show_message_dialog(dialog));
  app.set_front_end(nullptr);
  app.shutdown();
}

TEST(ShellDialogs, WaitingDialogsHoldNoThread) {
  App app = App::create({}, 1, 1);
  auto silent = std::make_shared<AnsweringFrontEnd>(app, std::nullopt);
  app.set_front_end(silent);
  // Shared with the callbacks, which hold it by pointer, so it lives as long as the last of them.
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> values;
  };
  auto answers = std::make_shared<Answers>();
  const MessageDialog dialog{"Quib", "Import?", DialogKind::Info, std::pair{"Import", "Cancel"}};
  for (int i = 0; i < 6; ++i) {
    app.ask_message_dialog(dialog, [answers](bool confirmed) {
      std::lock_guard lock(answers->mutex);
      answers->values.push_back(confirmed);
      answers->changed.notify_all();
    });
  }
  // Six dialogs wait for the user, and the one blocking thread is still free.
  auto work = std::async(std::launch::async, [&] {
    std::promise<int> done;
    // If a waiting dialog held the blocking thread, this task would not run and the wait below
    // would time out.
    boost::asio::post(app.runtime().blocking(), [&done] { done.set_value(7); });
    return done.get_future().get();
  });
  ASSERT_EQ(work.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(work.get(), 7);
  ASSERT_EQ(silent->shown.size(), 6u);

  // Answered once each: twice the same answer, or an answer after the front end left, changes nothing.
  app.trigger(silent->shown[0]["id"].get<std::string>(), "true");
  app.trigger(silent->shown[0]["id"].get<std::string>(), "false");
  silent->attached = false;
  std::unique_lock lock(answers->mutex);
  // One dialog was answered by its event and the other five close once the front end has no
  // clients: 1 + 5 = 6.
  ASSERT_TRUE(answers->changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers->values.size() == 6; }));
  EXPECT_EQ(std::ranges::count(answers->values, true), 1);
  // Released during the pause so that a late callback could take the lock and add a seventh value;
  // holding it would hide the very fault looked for.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  lock.lock();
  EXPECT_EQ(answers->values.size(), 6u);
  lock.unlock();
  app.set_front_end(nullptr);
  app.shutdown();
}

TEST(ShellEventLoop, TasksRunInOrderAndNotAfterShutdown) {
  App app = App::create({}, 2, 1);
  std::promise<std::vector<int>> done;
  auto order = std::make_shared<std::vector<int>>();
  for (int i = 0; i < 50; ++i) {
    // The vector is filled without a lock, which works only because the tasks run one after
    // another.
    ASSERT_TRUE(app.run_on_main_thread([order, i, &done] {
      order->push_back(i);
      // Had the last task run early, the copy sent here would be short of 50 entries and the
      // comparison would fail.
      if (i == 49) done.set_value(*order);
    }));
  }
  auto ran = done.get_future().get();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
  app.shutdown();
  EXPECT_FALSE(app.run_on_main_thread([] {}));
}

TEST(ShellAddons, AsyncCommandsAnswerWhenTheyAreDone) {
  App app = App::create({}, 1, 1);
  auto window = app.create_window(labelled("main_0"));
  ASSERT_TRUE(window);
  Addon addon{"later", nullptr, {}};
  std::function<void(std::expected<std::string, std::string>)> pending;
  addon.async_commands.emplace("wait", [&](const Window&, std::shared_ptr<nlohmann::json>, auto reply) {
    // Keeps the reply past the command's return; the call stays open until somebody uses it.
    pending = std::move(reply);
  });
  app.add_addon(std::move(addon));
  ASSERT_TRUE(use_permissions(app, test_support::granting({"plugin:later|wait"})));
  // The outer optional tells no answer yet from an answer that is an error.
  std::optional<std::expected<std::string, std::string>> answer;
  app.invoke({*window, "plugin:later|wait", std::make_shared<nlohmann::json>(), [&](auto reply) { answer = reply; }});
  EXPECT_FALSE(answer);
  ASSERT_TRUE(pending);
  // The reply reaches the caller within this call, so the next line can read it without waiting.
  pending("42");
  EXPECT_EQ(answer->value_or(""), "42");
  app.shutdown();
}

TEST(ShellFrontEnds, ReportTheirWindowsFocusSizeThemeAndMenuChoices) {
  App app = App::create({}, 1, 1);
  auto first = app.create_window(labelled("a"));
  auto second = app.create_window(labelled("b"));
  ASSERT_TRUE(first && second);
  std::vector<std::string> seen;
  app.on_window_event([&](const Window& w, const WindowEvent& e) {
    if (e.kind == WindowEventKind::ThemeChanged) seen.push_back(w.label() + ":" + e.theme);
    if (e.kind == WindowEventKind::Focused && e.focused) seen.push_back(w.label() + ":focused");
  });
  app.set_menu_handler("a", [&](const std::string& id) { seen.push_back("menu:" + id); });
  app.trigger(kFrontEndFocusEvent, R"({"label":"b"})");
  app.trigger(kFrontEndFocusEvent, R"({"label":"b"})");  // back from another program: a gain again
  // A label no window has is ignored and leaves the focus with b.
  app.trigger(kFrontEndFocusEvent, R"({"label":"nobody"})");
  app.trigger(kFrontEndResizeEvent, R"({"label":"b","width":640,"height":480})");
  // A width that is not a number drops the report, so the width stays at 640 from the line before.
  app.trigger(kFrontEndResizeEvent, R"({"label":"b","width":"wide"})");
  app.trigger(kFrontEndThemeEvent, R"({"label":"a","theme":"dark"})");
  app.trigger(kFrontEndMenuEvent, R"({"id":"zoom_in"})");
  // Text that does not parse raises nothing, and the shell carries on.
  app.trigger(kFrontEndMenuEvent, "not json");
  EXPECT_EQ(seen, (std::vector<std::string>{"b:focused", "b:focused", "a:dark", "menu:zoom_in"}));
  EXPECT_EQ(second->info().width, 640);
  app.shutdown();
}

TEST(ShellRestart, IsAnExitThatAsksToStartAgain) {
  App app = App::create({}, 1, 1);
  EXPECT_FALSE(app.restart_requested());
  app.restart();
  EXPECT_TRUE(app.restart_requested());
  // The exit was asked for before the loop began, so run returns straight away with code 0.
  EXPECT_EQ(app.run([](App&, RunEvent) {}), 0);
  app.shutdown();
}

}  // namespace
}  // namespace quib::shell
