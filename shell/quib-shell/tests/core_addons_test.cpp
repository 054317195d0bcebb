// The shell's own add-ons as a front end calls them: what each window command does to its window
// and which events its front ends hear, events between windows, the path and application answers;
// and the rule for event names at the one place events leave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "quib/codec/json.hpp"

#include "quib/shell/permissions.hpp"
#include "shell_fixture.hpp"

namespace quib::shell {
namespace {

using Json = nlohmann::json;
using test_support::labelled;

// What reaches the front ends: (window label, or "" for every window) and the message.
class RecordingFrontEnd final : public FrontEnd {
 public:
  // Each message is parsed here, so one that is not valid JSON throws at this point instead of
  // being recorded. The lock lets an event arrive on one thread while another takes the list.
  void send_event(std::string_view label, Message message) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(std::string(label), Json::parse(message->whole()));
  }
  // The events sent so far, taken out, as "label event payload".
  std::vector<std::string> take() {
    // Taking empties the list, so each check sees only what was sent since the take before it. An
    // event for every window has an empty label and so starts with a space, as in " saved
    // {"id":1}". dump() writes object keys in alphabetical order, which is why "height" stands
    // before "width" in the expected texts.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, message] : sent_) {
      out.push_back(label + " " + message["event"].get<std::string>() + " " + message["payload"].dump());
    }
    sent_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> sent_;
};

class CoreAddons : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_front_end(front_end_);
    // The keys are spelled exactly as the commands are passed to call(). A test that calls a
    // further command needs its key here too.
    std::vector<std::string> keys;
    for (const char* key :
         {"plugin:window|close", "plugin:window|show", "plugin:window|hide", "plugin:window|maximize",
          "plugin:window|unmaximize", "plugin:window|minimize", "plugin:window|internal_toggle_maximize",
          "plugin:window|is_maximized", "plugin:window|is_fullscreen", "plugin:window|set_title",
          "plugin:window|set_decorations", "plugin:window|start_dragging", "plugin:window|theme",
          "plugin:webview|set_webview_zoom", "plugin:event|emit", "plugin:event|listen", "plugin:event|unlisten",
          "plugin:path|basename", "plugin:path|resolve_directory", "plugin:app|identifier"}) {
      keys.push_back(key);
    }
    // A failed ASSERT here ends SetUp, and the test body is then skipped; TearDown still runs.
    ASSERT_TRUE(use_permissions(app_, test_support::granting(keys)));
    ASSERT_TRUE(app_.create_window(labelled("a")));
    ASSERT_TRUE(app_.create_window(labelled("b")));
    // Drops whatever creating the two windows sent, so that every test starts with an empty
    // record.
    front_end_->take();
  }
  void TearDown() override { app_.shutdown(); }

  // The reply of a call from window `label`: its JSON text, or the error's text.
  std::expected<std::string, std::string> call(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    // The outer optional tells whether a reply came at all, the inner expected whether it was a
    // success. The callback writes to this local by reference, so call() suits commands that reply
    // before invoke returns; otherwise the result is "no answer".
    std::optional<std::expected<std::string, std::string>> answer;
    // The calling window must be open, since its lookup is dereferenced unchecked. To act on a
    // closed window, a test calls from an open one and names the other in the arguments.
    app_.invoke({*app_.get_window(label), cmd, std::make_shared<Json>(std::move(args)), [&](auto reply) { answer = reply; }});
    if (!answer) return std::unexpected(std::string("no answer"));
    // An error is itself a JSON string, so parsing it takes off the quotes and escapes. A success
    // stays JSON text: a command with nothing to tell gives null, and a text result keeps its
    // quotes, as in "light" with them.
    if (!*answer) return std::unexpected(Json::parse(answer->error()).get<std::string>());
    return **answer;
  }

  App app_ = App::create({"/data", "/data/logs", "/opt/quib"}, 1, 1);
  std::shared_ptr<RecordingFrontEnd> front_end_ = std::make_shared<RecordingFrontEnd>();
};

TEST_F(CoreAddons, WindowCommandsChangeTheirWindowAndItsFrontEndsHearIt) {
  // This handle stays usable after the window closes, which the is_closed check below relies on.
  // Each info() call reads the state anew, so it shows what the command just before it changed.
  auto b = *app_.get_window("b");
  // value_or("") turns an error into an empty text, which matches no expected answer, so a refused
  // command fails the check without the missing value being read.
  EXPECT_EQ(call("b", "plugin:window|hide").value_or(""), "null");
  EXPECT_FALSE(b.info().visible);
  EXPECT_EQ(call("b", "plugin:window|show").value_or(""), "null");
  EXPECT_TRUE(b.info().visible);
  EXPECT_EQ(call("b", "plugin:window|set_title", {{"value", "Requests"}}).value_or(""), "null");
  EXPECT_EQ(b.info().title, "Requests");
  EXPECT_EQ(call("b", "plugin:window|set_decorations", {{"value", false}}).value_or(""), "null");
  EXPECT_FALSE(b.info().decorations);
  EXPECT_EQ(call("b", "plugin:window|start_dragging").value_or(""), "null");
  EXPECT_EQ(call("b", "plugin:window|is_fullscreen").value_or(""), "false");
  EXPECT_EQ(call("b", "plugin:window|theme").value_or(""), R"("light")");
  // Set from the application's side, not by a command, to show that the theme query follows the
  // window's present state.
  b.set_theme("dark");
  EXPECT_EQ(call("b", "plugin:window|theme").value_or(""), R"("dark")");
  EXPECT_EQ(call("b", "plugin:webview|set_webview_zoom", {{"value", 1.25}}).value_or(""), "null");
  EXPECT_EQ(b.info().zoom, 1.25);
  // Clears the events of the commands above, so that the next take holds only what maximizing
  // sent.
  front_end_->take();

  // Maximizing fills the screen; the toggle puts it back. Each change reaches the page.
  EXPECT_EQ(call("b", "plugin:window|maximize").value_or(""), "null");
  EXPECT_EQ(call("b", "plugin:window|is_maximized").value_or(""), "true");
  // The comparison is on order as well: the new size comes before the new position. The
  // is_maximized query in between adds no event.
  EXPECT_EQ(front_end_->take(), (std::vector<std::string>{R"(b quib://resized {"height":1080,"width":1920})",
                                                          R"(b quib://moved {"x":0,"y":0})"}));
  EXPECT_EQ(call("b", "plugin:window|internal_toggle_maximize").value_or(""), "null");
  EXPECT_EQ(call("b", "plugin:window|is_maximized").value_or(""), "false");
  EXPECT_EQ(call("b", "plugin:window|minimize").value_or(""), "null");
  EXPECT_TRUE(b.is_minimized().value());
  front_end_->take();

  // A page may act on another window by its label; the closed window's page hears its end.
  EXPECT_EQ(call("a", "plugin:window|close", {{"label", "b"}}).value_or(""), "null");
  EXPECT_TRUE(b.is_closed());
  EXPECT_EQ(front_end_->take(), (std::vector<std::string>{"b quib://close-requested null", "b quib://destroyed null"}));

  // The errors a page meets: a window that is not open, arguments of the wrong kind, a bad zoom.
  EXPECT_EQ(call("a", "plugin:window|show", {{"label", "b"}}), std::unexpected(std::string("window not found: b")));
  EXPECT_EQ(call("a", "plugin:window|set_title"),
            std::unexpected(std::string("invalid args `value` for command `set_title`: command set_title missing required key value")));
  EXPECT_EQ(call("a", "plugin:window|set_decorations", {{"value", "no"}}),
            std::unexpected(std::string("invalid args `value` for command `set_decorations`: invalid type: string, expected a boolean")));
  // A zoom of 0 is refused and leaves the window as it was. The 1.25 set earlier went to b, so a
  // still has its initial 1.0.
  EXPECT_FALSE(call("a", "plugin:webview|set_webview_zoom", {{"value", 0}}));
  EXPECT_EQ(app_.get_window("a")->info().zoom, 1.0);
}

TEST_F(CoreAddons, EventsGoToEveryWindowToATargetAndToWindowsListeningForIt) {
  std::vector<std::string> in_process;
  app_.listen("saved", [&](ListenerId, const std::string& payload) { in_process.push_back(payload); });

  EXPECT_EQ(call("a", "plugin:event|emit", {{"event", "saved"}, {"payload", {{"id", 1}}}}).value_or(""), "null");
  EXPECT_EQ(call("a", "plugin:event|emit", {{"event", "saved"}, {"target", "b"}}).value_or(""), "null");
  EXPECT_EQ(call("a", "plugin:event|emit", {{"event", "saved"}, {"payload", 3}, {"target", {{"kind", "App"}}}})
                .value_or(""),
            "null");
  // The in-process listener hears all three emits, whatever their target, and a missing payload
  // arrives as null.
  EXPECT_EQ(in_process, (std::vector<std::string>{R"({"id":1})", "null", "3"}));
  // Only two of the three emits reach the front ends: the first goes to every window, the second
  // to b alone, and the one with target kind App stays in the process.
  EXPECT_EQ(front_end_->take(), (std::vector<std::string>{R"( saved {"id":1})", "b saved null"}));

  // Window a listens for "saved" aimed at b, and for any "moved" anywhere: it hears those too,
  // until it stops listening.
  auto aimed = call("a", "plugin:event|listen", {{"event", "saved"}, {"target", {{"kind", "WebviewWindow"}, {"label", "b"}}}, {"handler", 7}});
  auto any = call("a", "plugin:event|listen", {{"event", "moved"}, {"target", {{"kind", "Any"}}}});
  ASSERT_TRUE(aimed && any);
  // The reply to listen is the listener's id as JSON number text. The ids must differ, because
  // unlisten below picks by id the one to end, and std::stoull turns the text back into a number.
  EXPECT_NE(*aimed, *any);
  ASSERT_TRUE(app_.emit_to("b", "saved", "1"));
  ASSERT_TRUE(app_.get_window("b")->emit("moved", "2"));
  auto heard = front_end_->take();
  // Sorted because the order in which different windows are served is not under test. Four entries
  // mean that each window heard each event exactly once, as its target or through its listener.
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"a moved 2", "a saved 1", "b moved 2", "b saved 1"}));
  EXPECT_EQ(call("a", "plugin:event|unlisten", {{"event", "saved"}, {"eventId", std::stoull(*aimed)}}).value_or(""), "null");
  // Ending a listener that is already gone is no error, so a page may repeat the call.
  EXPECT_EQ(call("a", "plugin:event|unlisten", {{"event", "saved"}, {"eventId", std::stoull(*aimed)}}).value_or(""), "null");
  ASSERT_TRUE(app_.emit_to("b", "saved", "3"));
  EXPECT_EQ(front_end_->take(), (std::vector<std::string>{"b saved 3"}));
  // A closed window's listeners go with it.
  app_.get_window("a")->close();
  front_end_->take();
  ASSERT_TRUE(app_.get_window("b")->emit("moved", "4"));
  EXPECT_EQ(front_end_->take(), (std::vector<std::string>{"b moved 4"}));
}

TEST_F(CoreAddons, EventNamesOutsideTheRuleReachNoOne) {
  std::vector<std::string> in_process;
  // This listener is here to catch a leak: if one of the refused emits were still delivered in the
  // process, its payload would show up in in_process.
  app_.listen("bad id!", [&](ListenerId, const std::string& payload) { in_process.push_back(payload); });
  const std::string refused = R"(invalid event name "bad id!": only letters, digits, '-', '/', ':' and '_' are allowed)";
  EXPECT_EQ(app_.emit_all("bad id!", "1").error().text, refused);
  EXPECT_EQ(app_.emit_to("b", "bad id!", "1").error().text, refused);
  EXPECT_EQ(app_.get_window("b")->emit("bad id!", "1").error().text, refused);
  EXPECT_EQ(call("a", "plugin:event|emit", {{"event", "bad id!"}}), std::unexpected(refused));
  // An event for the application alone never goes to a front end, yet its name is held to the same
  // rule.
  EXPECT_EQ(call("a", "plugin:event|emit", {{"event", "bad id!"}, {"target", {{"kind", "App"}}}}), std::unexpected(refused));
  EXPECT_EQ(call("a", "plugin:event|listen", {{"event", "bad id!"}}), std::unexpected(refused));
  EXPECT_TRUE(in_process.empty());
  EXPECT_TRUE(front_end_->take().empty());

  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"stream_abc-1", true}, {"quib://focus", true}, {"\xE6\x97\xA5\xE6\x9C\xAC:\xC2\xB2", true},  // 日本:²
      {"", false},            {"a b", false},         {"a.b", false},
      {"a\xE2\x80\x94", false},  // an em dash
      {"a\xFF", false},          // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_event_name(c.name).has_value(), c.valid);
  }
}

TEST_F(CoreAddons, PathsAndTheApplicationAnswer) {
  struct Case {
    Json args;
    std::expected<std::string, std::string> answer;
  };
  // A trailing slash or "." is passed over, so "a/b/" and "a/b/." both give b. A final ".." is not
  // resolved against what precedes it: "a/.." is an error, not a name.
  const Case basenames[] = {
      {{{"path", "/a/b/report.json"}}, R"("report.json")"},
      {{{"path", "/a/b/report.json"}, {"ext", ".json"}}, R"("report")"},
      {{{"path", "a/b/"}}, R"("b")"},
      {{{"path", "a/b/."}}, R"("b")"},
      {{{"path", "/"}}, std::unexpected(std::string("the path has no last name: /"))},
      {{{"path", "a/.."}}, std::unexpected(std::string("the path has no last name: a/.."))},
  };
  for (const auto& c : basenames) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("a", "plugin:path|basename", c.args), c.answer);
  }
  // The answers for 14, 15, 17 and 11 come from the three directories the fixture gives
  // App::create. An unrecognised number and one that cannot be answered yet give the same error.
  const Case directories[] = {
      {{{"directory", 14}}, R"("/data")"},
      {{{"directory", 15}, {"path", "x.txt"}}, R"("/data/x.txt")"},
      {{{"directory", 17}}, R"("/data/logs")"},
      {{{"directory", 11}}, R"("/opt/quib")"},
      {{{"directory", 13}}, std::unexpected(std::string("unknown path"))},  // no identity told yet
      {{{"directory", 99}}, std::unexpected(std::string("unknown path"))},
      {{{"directory", "AppData"}},
       std::unexpected(std::string("invalid args `directory` for command `resolve_directory`: invalid type: string, expected a number"))},
  };
  for (const auto& c : directories) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("a", "plugin:path|resolve_directory", c.args), c.answer);
  }

  EXPECT_EQ(call("a", "plugin:app|identifier"), std::unexpected(std::string("the application has not said what it is")));
  app_.manage(AppIdentity{"app.quib.test", "Quib", "1.0.0"});
  EXPECT_EQ(call("a", "plugin:app|identifier").value_or(""), R"("app.quib.test")");
  // The same request failed in the table above; managing the identity is what makes it answer.
  // Only the end is checked, so the directory in front may differ between machines. The suffix
  // includes the closing quote of the JSON text.
  auto config = call("a", "plugin:path|resolve_directory", {{"directory", 13}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->ends_with(R"(/app.quib.test")")) << *config;
}

TEST_F(CoreAddons, ANavigatedWindowHasItsNewUrlAndItsPageHearsIt) {
  std::vector<std::string> moved;
  app_.listen(std::string(kWindowNavigatedEvent), [&](ListenerId, const std::string& payload) { moved.push_back(payload); });
  app_.trigger(kFrontEndNavigateEvent, R"({"label":"b","url":"/workspaces/wk_2?request_id=rq_1"})");
  app_.trigger(kFrontEndNavigateEvent, R"({"label":"b","url":"/workspaces/wk_2?request_id=rq_1"})");  // no change
  app_.trigger(kFrontEndNavigateEvent, R"({"label":"b","url":""})");
  app_.trigger(kFrontEndNavigateEvent, R"({"label":"nobody","url":"/x"})");
  EXPECT_EQ(app_.get_window("b")->url(), "/workspaces/wk_2?request_id=rq_1");
  // Of the four triggers only the first counts: the second repeats the URL, the third has an empty
  // one and the fourth names no open window. The in-process payload carries the label, while the
  // page's own event has only the URL.
  EXPECT_EQ(moved, (std::vector<std::string>{R"({"label":"b","url":"/workspaces/wk_2?request_id=rq_1"})"}));
  EXPECT_EQ(front_end_->take(), (std::vector<std::string>{R"(b quib://navigated {"url":"/workspaces/wk_2?request_id=rq_1"})"}));
}

// Keeps each message until told to let go of them, as a session keeps the one it writes.
class HoldingFrontEnd final : public FrontEnd {
 public:
  void send_event(std::string_view, Message message) override {
    {
      // The inner block frees the mutex before the notify, so a woken waiter need not block on it
      // again.
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
  void wait_for_one() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so a message that came before this call is not
    // missed.
    changed_.wait(lock, [&] { return !held_.empty(); });
  }
  void let_go() {
    // Declared before the lock, so it is destroyed after it: the messages are released with the
    // mutex already free, and whatever their release sets off does not run under this lock.
    std::vector<Message> gone;
    std::lock_guard lock(mutex_);
    gone.swap(held_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> held_;
};

// A waiting emit returns once the front ends have let go of its message, or once it is told to
// stop; with no front end, at once. A plain emit never waits.
TEST(AppEvents, AWaitingEmitReturnsOnceItsMessageIsLetGoOrItIsStopped) {
  App app = App::create({"/data", "/data/logs", "/opt/quib"}, 1, 1);
  auto front_end = std::make_shared<HoldingFrontEnd>();
  app.set_front_end(front_end);
  // This front end sets no limit of its own, so only the wrapping is taken off:
  // {"event":"tick","payload":} is 27 bytes, 4 of them the name.
  EXPECT_EQ(app.event_payload_limit("tick"), std::numeric_limits<std::size_t>::max() - 27);
  EXPECT_TRUE(app.emit_all("tick", "1"));
  // Clears the plain emit's message. Left in place, it would satisfy wait_for_one in the first
  // round before the waiting emit had sent anything.
  front_end->let_go();
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "let go");
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::thread sender([&] {
      // The result is a success in both rounds: being told to stop ends the wait, not the sending,
      // which has already happened.
      EXPECT_TRUE(app.emit_all_and_wait("tick", "1", stop.get_token()));
      returned = true;
    });
    front_end->wait_for_one();
    EXPECT_FALSE(returned);  // the message is held: the sender cannot have returned
    if (stopped) {
      stop.request_stop();
    } else {
      front_end->let_go();
    }
    sender.join();
    EXPECT_TRUE(returned);
    // In the stopped round the message is still held here; dropping it keeps the list empty for
    // whatever follows.
    front_end->let_go();
  }
  // The name is refused before anything is sent. The empty stop token can never end a wait, so a
  // message held here would block the test for good.
  EXPECT_FALSE(app.emit_all_and_wait("bad name!", "1", {}));
  app.set_front_end(nullptr);
  // With no front end there is no wrapping to allow for, so the full maximum comes back.
  EXPECT_EQ(app.event_payload_limit("tick"), std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(app.emit_all_and_wait("tick", "1", {}));
  app.shutdown();
}

}  // namespace
}  // namespace quib::shell
