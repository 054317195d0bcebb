// The background tasks against services on 127.0.0.1: notifications with their hourly gate and
// seen list, the launch history over three runs, the plugin update check, the notice of a plugin
// runtime that stopped, and deep links with their confirmations and injected actions.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/history.hpp"
#include "quib/app_client/notifications.hpp"
#include "quib/app_client/uri_scheme.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugins/manager.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Json = codec::Json;
using http::test_support::Request;
using http::test_support::Response;
using http::test_support::Server;
using http::test_support::reply;

// What a listener heard, in order; waits for a number of events.
class EventLog {
 public:
  // Registers one listener per event name. The callbacks keep `this` and a copy of the name, so
  // the log must stay where it was built. Registration happens in the constructor body, when the
  // mutex and the list already exist.
  EventLog(shell::App& app, std::vector<std::string> events) : app_(app) {
    for (auto& event : events) {
      ids_.push_back(app.listen(event, [this, event](shell::ListenerId, const std::string& payload) {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(event, payload);
        wake_.notify_all();
      }));
    }
  }
  // Unregisters before the members go, since each callback writes to them. `app_` is a reference,
  // so a log has to be declared after the application it listens to.
  ~EventLog() {
    for (auto id : ids_) app_.unlisten(id);
  }
  // Counts everything heard since construction, not since the last call: a test that has waited
  // for 1 event waits for 2 to get the next one. Returns false when the limit passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }
  // Returns a copy made under the lock, so a caller can index it while further events arrive.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  shell::App& app_;
  std::vector<shell::ListenerId> ids_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Runs a coroutine on the application's runtime and blocks the calling test thread until it ends.
// An exception thrown in the task is rethrown here by `get()`.
template <class Awaitable>
auto run_task(shell::App& app, Awaitable task) {
  return boost::asio::co_spawn(app.runtime().executor(), std::move(task), boost::asio::use_future).get();
}

// Reads, edits and writes the settings in one transaction. A failed read is returned unchanged, so
// `edit` never sees a missing record. The assertion leaves only this helper, not the test that
// called it.
void store_settings(shell::App& app, const std::function<void(models::Settings&)>& edit) {
  auto stored = query_manager_state(app).with_tx([&](models::ClientDb& db) {
    auto settings = models::get_settings(db);
    if (!settings) return settings;
    edit(*settings);
    return db.upsert(*settings, models::UpdateSourceBackground{});
  });
  ASSERT_TRUE(stored) << stored.error().message();
}

// Replaces the whole value under the key. Tests storing a seen list must therefore repeat the ids
// that are to stay seen.
void store_key_value(shell::App& app, std::string_view ns, std::string_view key, std::string value) {
  auto stored = query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return models::set_key_value(db, ns, key, std::move(value), models::UpdateSourceBackground{});
  });
  ASSERT_TRUE(stored);
}

// ---- notifications ----

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest() : server_([this](const Request&) { return answer(); }) {
    // Address, timings and window-independent state are put in place before `start()`, so whatever
    // it sets going finds the test server and the short delay.
    fixture_.app().state<ServiceEndpoints>().notifications_url = server_.url("");
    BackgroundTimings timings;
    timings.notification_delay = std::chrono::milliseconds(10);
    fixture_.app().manage(timings);
    fixture_.start();
    // Checks have to be on for a request to go out at all. With `autoupdate` on, the query is
    // expected to say `updates=enabled`.
    store_settings(app(), [](models::Settings& s) {
      s.check_notifications = true;
      s.autoupdate = true;
    });
  }
  Response answer() {
    std::lock_guard lock(mutex_);
    return reply(body_, status_);
  }
  // Sets the answer for the requests that follow. Status and body change together under the lock
  // that `answer()` takes, so a request cannot get the status of one case with the body of
  // another.
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  shell::App& app() { return fixture_.app(); }
  // Runs one check while holding the notifier's mutex. The lambda captures by reference and is
  // called at once. This works because its closure lives to the end of the return statement and
  // `run_task` blocks until the coroutine has finished. `label` must name an open window, since
  // the lookup is dereferenced.
  std::expected<void, AppError> check(const std::string& label = "main_0") {
    auto& notifier = notifier_state(app());
    shell::Window window = *app().get_window(label);
    shell::App handle = app();
    return run_task(app(), [&]() -> boost::asio::awaitable<std::expected<void, AppError>> {
      auto held = co_await notifier.mutex.lock();
      auto checking = notifications::check_for_notifications(&notifier, handle, window);
      auto checked = co_await std::move(checking);
      co_return checked;
    }());
  }
  // Moves the last check back by exactly the length of the gate. The clock has gone on a little by
  // the time the next check compares it, so that check is allowed to ask.
  void hour_passes() {
    notifier_state(app()).value.last_check = std::chrono::steady_clock::now() - std::chrono::seconds(3600);
  }

  // The application goes first: its tasks use everything above it.
  Server server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "[]";
  AppFixture fixture_;
};

// The three entries differ on purpose: the first and third leave out the optional fields, and the
// second has them all plus a time with an offset. 04:04:05.120+01:00 is 03:04:05.120Z.
constexpr std::string_view kThree = R"([
  {"timestamp":"2026-01-02T03:04:05Z","id":"n1","message":"one"},
  {"timestamp":"2026-01-02T04:04:05.120+01:00","timeout":3000,"id":"n2","title":"Two","message":"two","color":"info",
   "action":{"label":"Read","url":"https://quib.app/n2"}},
  {"timestamp":"2026-01-02T03:04:05Z","id":"n3","message":"three"}
])";

TEST_F(NotificationsTest, TheFirstUnseenNotificationGoesToTheChosenWindowOnceAnHour) {
  ASSERT_TRUE(app().create_window(labelled("main_1")));
  EventLog events(app(), {"notification"});
  // With n1 already seen, n2 is the first unseen entry although it stands second in the list.
  store_key_value(app(), "notifications", "seen", R"(["n1"])");
  serve(200, std::string(kThree));
  ASSERT_TRUE(check("main_1"));
  ASSERT_TRUE(events.wait_for(1));
  // Compared as text, so key order counts too. The time has been turned into UTC and the timeout
  // 3000 is written as 3000.0.
  EXPECT_EQ(events.seen()[0].second,
            R"({"timestamp":"2026-01-02T03:04:05.120Z","timeout":3000.0,"id":"n2","title":"Two","message":"two","color":"info","action":{"label":"Read","url":"https://quib.app/n2"}})");

  // The query describes the installation.
  const Request first = server_.requests().at(0);
  // In a fresh data directory there is no previous version and this is launch 1. The value of
  // `installed` is left out of the comparison, which resumes after it in the next line.
  EXPECT_TRUE(first.target.starts_with("/notifications?version=" + std::string(kVersion) + "&version_prev=&launches=1&installed="));
  EXPECT_TRUE(first.target.ends_with("&updates=enabled&platform=windows")) << first.target;

  // Within the hour nothing is asked; after it the next unseen one comes.
  ASSERT_TRUE(check());
  // The count is still 1: the second check succeeded without sending a request.
  EXPECT_EQ(server_.requests().size(), 1u);
  store_key_value(app(), "notifications", "seen", R"(["n1","n2"])");
  hour_passes();
  ASSERT_TRUE(check());
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(Json::parse(events.seen()[1].second)["id"], "n3");
  // A title the service left out reaches the window as null.
  EXPECT_EQ(Json::parse(events.seen()[1].second)["title"], nullptr);
}

TEST_F(NotificationsTest, NothingIsHandedOnForOtherStatusesAllSeenOrSwitchedOff) {
  EventLog events(app(), {"notification"});
  struct Case {
    int status;
    std::string body;
    std::string seen;
  };
  // Four answers that must yield no event: no content, a server error, an empty list, and a list
  // whose one entry has been seen.
  const Case cases[] = {
      {204, "", "[]"},
      {500, "oops", "[]"},
      {200, "[]", "[]"},
      {200, R"([{"timestamp":"2026-01-02T03:04:05Z","id":"a","message":"x"}])", R"(["a"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    serve(c.status, c.body);
    store_key_value(app(), "notifications", "seen", c.seen);
    // Without this the gate would close after the first case, and the other answers would never be
    // fetched.
    hour_passes();
    // The check reports success even for status 500; an unwelcome status is treated as having no
    // notifications.
    ASSERT_TRUE(check());
  }
  // Absence cannot be waited for, so a late event gets 100 ms to show up before the log is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events.seen().empty());
  const auto asked = server_.requests().size();
  // One request for each case shows that the silence came from the answers and not from the gate.
  EXPECT_EQ(asked, 4u);

  store_settings(app(), [](models::Settings& s) { s.check_notifications = false; });
  hour_passes();
  ASSERT_TRUE(check());
  EXPECT_EQ(server_.requests().size(), asked);
  // The skipped check still counts for the hour.
  store_settings(app(), [](models::Settings& s) { s.check_notifications = true; });
  // `hour_passes()` is left out here on purpose. The setting is on again, so only the time
  // recorded by the skipped check can hold the request back.
  ASSERT_TRUE(check());
  EXPECT_EQ(server_.requests().size(), asked);
}

TEST_F(NotificationsTest, ASeenListThatIsNotAListOfTextsFailsTheCheck) {
  serve(200, std::string(kThree));
  // An object where an array of texts is expected. The check fails instead of treating the list as
  // empty.
  store_key_value(app(), "notifications", "seen", R"({"n1":true})");
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("JSON error: ")) << checked.error().message();
  serve(200, "not json");
  hour_passes();
  // The malformed seen list is still stored, yet the error is now a request error. So the response
  // body is read before the seen list is.
  auto unreadable = check();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("Request error: ")) << unreadable.error().message();
}

TEST_F(NotificationsTest, TheTaskWithNoWindowOpenDoesNothing) {
  app().get_window("main_0")->close();
  run_task(app(), notifications::notification_task(shell::WeakApp(app())));
  EXPECT_TRUE(server_.requests().empty());
  // Finding no window leaves the time unset, so the next run of the task is not held back for an
  // hour.
  EXPECT_FALSE(notifier_state(app()).value.last_check);
}

TEST_F(NotificationsTest, ADismissalWaitsForARunningCheck) {
  auto& notifier = notifier_state(app());
  auto client = fixture_.client("main_0");
  std::promise<void> release;
  // Occupies the notifier's mutex until the test releases it. The lambda itself is handed to
  // `co_spawn`, which keeps it for as long as the coroutine runs, but its references point to
  // locals of this test.
  auto holding = boost::asio::co_spawn(
      app().runtime().executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto held = co_await notifier.mutex.lock();
        auto released = release.get_future().share();
        while (released.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
          // Polls with a timer instead of blocking on the future, so the runtime thread stays free
          // to serve the dismissal.
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      },
      boost::asio::use_future);
  // The call blocks until it is answered, so it gets a thread of its own while the test goes on to
  // release the mutex.
  auto dismissing = std::async(std::launch::async, [&] { return client.rpc("cmd_dismiss_notification", R"({"notificationId":"n9"})"); });
  // A timeout is the wanted result: the command has not answered while the mutex is held.
  EXPECT_EQ(dismissing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(ok(dismissing.get()), "null");
  // Waits for the coroutine to end before `release` and `notifier`, which it refers to, go out of
  // scope.
  holding.get();
}

// ---- the launch history ----

TEST(LaunchHistory, RecordsFirstRunsRepeatsAndTheFirstRunAfterAnUpdate) {
  const auto dir = temp_dir();
  // Each run a fresh application on the same data directory.
  auto run = [&](const std::string& version) {
    auto app = shell::App::create({dir.string(), (dir / "logs").string(), ""}, 1, 1);
    app.add_addon(window_addon());
    app.add_addon(models_db_addon());
    app.set_setup(app_setup);
    // Each run opens the key file at the same path in the shared directory, so later runs work
    // with the same key as the first.
    app.manage_shared(keystore::open_key_file(dir / keystore::kKeyFileName));
    app.manage(unreachable_endpoints());
    EXPECT_TRUE(app.build());
    auto first = history::record_launch_of(app, version);
    auto again = history::record_launch_of(app, version);  // the same record in one run
    EXPECT_TRUE(first && again);
    // Recording twice must not count twice. That is why the four runs below give 1, 2, 3 and 4
    // launches although each records two times.
    EXPECT_EQ(first->num_launches, again->num_launches);
    // The application is shut down before the next run builds another one on the same directory.
    app.shutdown();
    return first.value_or(history::LaunchEventInfo{});
  };
  const auto one = run("1.0.0");
  EXPECT_EQ(one.previous_version, "");
  EXPECT_FALSE(one.launched_after_update);
  EXPECT_EQ(one.num_launches, 1);
  const auto two = run("1.0.0");
  EXPECT_EQ(two.previous_version, "");
  EXPECT_FALSE(two.launched_after_update);
  EXPECT_EQ(two.version_since, one.version_since);
  EXPECT_EQ(two.num_launches, 2);
  // The third run is the first with 1.1.0: the old version becomes `previous_version`, the update
  // flag is set and `version_since` moves forward.
  const auto updated = run("1.1.0");
  EXPECT_EQ(updated.previous_version, "1.0.0");
  EXPECT_TRUE(updated.launched_after_update);
  EXPECT_GT(updated.version_since, one.version_since);
  // The fourth run keeps 1.0.0 as the previous version and the same `version_since`, but the
  // update flag is gone. `user_since` still dates from the first run.
  const auto after = run("1.1.0");
  EXPECT_EQ(after.previous_version, "1.0.0");
  EXPECT_FALSE(after.launched_after_update);
  EXPECT_EQ(after.version_since, updated.version_since);
  EXPECT_EQ(after.num_launches, 4);
  EXPECT_EQ(after.user_since, one.user_since);
  EXPECT_TRUE(codec::to_debug(after).starts_with("LaunchEventInfo { current_version: \"1.1.0\", previous_version: \"1.0.0\""))
      << codec::to_debug(after);
  fs::remove_all(dir);
}

// ---- plugin updates ----

class PluginUpdatesTest : public ::testing::Test {
 protected:
  PluginUpdatesTest() : server_([this](const Request&) { return answer(); }) {
    // The base address has no trailing part for updates; the check adds `/updates` to it.
    fixture_.app().state<plugins_ext::PluginRegistry>().base_url = server_.url("/api/v1/plugins");
    BackgroundTimings timings;
    timings.plugin_update_delay = std::chrono::milliseconds(10);
    fixture_.app().manage(timings);
    fixture_.start(false);  // the test's checks are the only ones
  }
  Response answer() {
    std::lock_guard lock(mutex_);
    return reply(body_, status_);
  }
  void serve(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // A plugin directory with its package description, recorded as installed from `source`.
  void install(const std::string& name, const std::string& version, models::PluginSource source) {
    const fs::path dir = fs::path(fixture_.app().paths().data_dir) / "installed-plugins" / name;
    fs::create_directories(dir);
    // The version is written only here, not in the database record, so the version the registry
    // hears has to come from this file. The temporary stream is closed at the end of the
    // statement, before the record is stored.
    std::ofstream(dir / "package.json") << Json{{"name", name}, {"version", version}}.dump();
    models::Plugin plugin;
    plugin.directory = dir.string();
    plugin.source = source;
    auto stored = query_manager_state(fixture_.app()).with_tx(
        [&](models::ClientDb& db) { return db.upsert(plugin, models::UpdateSourceBackground{}); });
    ASSERT_TRUE(stored);
  }
  void check() {
    shell::Window window = *fixture_.app().get_window("main_0");
    run_task(fixture_.app(), plugins_ext::check_plugin_updates(window));
  }

  Server server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"plugins":[]})";
  // Declared last and so destroyed first, while the server and the answer it may still ask for
  // exist.
  AppFixture fixture_;
};

TEST_F(PluginUpdatesTest, TheRegistryHearsTheRegistryPluginsAndTheWindowHearsItsAnswer) {
  EventLog events(fixture_.app(), {"plugin_updates_available"});
  install("faker", "1.0.0", models::PluginSource::Registry);
  install("local", "0.1.0", models::PluginSource::Filesystem);
  // The answer also names a plugin that is not installed. It must be missing from the event, which
  // lists only faker going from 1.0.0 to 1.2.0.
  serve(200, R"({"plugins":[{"name":"faker","version":"1.2.0"},{"name":"gone","version":"9.0.0"}]})");
  check();
  ASSERT_EQ(server_.requests().size(), 1u);
  const Request posted = server_.requests()[0];
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/api/v1/plugins/updates");
  // The plugin installed from the file system is not reported to the registry.
  EXPECT_EQ(posted.body, R"({"plugins":[{"name":"faker","version":"1.0.0"}]})");
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.seen()[0].second,
            R"({"updateCount":1,"plugins":[{"name":"faker","currentVersion":"1.0.0","latestVersion":"1.2.0"}]})");

  // Within 12 hours nothing more is asked; a failing check counts too.
  check();
  EXPECT_EQ(server_.requests().size(), 1u);
  plugin_updater_state(fixture_.app()).value.last_check = std::chrono::steady_clock::now() - std::chrono::hours(12);
  // The 404 answer is request number 2. The check after it sends nothing, so the failed attempt
  // has closed the gate again.
  serve(404, "");
  check();
  EXPECT_EQ(server_.requests().size(), 2u);
  check();
  EXPECT_EQ(server_.requests().size(), 2u);
}

// What is not sent for an empty answer is the event. The request still goes out with an empty
// plugin list, and an answer naming only unknown plugins does produce an event, with a count of 0.
TEST_F(PluginUpdatesTest, AnEmptyListSendsNothingAndUnknownNamesSendAnEmptyEvent) {
  EventLog events(fixture_.app(), {"plugin_updates_available"});
  check();
  EXPECT_EQ(server_.requests().at(0).body, R"({"plugins":[]})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events.seen().empty());
  // An unset time opens the gate just as one 12 hours old does.
  plugin_updater_state(fixture_.app()).value.last_check.reset();
  serve(200, R"({"plugins":[{"name":"unknown","version":"2.0.0"}]})");
  check();
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.seen()[0].second, R"({"updateCount":0,"plugins":[]})");
}

TEST(PluginRuntimeCrash, OneToastOnceAWindowIsOpen) {
  AppFixture fixture;
  BackgroundTimings timings;
  timings.crash_notice_delay = std::chrono::milliseconds(50);
  timings.crash_window_poll = std::chrono::milliseconds(20);
  fixture.app().manage(timings);
  // Only builds the application, without the fixture's `start()`, because the test needs a time in
  // which no window is open.
  ASSERT_TRUE(fixture.app().build());
  EventLog toasts(fixture.app(), {"show_toast"});
  auto manager = run_task(fixture.app(), plugins_ext::plugin_manager(fixture.app()));
  ASSERT_TRUE(manager) << manager.error().message();
  ::kill(manager->runtime_pid(), SIGKILL);
  // Far longer than the 50 ms delay plus several 20 ms polls, so a notice that did not wait for a
  // window would have been heard by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(toasts.seen().empty());  // no window yet
  ASSERT_TRUE(fixture.app().create_window(labelled("main_0")));
  ASSERT_TRUE(toasts.wait_for(1));
  auto toast = Json::parse(toasts.seen()[0].second);
  EXPECT_TRUE(toast["message"].get<std::string>().starts_with("Plugin runtime crashed (")) << toast.dump();
  EXPECT_EQ(toast["color"], "danger");
  EXPECT_EQ(toast["timeout"], nullptr);
}

// ---- deep links ----

class DeepLinksTest : public ::testing::Test {
 protected:
  // The answer repeats the requested path, so the content of a downloaded file shows where it came
  // from. For `/fail.json` it reads "exported /fail.json", and the word "fail" in it makes the
  // import action below return an error.
  DeepLinksTest() : server_([](const Request& r) { return reply("exported " + r.target); }) {
    uri_scheme::DeepLinkActions actions;
    // Stands in for the real import and records each call before it can fail, so failed imports
    // are listed as well. The inner block gives the lock back before the file is read.
    actions.import_data = [this](shell::App, shell::Window, std::string path,
                                 uri_scheme::ImportOrigin origin) -> boost::asio::awaitable<std::expected<uri_scheme::ImportOutcome, AppError>> {
      {
        std::lock_guard lock(mutex_);
        imports_.push_back({path, origin.text, origin.from_url});
      }
      if (read_file(path).find("fail") != std::string::npos) co_return std::unexpected(AppError::generic("No importers found for this input"));
      co_return uri_scheme::ImportOutcome{workspaces_, "wk_new", environment_};
    };
    actions.install_plugin = [this](shell::App, shell::Window, std::string name,
                                    std::optional<std::string> version) -> boost::asio::awaitable<std::expected<std::string, AppError>> {
      {
        std::lock_guard lock(mutex_);
        // A link without a version is recorded with a question mark, which keeps it apart from one
        // that names a version.
        installs_.push_back(name + "@" + version.value_or("?"));
      }
      co_return version.value_or("3.0.0");
    };
    fixture_.app().manage(std::move(actions));
    fixture_.app().add_addon(deep_link_addon({"quib"}));
    // Answers each confirmation with `confirm_` and notes the text with the label of its first
    // button, for example "Install plugin faker 1.2.0? [Install]".
    fixture_.app().set_dialog_presenter([this](const shell::MessageDialog& dialog) {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog.message + " [" + (dialog.buttons ? dialog.buttons->first : "") + "]");
      return confirm_;
    });
    fixture_.start();
  }
  shell::App& app() { return fixture_.app(); }
  // Sends the links as the deep-link add-on does and waits for `events` events.
  std::vector<std::pair<std::string, std::string>> deliver(const Json& urls, std::size_t events) {
    // A new log for each delivery, so the returned list holds no events of earlier ones.
    EventLog log(app(), {"show_toast", "navigate_workspace"});
    (void)app().emit_all(kDeepLinkEvent, urls.dump());
    log.wait_for(events, std::chrono::seconds(events == 0 ? 0 : 10));
    // When no event is expected, 300 ms are given for an unwanted one to appear. Otherwise 50 ms
    // let a surplus event show, which is why tests also compare the size of the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(events == 0 ? 300 : 50));
    return log.seen();
  }
  std::vector<std::string> dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

  struct Import {
    std::string path;
    std::string origin;
    bool from_url;
  };
  Server server_;
  std::mutex mutex_;
  std::vector<std::string> dialogs_;
  std::vector<Import> imports_;
  std::vector<std::string> installs_;
  bool confirm_ = true;
  std::size_t workspaces_ = 1;
  std::optional<std::string> environment_ = "ev_1";
  // Destroyed before the members above, which the actions and the dialog presenter it holds reach
  // through `this`.
  AppFixture fixture_;
};

// Builds the expected payload as text. `ordered_json` keeps the keys in the order they are set
// here, where plain `json` would sort them. A missing timeout is written as null and not left out.
std::string toast(std::string_view message, std::string_view color, std::optional<int> timeout) {
  nlohmann::ordered_json toast;
  toast["message"] = message;
  toast["color"] = color;
  toast["icon"] = nullptr;
  toast["timeout"] = timeout ? nlohmann::ordered_json(*timeout) : nlohmann::ordered_json(nullptr);
  return toast.dump();
}

TEST_F(DeepLinksTest, AUrlImportAsksFirstAndACancelDownloadsNothing) {
  confirm_ = false;
  const std::string url = server_.url("/export.json");
  auto seen = deliver(Json::array({"quib://import-data?url=" + url + "&name=Demo"}), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(dialogs(), (std::vector<std::string>{"Import Demo from " + url + "? [Import]"}));
  // A refused link causes no request, so the question comes before the download.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(imports_.empty());

  confirm_ = true;
  // When a link has both a URL and a path, the URL is used and the path is ignored.
  seen = deliver(Json::array({"quib://import-data?url=" + url + "&path=/ignored&name=Demo"}), 2);
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_TRUE(imports_[0].from_url);
  EXPECT_EQ(imports_[0].origin, url);
  EXPECT_TRUE(fs::path(imports_[0].path).filename().string().starts_with("import-"));
  EXPECT_EQ(read_file(imports_[0].path), "exported /export.json");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"show_toast", toast("Imported data for 1 workspaces", "success", 5000)}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"navigate_workspace", R"({"workspaceId":"wk_new","environmentId":"ev_1"})"}));
  // The downloaded file still exists after the import, so the test removes it.
  fs::remove(imports_[0].path);
}

TEST_F(DeepLinksTest, APathImportAsksTooAndOnlyHttpUrlsAreFetched) {
  const fs::path file = fs::path(app().paths().data_dir) / "data.json";
  std::ofstream(file) << "{}";
  // With no environment in the outcome, the event carries `environmentId` as null instead of
  // dropping the key.
  environment_ = std::nullopt;
  auto seen = deliver(Json::array({"quib://import-data?path=" + file.string()}), 2);
  EXPECT_EQ(dialogs().at(0), "Import data from " + file.string() + "? [Import]");
  ASSERT_EQ(imports_.size(), 1u);
  EXPECT_FALSE(imports_[0].from_url);
  EXPECT_EQ(imports_[0].origin, file.string());
  EXPECT_EQ(seen.at(1).second, R"({"workspaceId":"wk_new","environmentId":null})");

  // Another scheme is refused before anyone is asked.
  {
    std::lock_guard lock(mutex_);
    // Forgets the question asked for the path import, so that an empty list below means the
    // refused link asked nothing.
    dialogs_.clear();
  }
  seen = deliver(Json::array({"quib://import-data?url=file:///etc/passwd"}), 1);
  EXPECT_TRUE(dialogs().empty());
  EXPECT_EQ(seen.at(0).second,
            toast("Error handling deep link: Import URL must be http or https, but got file", "danger", std::nullopt));
}

TEST_F(DeepLinksTest, WithoutPathAndUrlOneToastAndAFailureDoesNotStopTheNextLink) {
  auto seen = deliver(Json::array({"quib://import-data?name=x"}), 1);
  ASSERT_EQ(seen.size(), 1u);
  // This message lacks the "Error handling deep link" prefix that errors returned by an action
  // get.
  EXPECT_EQ(seen[0].second, R"({"message":"Failed to import data","color":"danger","icon":null,"timeout":null})");

  workspaces_ = 0;
  // Both links travel in one payload and are handled in order: the failing import gives the first
  // toast, and the installation still gives the second.
  seen = deliver(Json::array({"quib://import-data?url=" + server_.url("/fail.json"),
                              "quib://install-plugin?name=faker&version=1.2.0"}),
                 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, toast("Error handling deep link: No importers found for this input", "danger", std::nullopt));
  EXPECT_EQ(seen[1].second, toast("Installed faker@1.2.0", "success", 5000));
  EXPECT_EQ(dialogs().back(), "Install plugin faker 1.2.0? [Install]");
  EXPECT_EQ(installs_, (std::vector<std::string>{"faker@1.2.0"}));
}

TEST_F(DeepLinksTest, LinksThatAskNothingPossibleDoNothing) {
  struct Case {
    Json payload;
  };
  const Case cases[] = {
      {Json::array({"quib://install-plugin?version=1.0.0"})},  // no name
      {Json::array({"quib://Import-Data?path=/x"})},             // commands are case-sensitive
      {Json::array({"quib://127.0.0.1/import-data?path=/x"})},   // no command at all
      {Json("quib://import-data?path=/x")},                      // not an array: dropped
      {Json::array({"not a url"})},
      {Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Expecting 0 events makes every case wait out the 300 ms in `deliver`.
    EXPECT_TRUE(deliver(c.payload, 0).empty());
  }
  EXPECT_TRUE(dialogs().empty());
  EXPECT_TRUE(installs_.empty());
  // With no window open nothing is asked either.
  app().get_window("main_0")->close();
  // With a window open this link would be complete and lead to a question; the closed window alone
  // makes it do nothing.
  EXPECT_TRUE(deliver(Json::array({"quib://install-plugin?name=faker"}), 0).empty());
  EXPECT_TRUE(dialogs().empty());
}

// No actions are injected here, so the links go through the application's own import.
TEST(DeepLinkImports, AConfirmedUrlImportsThroughTheImporterPluginsIntoANewWorkspace) {
  Server server([](const Request& r) {
    return reply(r.target == "/demo.txt" ? "test-import Demo\nGET https://example.com/a" : "not a format");
  });
  AppFixture fixture;
  fixture.app().add_addon(deep_link_addon({"quib"}));
  fixture.app().set_dialog_presenter([](const shell::MessageDialog&) { return true; });
  fixture.start();
  auto& app = fixture.app();
  EventLog log(app, {"show_toast", "navigate_workspace"});
  (void)app.emit_all(kDeepLinkEvent, Json::array({"quib://import-data?url=" + server.url("/demo.txt"),
                                                  "quib://import-data?url=" + server.url("/other.txt")})
                                         .dump());
  // Three events are expected: a toast and a navigation for the first link, then an error toast
  // for the second. The long limit leaves time for the importer plugins to run.
  ASSERT_TRUE(log.wait_for(3, std::chrono::seconds(60)));
  auto seen = log.seen();
  EXPECT_EQ(Json::parse(seen[0].second)["message"], "Imported data for 1 workspaces");
  ASSERT_EQ(seen[1].first, "navigate_workspace");
  const std::string workspace_id = Json::parse(seen[1].second)["workspaceId"];
  auto db = query_manager_db(app);
  ASSERT_TRUE(db);
  auto workspace = models::get_workspace(*db, workspace_id);
  ASSERT_TRUE(workspace) << workspace.error().message();
  // The link gives no name, so "Demo" can only come from the first line of the downloaded text.
  EXPECT_EQ(workspace->name, "Demo");
  EXPECT_EQ(Json::parse(seen[2].second)["message"], "Error handling deep link: Plugin error: No importers found for this input");
}

TEST(DeepLinkUrls, CommandAndQueryAreReadAsTheUrlGivesThem) {
  auto link = uri_scheme::parse_deep_link("quib://import-data?url=a&url=b&name=My+Data#frag");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->command, "import-data");
  // The fragment is cut off, while repeated keys and the plus sign stay as they were. `query_map`
  // decodes them later, turning "My+Data" into "My Data".
  EXPECT_EQ(link->query, "url=a&url=b&name=My+Data");
  auto query = uri_scheme::query_map(link->text);
  EXPECT_EQ(query["url"], "b");  // the last one wins
  EXPECT_EQ(query["name"], "My Data");
  // The command is the host part of the URL. Without "//" there is no host, so parsing succeeds
  // with an empty command.
  EXPECT_EQ(uri_scheme::parse_deep_link("quib:import-data")->command, "");
  // User, port and path around the host do not become part of the command.
  EXPECT_EQ(uri_scheme::parse_deep_link("quib://user@install-plugin:80/x")->command, "install-plugin");
  // A link with no scheme, or with a space in its host, is not parsed at all.
  EXPECT_FALSE(uri_scheme::parse_deep_link("://x"));
  EXPECT_FALSE(uri_scheme::parse_deep_link("quib://a b"));
}

}  // namespace
}  // namespace quib::app_client
