// The application's windows: the first window at the ready event, the menu and its events, the
// window commands, the add-ons the front end calls, and the commands that act on the
// application (update check, restart, feedback).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/shell/runtime.hpp"
#include "program_fixture.hpp"
#include "quib/app_client/addons.hpp"
#include "quib/app_client/app_menu.hpp"
#include "quib/app_client/desktop.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/permissions/catalogue.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/system_appearance/system_appearance.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using Json = codec::Json;
using http::test_support::Request;
using http::test_support::Server;
using http::test_support::reply;

// Every event the in-process listeners hear under `name`.
struct Count {
  // The listener captures `this`, so the object has to stay at one address while it is registered;
  // the mutex member already rules out copies and moves.
  Count(shell::App& app, std::string name) : app_(app) {
    id_ = app.listen(std::move(name), [this](shell::ListenerId, const std::string& payload) {
      std::lock_guard lock(mutex_);
      payloads.push_back(payload);
    });
  }
  // Unlistening in the destructor body takes the handler off before the list and the mutex it
  // writes to are destroyed.
  ~Count() { app_.unlisten(id_); }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return payloads.size();
  }
  shell::App& app_;
  shell::ListenerId id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> payloads;
};

// Turns the shell's callback-style `invoke` into a blocking call. `label` must name an open
// window, since the lookup is dereferenced unchecked. The callback holds `answered` by reference,
// so the function waits for the answer before it returns; there is no timeout, and a command that
// does not answer hangs the test.
std::expected<std::string, std::string> call_addon(shell::App& app, const std::string& label, const std::string& cmd,
                                                   Json args) {
  std::promise<std::expected<std::string, std::string>> answered;
  app.invoke({*app.get_window(label), cmd, std::make_shared<Json>(std::move(args)),
              [&](std::expected<std::string, std::string> reply) { answered.set_value(std::move(reply)); }});
  return answered.get_future().get();
}

// The app is built but not started, and the ready handler is called by hand, so the window can be
// inspected exactly as that handler leaves it: still hidden.
TEST(FirstWindow, TheReadyEventOpensMainZeroHiddenWithTheMenuAndTheAppearance) {
  AppFixture fixture;
  ASSERT_TRUE(fixture.app().build());
  // Set before the window opens, because the appearance is written into the window's
  // initialization script; the expected script below carries "dark" for this reason.
  fixture.app().state<system_appearance::SystemAppearance>().set(system_appearance::Appearance::Dark);
  on_ready_open_main_window(fixture.app());
  auto window = fixture.app().get_window("main_0");
  ASSERT_TRUE(window);
  const auto info = window->info();
  EXPECT_FALSE(info.visible);
  EXPECT_EQ(info.title, "Quib");
  EXPECT_EQ(info.url, "/");
  EXPECT_EQ(std::pair(info.width, info.height), std::pair(1100.0, 600.0));
  EXPECT_EQ(info.initialization_scripts, (std::vector<std::string>{R"(window.__QUIB_INITIAL_APPEARANCE__ = "dark";)"}));
  const auto menu = window->menu();
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& submenu : menu->submenus) titles.push_back(submenu.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
}

// Two windows carry the menu, and main_1 has the focus throughout. Broadcast items such as zoom
// are counted through the app's listeners, while size, devtools and close items are checked on
// main_1 itself.
TEST(AppMenu, AChoiceInTheFocusedWindowReachesEveryWindowOnce) {
  AppFixture fixture;
  fixture.start();
  auto& app = fixture.app();
  auto second = app.create_window(labelled("main_1"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(set_window_menu(*app.get_window("main_0")));
  ASSERT_TRUE(set_window_menu(*second));
  ASSERT_TRUE(set_window_menu(*second));  // still one handler for the label
  ASSERT_TRUE(second->focus());
  Count zoom_in(app, "zoom_in");
  Count zoom_reset(app, "zoom_reset");
  app.menu_event("zoom_in");
  // Exactly one payload, although the menu was set three times over two windows: a handler per
  // call or per window would show up here as repeated entries.
  EXPECT_EQ(zoom_in.payloads, (std::vector<std::string>{"true"}));
  // The accelerator takes the same route as a click: Ctrl+0 pressed in main_1 raises the
  // `zoom_reset` event once.
  EXPECT_TRUE(app.press_accelerator("main_1", "Ctrl+0"));
  EXPECT_EQ(zoom_reset.size(), 1u);
  app.menu_event("no.such.item");

  // The ratio items keep the width and derive the height. From 1000 wide, 16:9 gives 1000 * 9 / 16
  // = 562.5, cut to 562, and 16:10 gives 1000 * 10 / 16 = 625. The starting height of 700 plays no
  // part.
  second->set_physical_size(1000, 700);
  app.menu_event("dev.reset_size_16x9");
  EXPECT_EQ(second->inner_size().value(), (shell::PhysicalSize{1000, 562}));
  app.menu_event("dev.reset_size_16x10");
  EXPECT_EQ(second->inner_size().value(), (shell::PhysicalSize{1000, 625}));
  // Plain reset goes back to 1100 by 600, the size the first window opens with, and is read from
  // `info()` rather than as physical pixels.
  app.menu_event("dev.reset_size");
  EXPECT_EQ(std::pair(second->info().width, second->info().height), std::pair(1100.0, 600.0));
  app.menu_event("dev.toggle_devtools");
  EXPECT_TRUE(second->is_devtools_open());
  // main_0 has the same menu but not the focus, so it must stay untouched; the `close` item below
  // is held to the same rule.
  EXPECT_FALSE(app.get_window("main_0")->is_devtools_open());
  app.menu_event("close");
  EXPECT_TRUE(second->is_closed());
  EXPECT_TRUE(app.get_window("main_0"));
}

TEST(WindowCommands, NewWindowsGetTheMenuAndAChildOpensCentredOnItsParent) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  auto& app = fixture.app();
  // The parent gets a known frame so that the child's centred position can be worked out by hand.
  app.get_window("main_0")->set_position(200, 100);
  app.get_window("main_0")->set_size(1000, 800);
  EXPECT_EQ(ok(client.rpc("cmd_new_child_window",
                          R"({"url":"/settings","label":"settings","title":"Settings","innerSize":[400,300]})")),
            "null");
  // The label asked for was "settings"; the command puts "other_" in front of it, so lookups need
  // the full form.
  auto child = app.get_window("other_settings");
  ASSERT_TRUE(child);
  // Parent origin plus half the parent's size minus half the child's: x = 200 + 500 - 200 = 500
  // and y = 100 + 400 - 150 = 350.
  EXPECT_EQ(std::pair(child->info().x, child->info().y), std::pair(200.0 + 500 - 200, 100.0 + 400 - 150));
  EXPECT_TRUE(child->menu());
  // No label is passed: the command picks the next one itself, main_1, as main_0 is in use.
  EXPECT_EQ(ok(client.rpc("cmd_new_main_window", R"({"url":"/"})")), "null");
  EXPECT_TRUE(app.get_window("main_1")->menu());
  // The label is taken: the open child is focused, not a second one made.
  EXPECT_EQ(ok(client.rpc("cmd_new_child_window", R"({"url":"/x","label":"settings","title":"X","innerSize":[1,1]})")),
            "null");
  // main_1 was opened after the child, and the repeated request brings the child to the front
  // again. Its URL is still "/settings", so the second request's "/x" and 1 by 1 size were not
  // applied.
  EXPECT_TRUE(child->info().focused);
  EXPECT_EQ(child->info().url, "/settings");
}

// Covers only the request: the command answers its caller and leaves a flag set on the app. The
// actual stop and second start are exercised by RestartTest at the end.
TEST(AppCommands, RestartAsksTheShellToStartAgainAfterTheExit) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  EXPECT_EQ(ok(client.rpc("cmd_restart", "{}")), "null");
  EXPECT_TRUE(fixture.app().restart_requested());
}

TEST(AppCommands, FeedbackIsPostedToTheApiAndAlwaysAnswersNull) {
  Server server([](const Request&) { return reply("", 201); });
  AppFixture fixture;
  fixture.app().state<ServiceEndpoints>().api_base_url = server.url("/api/v1");
  fixture.start();
  auto client = fixture.client("main_0");
  // The raw string sends JSON escapes, not the letters themselves. The command decodes them, and
  // the body posted below holds the same text as plain UTF-8.
  EXPECT_EQ(ok(client.rpc("cmd_send_feedback", R"({"feature":"grpc","text":"\u00e9\u00e9\u00e9"})")), "null");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/app-feedback");
  // Compared as text rather than as parsed JSON, so the order of the keys counts too. The version
  // and the system are added by the command; the caller sends neither.
  EXPECT_EQ(server.requests()[0].body, std::string(R"({"feature":"grpc","text":"ééé","appVersion":")") +
                                           std::string(kVersion) + R"(","os":"windows"})");
  // Nothing is expected to listen on this port, so the post fails, yet the caller still gets null:
  // a delivery failure is not reported to the front end.
  fixture.app().state<ServiceEndpoints>().api_base_url = "http://127.0.0.1:9/api/v1";
  EXPECT_EQ(ok(client.rpc("cmd_send_feedback", R"({"feature":"grpc","text":""})")), "null");
  // A missing argument is a different matter: without `text` the call itself is an error, so null
  // is the answer only for well-formed requests.
  EXPECT_FALSE(client.rpc("cmd_send_feedback", R"({"feature":"grpc"})"));
}

TEST(AppCommands, TheUserCheckAnswersFalseForNoUpdateAndSaysUser) {
  Server server([](const Request&) { return reply("", 204); });
  AppFixture fixture;
  // The doubled braces are placeholders that the updater fills in for each request, so they are
  // passed through the server's URL unchanged.
  fixture.app().state<ServiceEndpoints>().update_endpoints = {server.url("/check/{{target}}/{{arch}}/{{current_version}}")};
  fixture.start();
  auto client = fixture.client("main_0");
  EXPECT_EQ(ok(client.rpc("cmd_check_for_updates", "{}")), "false");
  ASSERT_EQ(server.requests().size(), 1u);
  // The header tells the update service that a person asked for this check.
  EXPECT_EQ(server.requests()[0].header("X-Update-Trigger"), "user");
  // Unlike feedback, a check that can't reach its server is an error the caller sees, with a fixed
  // prefix in front of the cause.
  fixture.app().state<ServiceEndpoints>().update_endpoints = {"http://127.0.0.1:9/check"};
  auto failed = client.rpc("cmd_check_for_updates", "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Updater error: ")) << failed.error();
}

// "mono" is in both lists on purpose: the add-on has to offer it as an editor font and leave it
// out of the interface fonts. The mixed case of "sans" and "Serif" shows the sort order, where
// capitals come first.
class StubFonts final : public fonts::FontEnumerator {
 public:
  std::vector<std::string> fixed_pitch_families() override { return {"mono"}; }
  std::vector<std::string> all_families() override { return {"sans", "mono", "Serif"}; }
};

// Records what would reach the desktop.
class DesktopCalls final : public DesktopServices {
 public:
  // Copies and opens go into one list with a prefix each, so a test can check their order across
  // both kinds as well as their number.
  std::expected<void, std::string> copy_text(std::string_view text) override {
    opened.push_back("copy:" + std::string(text));
    return {};
  }
  std::expected<std::string, std::string> read_text() override { return std::string("pasted"); }
  std::expected<void, std::string> open_url(std::string_view url) override {
    opened.push_back("open:" + std::string(url));
    return {};
  }
  std::vector<std::string> opened;
};

TEST(AppAddons, TheFrontEndReachesWhatItIsGrantedInsideTheScopes) {
  AppFixture fixture;
  auto& app = fixture.app();
  auto desktop = std::make_shared<DesktopCalls>();
  // Shared rather than handed over, so the test keeps a pointer to the same object and can read
  // what was recorded at the end.
  app.manage_shared<DesktopServices>(desktop);
  app.manage(FontSource{std::make_shared<StubFonts>()});
  for (auto addon : {fonts_addon(), dialog_addon(), opener_addon(true), os_info_addon(), file_access_addon(),
                     clipboard_addon()}) {
    app.add_addon(std::move(addon));
  }
  fixture.start();
  auto call = [&](const std::string& cmd, Json args) { return call_addon(app, "main_0", cmd, std::move(args)); };
  EXPECT_EQ(call("plugin:quib-fonts|list", Json::object()).value_or(""),
            R"({"editorFonts":["mono"],"uiFonts":["Serif","sans"]})");
  EXPECT_EQ(call("plugin:dialog|open", Json::object()).value_or(""), "null");
  EXPECT_EQ(call("plugin:os|os_type", Json::object()).value_or(""), R"("linux")");
  EXPECT_EQ(call("plugin:clipboard-manager|write_text", Json{{"text", "t"}}).value_or(""), "null");

  // File access reads inside the data directory, never its private files or elsewhere.
  const auto data = std::filesystem::path(app.paths().data_dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // reads that follow.
  std::ofstream(data / "note.txt") << "hi";
  EXPECT_EQ(call("plugin:fs|read_text_file", Json{{"path", (data / "note.txt").string()}}).value_or(""), R"("hi")");
  // `read_file` answers with byte values instead of a string: "hi" is 104 and 105.
  EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", (data / "note.txt").string()}}).value_or(""), "[104,105]");
  // This path lies inside the data directory, so being in the directory is not enough; the next
  // call tries a path outside it.
  EXPECT_FALSE(call("plugin:fs|read_text_file", Json{{"path", (data / "db.sqlite").string()}}));
  EXPECT_FALSE(call("plugin:fs|read_text_file", Json{{"path", "/etc/hostname"}}));
  auto listing = call("plugin:fs|read_dir", Json{{"path", data.string()}});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_NE(listing->find(R"("name":"note.txt")"), std::string::npos);

  // The opener: web links, and paths inside its scope.
  EXPECT_EQ(call("plugin:opener|open_url", Json{{"url", "https://quib.app/docs"}}).value_or(""), "null");
  EXPECT_FALSE(call("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}));
  // Revealing a file opens the directory that holds it, which is why the record at the end names
  // the data directory and not note.txt.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", Json{{"path", (data / "note.txt").string()}}).value_or(""), "null");
  EXPECT_FALSE(call("plugin:opener|open_path", Json{{"path", "/etc/passwd"}}));
  // Not granted to the front end: refused by the shell before the add-on runs.
  EXPECT_FALSE(call("plugin:dialog|confirm", Json{{"message", "?"}}));
  // The whole list is compared, so it also proves that the refused URL and path did not reach the
  // desktop. The directory is made canonical because the opener passes on the resolved path, which
  // differs if a symbolic link is involved.
  EXPECT_EQ(desktop->opened, (std::vector<std::string>{"copy:t", "open:https://quib.app/docs",
                                                       "open:" + std::filesystem::canonical(data).string()}));
}

// Walks the resolved permission model instead of a hand-written list, so a command that is granted
// but has no add-on behind it, or rejects its arguments, fails here under its own name.
TEST(GrantTable, EveryGrantedCommandAnswersFromAGrantedWindow) {
  AppFixture fixture;
  auto& app = fixture.app();
  app.manage_shared<DesktopServices>(std::make_shared<DesktopCalls>());
  app.manage(FontSource{std::make_shared<StubFonts>()});
  // The program's add-ons besides the fixture's (the shell's own are always there).
  for (auto addon : {clipboard_addon(), opener_addon(true), shell_addon(), dialog_addon(), os_info_addon(),
                     file_access_addon(), fonts_addon()}) {
    app.add_addon(std::move(addon));
  }
  fixture.start();
  ASSERT_TRUE(app.create_window(labelled("other_settings")));  // the one `close` closes
  const auto note = std::filesystem::path(app.paths().data_dir) / "note.txt";
  std::ofstream(note) << "hi";
  // Arguments for the commands that need some; the others are called with none.
  const std::map<std::string, Json, std::less<>> args = {
      {"plugin:clipboard-manager|write_text", {{"text", "t"}}},
      {"plugin:event|emit", {{"event", "saved"}, {"payload", 1}}},
      {"plugin:event|listen", {{"event", "saved"}, {"target", {{"kind", "Any"}}}, {"handler", 1}}},
      {"plugin:event|unlisten", {{"event", "saved"}, {"eventId", 1}}},
      {"plugin:fs|read_dir", {{"path", app.paths().data_dir}}},
      {"plugin:fs|read_file", {{"path", note.string()}}},
      {"plugin:fs|read_text_file", {{"path", note.string()}}},
      {"plugin:opener|open_path", {{"path", note.string()}}},
      {"plugin:opener|open_url", {{"url", "mailto:team@quib.app"}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", note.string()}}},
      {"plugin:path|basename", {{"path", note.string()}}},
      {"plugin:path|resolve_directory", {{"directory", 14}, {"path", "note.txt"}}},
      {"plugin:quib-mac-window|set_theme", {{"bgColor", "#202020"}}},
      {"plugin:quib-mac-window|set_title", {{"title", "Quib"}}},
      {"plugin:shell|open", {{"path", "https://quib.app/docs"}}},
      {"plugin:webview|set_webview_zoom", {{"value", 1.5}}},
      {"plugin:window|close", {{"label", "other_settings"}}},
      {"plugin:window|set_decorations", {{"value", false}}},
      {"plugin:window|set_title", {{"value", "Quib"}}},
  };
  auto model = permissions::resolved_model();
  ASSERT_TRUE(model);
  // Pins the size of the grant table: granting or withdrawing a command fails here first, a
  // reminder to look at the arguments above as well.
  ASSERT_EQ(model->allowed_commands.size(), 35u);
  for (const auto& [key, grants] : model->allowed_commands) {
    SCOPED_TRACE(key);
    auto found = args.find(key);
    // The keys of the model are full command names, so they serve both for the lookup of arguments
    // and for the call itself.
    auto reply = call_addon(app, "main_0", key, found == args.end() ? Json::object() : found->second);
    EXPECT_TRUE(reply) << reply.error();
  }
  // `close` acted on the window named in its arguments and not on the caller. main_0 has to
  // survive, since the commands that come later in the loop are called from it.
  EXPECT_FALSE(app.get_window("other_settings"));
  EXPECT_EQ(app.get_window("main_0")->info().zoom, 1.5);
}

// The maker's update and notification services and the plugin registry, on 127.0.0.1: each has
// nothing new.
class BackgroundServices {
 public:
  // `server_` has its initializer below and is therefore running before this body asks it for
  // URLs. Build this object before the checks are installed, so that they find these addresses and
  // the short delays.
  explicit BackgroundServices(AppFixture& fixture) {
    auto& app = fixture.app();
    auto& endpoints = app.state<ServiceEndpoints>();
    endpoints.update_endpoints = {server_.url("/check/{{target}}/{{arch}}/{{current_version}}")};
    endpoints.notifications_url = server_.url("");
    app.state<plugins_ext::PluginRegistry>().base_url = server_.url("/api/v1/plugins");
    BackgroundTimings timings;
    // Ten milliseconds for each check, so the requests arrive well within the time `asked` waits.
    timings.update_delay = timings.notification_delay = timings.plugin_update_delay = std::chrono::milliseconds(10);
    app.manage(timings);
  }
  // Whether a request whose target starts with `prefix` came (waiting up to 10 s).
  bool asked(std::string_view prefix) const {
    // Polls, because the checks run in the background: 500 rounds of 20 ms make the 10 s, and a
    // match returns at once.
    for (int i = 0; i < 500; ++i) {
      for (const auto& request : server_.requests()) {
        if (request.target.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // Routes by the start of the target; whatever matches neither prefix, the update check included,
  // gets the empty 204.
  Server server_{[](const Request& request) {
    if (request.target.starts_with("/notifications")) return reply("[]");
    if (request.target.starts_with("/api/v1/plugins")) return reply(R"({"plugins":[]})");
    return reply("", 204);  // no update
  }};
};

TEST(FocusChecks, TheFirstWindowOpenedWithTheFocusStartsEveryCheck) {
  AppFixture fixture;
  BackgroundServices services(fixture);
  // Installed before the start, so that the focus main_0 gets on opening is what sets off the
  // checks.
  install_focus_checks(fixture.app());
  fixture.start();  // one window, main_0, opened with the focus
  EXPECT_TRUE(services.asked("/check/windows/x86_64/"));
  EXPECT_TRUE(services.asked("/notifications?"));
  EXPECT_TRUE(services.asked("/api/v1/plugins/updates"));
}

TEST(FocusChecks, AFocusReportForTheFocusedWindowStartsTheChecks) {
  AppFixture fixture;
  BackgroundServices services(fixture);
  fixture.start();
  ASSERT_TRUE(fixture.app().get_window("main_0")->is_focused().value());
  // The reverse order of the test above: the window already has the focus when the checks are
  // installed, so its opening can't have started them. Only the page's own report, sent below, is
  // left to do it.
  install_focus_checks(fixture.app());
  auto page = fixture.client("main_0");
  ASSERT_TRUE(page.send_text(R"({"event":"quib://focus","payload":{"label":"main_0"}})"));
  EXPECT_TRUE(services.asked("/check/windows/x86_64/"));
  EXPECT_TRUE(services.asked("/notifications?"));
}

TEST(WindowCommands, APageHearsItsAppearanceScriptFirstAndFollowsItsWindowsNavigation) {
  AppFixture fixture;
  fixture.start();
  auto& app = fixture.app();
  app.state<system_appearance::SystemAppearance>().set(system_appearance::Appearance::Light);
  auto client = fixture.client("main_0");
  EXPECT_EQ(ok(client.rpc("cmd_new_main_window", R"({"url":"/workspaces/wk_one"})")), "null");
  auto page = fixture.client("main_1");
  // The scripts must be the first message, because the page needs its appearance before anything
  // else it hears.
  auto first = page.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first), (Json{{"event", "quib://initialization-scripts"},
                                       {"payload", {R"(window.__QUIB_INITIAL_APPEARANCE__ = "light";)"}}}));

  // The page moves to another workspace: the window's URL, and so its workspace, follow.
  ASSERT_TRUE(page.send_text(R"({"event":"quib://navigate","payload":{"label":"main_1","url":"/workspaces/wk_two?environment_id=ev_1"}})"));
  std::optional<Json> navigated;
  // Other events may come in between, so up to 20 messages are read until the navigation shows up.
  // A failed receive ends the loop, and the assertion after it reports the miss.
  for (int i = 0; i < 20 && !navigated; ++i) {
    auto message = page.receive();
    if (!message) break;
    if (auto parsed = Json::parse(*message); parsed.value("event", "") == "quib://navigated") navigated = parsed["payload"];
  }
  ASSERT_TRUE(navigated);
  EXPECT_EQ(*navigated, (Json{{"url", "/workspaces/wk_two?environment_id=ev_1"}}));
  // The query string stays in the URL but is not part of the workspace id.
  EXPECT_EQ(window::workspace_id_from_window(*app.get_window("main_1")), "wk_two");
}

using RestartTest = test_support::ProgramFixture;

// Runs the real program as a separate process, since a restart in place can't be seen from inside
// a fixture that owns the app.
TEST_F(RestartTest, TheProgramStopsCleanlyAndStartsAgainInPlace) {
  auto first = start_app();
  ASSERT_TRUE(first) << read_file(dir_ / "app.err");
  auto restarted = run({"call", "cmd_restart", "{}"});
  EXPECT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "null\n");
  // The same process starts again: a new connection file, a new token, the same data.
  std::optional<shell::ConnectionInfo> second;
  // Waits up to 30 s (600 rounds of 50 ms). The old connection file may still be there at first,
  // so a changed token, not the file's presence, marks the second start; a file that can't be read
  // yet is simply tried again.
  for (int i = 0; i < 600 && !second; ++i) {
    auto info = shell::read_connection_file(data_dir() / shell::kConnectionFileName);
    if (info && info->token != first->token) second = *info;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(second) << read_file(dir_ / "app.out");
  // An equal process id shows that the program started again in place rather than launching a
  // successor.
  EXPECT_EQ(second->pid, first->pid);
  // An ordinary command proves that the second run really serves requests and has not merely
  // written its connection file.
  auto settings = run({"call", "models_get_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.err;
  EXPECT_EQ(stop_app(), 0);
  EXPECT_NE(read_file(dir_ / "app.out").find("Restarting"), std::string::npos);
}

}  // namespace
}  // namespace quib::app_client
