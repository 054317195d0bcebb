// The application over the real shell: a real db.sqlite in a temp dir, the real IPC server on
// 127.0.0.1 and real WebSocket clients.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "quib/app_client/app.hpp"
#include "quib/app_client/app_error.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/models_db.hpp"
#include "quib/app_client/commands.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/checks/checks.hpp"
#include "quib/codec/codec.hpp"
#include "quib/commands/error.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/error.hpp"
#include "quib/models/http_request.hpp"
#include "quib/models/http_response.hpp"
#include "quib/models/log.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/workspace.hpp"
#include "quib/shell/ipc.hpp"
#include "quib/shell/runtime.hpp"

// A request type whose reading throws, as a reader that hits something unforeseen would.
namespace quib::app_client::testing_records {
struct Exploding {};
}  // namespace quib::app_client::testing_records

// This specialization must stand before the first use of the codec for the type, which is the
// router's `add` further down.
template <>
struct quib::codec::Codec<quib::app_client::testing_records::Exploding> {
  // Throws where a reader would normally return a failed status, so the failure can't take the
  // usual path of a decode error and has to be caught as an exception.
  static Status read_value(Json&&, quib::app_client::testing_records::Exploding&) {
    throw std::runtime_error("cannot read");
  }
};

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using namespace std::chrono_literals;
using Outcome = std::expected<std::string, std::string>;

// Keeps the lines a logger writes, in the program's layout.
class CapturedLog {
 public:
  // Adds a sink of its own to the logger and lowers the level to trace, so that debug lines are
  // kept too. The pattern is the level and the text, as in "debug RPC x". The logger is held by
  // reference and must outlive this object.
  explicit CapturedLog(spdlog::logger& logger) : logger_(logger) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
    level_ = logger_.level();
    logger_.set_level(spdlog::level::trace);
  }
  // Takes the sink out before the stream it writes to is destroyed, and gives the logger back its
  // former level, so later tests log as before.
  ~CapturedLog() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(level_);
  }
  // Everything captured since construction, not just what is new since the last call. A message
  // that contains a line break comes back as several entries.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  spdlog::logger& logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// ---- IPC and the rpc entry ----

TEST(AppIpc, ClientsWithoutTheTokenOrFromAForeignOriginAreRefused) {
  // The refusal has to happen while connecting: a refused case yields no client at all. An
  // accepted one makes a call as well, to show that the connection works and not merely that it
  // opened.
  AppFixture fixture;
  fixture.start();
  struct Case {
    const char* name;
    std::string token;
    std::string origin;
    bool accepted;
  };
  // The wrong token has the length of the real one, so its length alone can't give it away, and
  // the prefix is made of correct characters, so a comparison that stops early would let it in.
  // The foreign origin comes with the right token, which leaves the origin as the only ground for
  // refusal.
  const Case cases[] = {
      {"no token", "", "", false},
      {"wrong token", std::string(fixture.token().size(), '0'), "", false},
      {"token prefix", fixture.token().substr(0, 10), "", false},
      {"foreign origin", fixture.token(), "http://evil.example", false},
      {"own origin", fixture.token(), std::string(shell::kShellOrigin), true},
      {"no origin", fixture.token(), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = shell::IpcClient::connect(fixture.port(), {c.token, "", c.origin, 30s});
    EXPECT_EQ(client.has_value(), c.accepted);
    if (client) {
      auto reply = client->rpc("models_get_settings", "{}");
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(Json::parse(*reply)["id"], "default");
    }
  }
}

TEST(AppIpc, OnlyRpcReachesTheTableAndUnknownNamesFailWithTwoLogLines) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client();
  CapturedLog log(app_commands::log());

  // Another shell command name is answered by the shell; the entry never sees it.
  ASSERT_TRUE(client.send_text(R"({"id":7,"cmd":"models_get_settings","args":{}})"));
  EXPECT_EQ(Json::parse(next_reply(client)), Json::parse(R"({"id":7,"error":"command models_get_settings not found"})"));
  // Arguments the shell cannot hand to the entry are refused before it runs.
  ASSERT_TRUE(client.send_text(R"({"id":8,"cmd":"rpc","args":{"cmd":1,"payload":{}}})"));
  EXPECT_EQ(Json::parse(next_reply(client))["error"],
            "invalid args `cmd` for command `rpc`: expected a text");
  ASSERT_TRUE(client.send_text(R"({"id":9,"cmd":"rpc","args":{"cmd":"models_get_settings"}})"));
  EXPECT_EQ(Json::parse(next_reply(client))["error"],
            "invalid args `payload` for command `rpc`: command rpc missing required key payload");
  // None of the three messages above reached the entry, which logs a line for each call it takes.
  EXPECT_TRUE(log.lines().empty());

  // Near misses of a real name: names are compared exactly, without folding case or trimming
  // spaces. The empty name is looked up like any other and fails with the same text.
  for (std::string name : {"x", "", "MODELS_GET_SETTINGS", " models_get_settings"}) {
    SCOPED_TRACE(name);
    auto reply = client.rpc(name, "{}");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "unknown command: " + name);
  }
  auto lines = log.lines();
  // Four names with two lines each, the call and its failure, make 8. For the empty name the text
  // simply has nothing in its place, hence the trailing space in "debug RPC " and the two spaces
  // in "RPC  failed".
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "debug RPC x");
  EXPECT_EQ(lines[1], "warning RPC x failed: unknown command: x");
  EXPECT_EQ(lines[2], "debug RPC ");
  EXPECT_EQ(lines[3], "warning RPC  failed: unknown command: ");
}

TEST(AppIpc, ASuccessfulCallLogsOnlyItsNameAndFailedDecodesAnswerTheCodecText) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client();
  CapturedLog log(app_commands::log());

  // The request has no use for the extra key, so the call succeeds; its value is a marker that
  // must not turn up in the log.
  auto settings = client.rpc("models_get_settings", R"({"secret":"s3cr3t"})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(Json::parse(*settings)["model"], "settings");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"debug RPC models_get_settings"});

  struct Case {
    const char* command;
    const char* payload;
  };
  // Two payloads that are not objects, a key that is not the one the request needs, and a model of
  // an unknown kind. Each gets past the shell and fails only when the command's request is
  // decoded.
  const Case bad[] = {{"models_get_settings", "null"},
                      {"models_get_settings", "[1]"},
                      {"models_duplicate", R"({"modelId":"fl_1"})"},
                      {"models_upsert", R"({"model":{"model":"nothing"}})"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    auto reply = client.rpc(c.command, c.payload);
    ASSERT_FALSE(reply);
    // The expected text is made by decoding the same payload with the codec directly. The test
    // therefore pins that the message is passed on unchanged, not how it is worded.
    std::string expected;
    if (std::string_view(c.command) == "models_get_settings") {
      expected = codec::from_json_value<commands::ModelsGetSettingsReq>(Json::parse(c.payload)).error().message();
    } else if (std::string_view(c.command) == "models_duplicate") {
      expected = codec::from_json_value<commands::ModelsDuplicateReq>(Json::parse(c.payload)).error().message();
    } else {
      expected = codec::from_json_value<commands::ModelsUpsertReq>(Json::parse(c.payload)).error().message();
    }
    EXPECT_EQ(reply.error(), expected);
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// A table of its own: two slow calls that wait for each other, and a quick one.
std::atomic<int> slow_started{0};
std::atomic<bool> slow_released{false};

// Waits on a timer between its looks at the flag, so the thread is free for other calls meanwhile.
// A sleep here would hold a runtime thread, and the test would then measure the number of threads
// instead of the overlap.
app_commands::Router::Future slow(shell::Window window, Json) {
  ++slow_started;
  boost::asio::steady_timer timer(window.app().runtime().executor());
  while (!slow_released) {
    timer.expires_after(5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return "\"slow\"";
}
app_commands::Router::Future quick(shell::Window, Json) { co_return "\"quick\""; }

TEST(AppIpc, SlowCallsOverlapAndAQuickCallMadeAfterThemAnswersFirst) {
  // Without the models add-ons the fixture registers no command table, so the test's own router is
  // the one the entry finds. It has to be managed before the first call arrives.
  AppFixture fixture(false);
  app_commands::Router router;
  router.add<Json>("slow", slow);
  router.add<Json>("quick", quick);
  fixture.app().manage(std::move(router));
  fixture.start();
  auto client = fixture.client();

  ASSERT_TRUE(client.send_text(R"({"id":1,"cmd":"rpc","args":{"cmd":"slow","payload":null}})"));
  ASSERT_TRUE(client.send_text(R"({"id":2,"cmd":"rpc","args":{"cmd":"slow","payload":null}})"));
  ASSERT_TRUE(client.send_text(R"({"id":3,"cmd":"rpc","args":{"cmd":"quick","payload":null}})"));
  // Takes the very next message, without passing over anything: the quick call was sent last and
  // must still be answered first, since the slow ones can't end before the flag is set.
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first), Json::parse(R"({"id":3,"ok":"quick"})"));
  // Both slow calls are running at once: neither can finish before the release.
  for (int i = 0; i < 6000 && slow_started < 2; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives the second call up to 6000 waits of 10 ms, about a minute, to begin. If
  // the calls ran one after another the count would stay at 1, because the first can't finish
  // before the release.
  EXPECT_EQ(slow_started, 2);
  slow_released = true;
  // A set, because the two slow calls may finish in either order.
  std::set<int> ids;
  for (int i = 0; i < 2; ++i) {
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    auto json = Json::parse(*reply);
    EXPECT_EQ(json["ok"], "slow");
    ids.insert(json["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

// A table of its own whose commands throw: at once, from the blocking pool, and while their
// request is read.
using testing_records::Exploding;

// The co_return after the throw is never reached, but it makes this a coroutine. The exception is
// then raised while the call is awaited; without it this would be a plain function that throws at
// the point of the call.
app_commands::Router::Future throws_at_once(shell::Window, Json) {
  throw std::runtime_error("boom");
  co_return "\"unreached\"";
}
// Throws on a thread of the blocking pool, so the exception has to be carried back to the awaiting
// coroutine before the entry can answer it.
app_commands::Router::Future throws_on_pool(shell::Window window, Json) {
  shell::App app = window.app();
  co_return co_await shell::run_blocking(app.runtime(), []() -> rpc::Outcome {
    throw std::logic_error("pool boom");
  });
}
// Its request type throws while being read, so the body is not entered; an answer of "unreached"
// would show that it was.
app_commands::Router::Future never_runs(shell::Window, Exploding) { co_return "\"unreached\""; }
// An int is not derived from std::exception and has no text, so the answer falls back to "unknown
// exception".
app_commands::Router::Future throws_no_exception_type(shell::Window, Json) {
  throw 7;
  co_return "\"unreached\"";
}

TEST(AppIpc, ACommandThatThrowsIsAnsweredAtOnceWithAnErrorAndLoggedOnce) {
  AppFixture fixture(false);
  app_commands::Router router;
  router.add<Json>("throws_at_once", throws_at_once);
  router.add<Json>("throws_on_pool", throws_on_pool);
  router.add<Exploding>("throws_reading", never_runs);
  router.add<Json>("throws_seven", throws_no_exception_type);
  router.add<Json>("quick", quick);
  fixture.app().manage(std::move(router));
  fixture.start();
  // Far below a call's usual wait: a lost reply fails here instead of hanging.
  auto client = shell::IpcClient::connect(fixture.port(), {fixture.token(), "", "", 10s});
  ASSERT_TRUE(client) << client.error().text;
  CapturedLog log(app_commands::log());

  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"throws_at_once", "command throws_at_once failed: boom"},
      {"throws_on_pool", "command throws_on_pool failed: pool boom"},
      {"throws_reading", "command throws_reading failed: cannot read"},
      {"throws_seven", "command throws_seven failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = client->rpc(c.command, "{}");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // One reply only: the next call's answer is the next message.
    auto next = client->rpc("quick", "null");
    // A second reply to the failed call would sit in front of this one, and the comparison would
    // not match.
    EXPECT_EQ(next, Outcome("\"quick\""));
  }
  // Only the error lines are compared, since other levels are captured as well. One entry for each
  // of the four commands, in the order they were called, shows that nothing is logged twice.
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.starts_with("error ")) errors.push_back(line);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "error RPC throws_at_once raised an exception: boom",
                        "error RPC throws_on_pool raised an exception: pool boom",
                        "error RPC throws_reading raised an exception: cannot read",
                        "error RPC throws_seven raised an exception: unknown exception",
                    }));
}

// Hands an invocation straight to the entry, with no server or client in between, so that each use
// of the reply function can be counted.
TEST(AppIpc, TheReplyOfACommandThatThrowsIsCalledExactlyOnce) {
  AppFixture fixture(false);
  app_commands::Router router;
  router.add<Json>("throws_at_once", throws_at_once);
  fixture.app().manage(std::move(router));
  fixture.start();
  auto window = fixture.app().get_window("main_0");
  ASSERT_TRUE(window);

  // The reply function runs on a thread of the runtime while the test waits, so the list is
  // guarded. It refers to these locals, which is another reason why the runtime is shut down
  // before they go.
  std::mutex mutex;
  std::vector<Outcome> replies;
  std::promise<void> first;
  shell::Invocation invocation{
      *window, "rpc",
      std::make_shared<Json>(Json{{"cmd", "throws_at_once"}, {"payload", nullptr}}),
      [&](Outcome reply) {
        std::lock_guard held(mutex);
        replies.push_back(std::move(reply));
        // Only the first reply fulfils the promise, because setting it twice would throw. A second
        // one is still added to the list and is caught by the count below.
        if (replies.size() == 1) first.set_value();
      }};
  ASSERT_TRUE(app_commands::handle_invoke(invocation));
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  fixture.app().shutdown();  // the runtime stops: nothing is left to reply later
  std::lock_guard held(mutex);
  ASSERT_EQ(replies.size(), 1u);
  // At this level an error is JSON text, quotes included. The client used in the other tests hands
  // out the decoded text, which is why they compare without the quotes.
  EXPECT_EQ(replies[0], std::unexpected(R"("command throws_at_once failed: boom")"));
}

TEST(AppIpc, ARecordWrittenThroughACommandReachesAnotherClientAsModelWrites) {
  AppFixture fixture;
  fixture.start();
  ASSERT_TRUE(fixture.app().create_window(labelled("main_1")));
  // The clients belong to different windows, so the watcher sees the write as an event and not as
  // the answer to a call of its own.
  auto writer = fixture.client("main_0");
  auto watcher = fixture.client("main_1");

  auto id = writer.rpc("models_upsert", R"({"model":{"model":"workspace","name":"Shared"}})");
  ASSERT_TRUE(id) << id.error();
  std::string workspace_id = Json::parse(*id).get<std::string>();
  EXPECT_TRUE(workspace_id.starts_with("wk_"));

  bool seen = false;
  // Other events may come first, so up to 20 messages are read. The bound turns an event that does
  // not come into a failed check instead of an endless loop.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto message = watcher.receive();
    ASSERT_TRUE(message) << message.error().text;
    auto event = Json::parse(*message);
    if (event.value("event", "") != "model_writes") continue;
    for (const auto& payload : event["payload"]) {
      if (payload["model"]["id"] == workspace_id) {
        seen = true;
        EXPECT_EQ(payload["model"]["name"], "Shared");
        // The source names the window that wrote, not the one that hears of it; with it a window
        // can tell its own changes from those of others.
        EXPECT_EQ(payload["updateSource"], Json::parse(R"({"type":"window","label":"main_0"})"));
      }
    }
  }
  EXPECT_TRUE(seen);

  // The record reads back through the other window's commands.
  auto meta = watcher.rpc("cmd_get_workspace_meta", Json{{"workspaceId", workspace_id}}.dump());
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(Json::parse(*meta)["workspaceId"], workspace_id);
  auto missing = watcher.rpc("cmd_get_workspace_meta", R"({"workspaceId":"wk_missing"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Model not found: ")) << missing.error();
}

// A change larger than one message reaches a window in several events, each within the limit
// but for a record that alone passes it, together whole and in order: on both roads, the
// forwarder's (a window's write) and the journal's (any other).
TEST(AppIpc, AChangeLargerThanOneMessageReachesAWindowInPartsWholeAndInOrder) {
  shell::IpcLimits limits;
  // 64 << 10 is 65,536 bytes, small enough that the folders below can't fit into one message.
  limits.max_message_bytes = 64 << 10;
  AppFixture fixture;
  fixture.start(true, limits);
  auto watcher = fixture.client("main_0");
  auto& query_manager = fixture.app().state<models::QueryManager>();
  auto workspace = query_manager.with_tx([](models::ClientDb& db) {
    return upsert_workspace(db, {}, models::UpdateSourceBackground{});
  });
  ASSERT_TRUE(workspace) << workspace.error().message();

  // A window as the source takes the forwarder's road and a sync takes the journal's; the same
  // checks run on both.
  for (const models::UpdateSource& source :
       {models::UpdateSource(models::UpdateSourceWindow{"main_0"}), models::UpdateSource(models::UpdateSourceSync{})}) {
    SCOPED_TRACE(source.index());
    // 20 folders of 10 KB and, among them, one of 100 KB: more than 4 messages' worth.
    std::vector<std::string> written;
    // All 21 folders are written in one transaction, so they count as one change that has to be
    // split. The int carries nothing: the type only gives a failed write an error to return.
    auto stored = query_manager.with_tx([&](models::ClientDb& db) -> std::expected<int, models::ModelError> {
      for (int i = 0; i < 21; ++i) {
        models::Folder folder;
        folder.workspace_id = workspace->id;
        // The eighth folder (i = 7) gets a name of 100,000 characters, more than the limit by
        // itself; the others get 10,000. Each name repeats a letter of its own, from 'a' for the
        // first to 'u' for the last.
        folder.name = std::string(i == 7 ? 100000 : 10000, static_cast<char>('a' + i));
        auto f = upsert_folder(db, folder, source);
        if (!f) return std::unexpected(f.error());
        written.push_back(f->id);
      }
      return 0;
    });
    ASSERT_TRUE(stored) << stored.error().message();

    std::vector<std::string> heard;
    std::size_t events = 0;
    // Reads until as many folders have been heard as were written. Other events are passed over,
    // and the workspace's own record is kept out by the check of the model's kind.
    while (heard.size() < written.size()) {
      auto message = watcher.receive();
      ASSERT_TRUE(message) << message.error().text;
      auto event = Json::parse(*message);
      if (event.value("event", "") != "model_writes") continue;
      ++events;
      const bool alone = event["payload"].size() == 1;
      // A message may pass the limit only if it holds a single record, which can't be split
      // further.
      EXPECT_TRUE(message->size() <= limits.max_message_bytes || alone) << message->size();
      for (const auto& payload : event["payload"]) {
        if (payload["model"]["model"] == "folder") heard.push_back(payload["model"]["id"]);
      }
    }
    // Compares the ids in the order they were written, so a lost, repeated or displaced folder
    // shows up here.
    EXPECT_EQ(heard, written);
    // With 10,000-character names at most 6 folders fit into 65,536 bytes, so the 20 small ones
    // need at least 4 events. The large one goes alone, which makes 5.
    EXPECT_GE(events, 5u);
  }
}

TEST(AppIpc, TwoUpsertsAtOnceEachWriteTheirOwnRecordAndGetTheirOwnAnswer) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client();
  // Both requests are sent before any answer is read, so the second may arrive while the first is
  // still being worked on.
  ASSERT_TRUE(client.send_text(
      R"({"id":1,"cmd":"rpc","args":{"cmd":"models_upsert","payload":{"model":{"model":"workspace","name":"A"}}}})"));
  ASSERT_TRUE(client.send_text(
      R"({"id":2,"cmd":"rpc","args":{"cmd":"models_upsert","payload":{"model":{"model":"workspace","name":"B"}}}})"));
  // Keyed by the request's id, as the answers may come in either order. Events of the writes
  // themselves can lie between them, and next_reply passes over those.
  std::map<int, std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto reply = Json::parse(next_reply(client));
    ids[reply["id"].get<int>()] = reply["ok"].get<std::string>();
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[1], ids[2]);
  // Read from the database and not through the client, to tie each answered id to the name sent
  // under the same request id.
  auto db = query_manager_db(fixture.app()).value();
  EXPECT_EQ(get_workspace(db, ids[1])->name, "A");
  EXPECT_EQ(get_workspace(db, ids[2])->name, "B");
}

TEST(AppSetup, TheStoredNativeTitleBarFlagReachesTheWindowAddonBeforeAnyWindow) {
  auto dir = temp_dir();
  {
    // The database is prepared before the application exists. The block closes it again, so the
    // application opens the file as one left by an earlier run.
    auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    auto stored = databases->query_manager.with_tx([](models::ClientDb& db) {
      auto settings = get_settings(db);
      if (!settings) return settings;
      settings->use_native_titlebar = true;
      return db.upsert(*settings, models::UpdateSourceBackground{});
    });
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // The fixture takes over the prepared directory and removes it when it is destroyed.
  AppFixture fixture(true, dir);
  // Only builds, without start(): the set-up step has run but no window has been made, so the flag
  // can't have come from the making of one.
  ASSERT_TRUE(fixture.app().build());
  EXPECT_TRUE(fixture.app().windows().empty());
  EXPECT_TRUE(fixture.app().state<WindowAddonState>().use_native_titlebar);
  EXPECT_FALSE(fs::exists(dir / "responses")) << "the responses directory is only computed";
  EXPECT_EQ(fixture.app().state<ResponsesDir>().path, dir / "responses");
}

// A settings row that does not read does not stop the start: the program runs with the default
// settings and says why, and the row stays as it was until the user changes a setting.
TEST(AppSetup, ADamagedSettingsRowStartsWithTheDefaultsAndIsKeptUntilASettingChanges) {
  auto dir = temp_dir();
  // The row as a text of its columns, read past the record's own decoding.
  auto stored_row = [](models::QueryManager& queries) {
    auto connection = queries.write_pool().get();
    EXPECT_TRUE(connection);
    auto statement = connection->get().prepare("SELECT * FROM settings");
    EXPECT_TRUE(statement);
    std::string row;
    while (statement && statement->step().value_or(false)) {
      for (int i = 0; i < statement->row().column_count(); ++i) {
        row.append(statement->row().column_name(i)).append("=").append(statement->row().text(i)).append(";");
      }
    }
    return row;
  };
  std::string damaged;
  {
    auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    {
      // The inner block gives the connection back to the pool before stored_row asks the same pool
      // for one.
      auto connection = databases->query_manager.write_pool().get();
      ASSERT_TRUE(connection);
      // SQLite stores the text 'abc' in the number column, and it is the reading that fails later.
      // The theme is a readable value that differs from the default, which shows that the whole
      // record falls back to the defaults and not just the damaged column.
      ASSERT_TRUE(connection->get().execute(
          "UPDATE settings SET editor_font_size = 'abc', theme_dark = 'mine' WHERE id = 'default'"));
    }
    damaged = stored_row(databases->query_manager);
  }

  // Set up before the fixture, because the message is written while the application starts.
  LogCapture log(models::log());
  AppFixture fixture(true, dir);
  fixture.start();
  EXPECT_TRUE(log.contains("The stored settings do not read (SQL error: Conversion error"));
  auto client = fixture.client("main_0");
  const Json settings = Json::parse(ok(client.rpc("models_get_settings", "{}")));
  const Json defaults = Json::parse(codec::to_json_text(models::default_settings()));
  EXPECT_EQ(settings["editorFontSize"], defaults["editorFontSize"]);
  EXPECT_EQ(settings["themeDark"], defaults["themeDark"]);
  // Neither the start nor the read through the command has written the defaults over the stored
  // row.
  EXPECT_EQ(stored_row(query_manager_state(fixture.app())), damaged);

  // The user's change replaces the row with the record the window holds.
  Json changed = settings;
  changed["editorFontSize"] = 15;
  ASSERT_TRUE(client.rpc("models_upsert", Json{{"model", changed}}.dump()));
  // The typed read works again, because the upsert wrote every column from the record the client
  // sent, the damaged one included.
  auto db = query_manager_db(fixture.app()).value();
  auto stored = get_settings(db);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->editor_font_size, 15);
  EXPECT_NE(stored_row(query_manager_state(fixture.app())), damaged);
}

TEST(AppSetup, StartUpClosesTheResponsesThePreviousRunLeftOpen) {
  auto dir = temp_dir();
  std::string response_id;
  {
    auto databases = models::init(dir / "db.sqlite", dir / "blobs.sqlite");
    ASSERT_TRUE(databases) << databases.error().message();
    auto stored = databases->query_manager.with_tx(
        [](models::ClientDb& db) -> std::expected<models::HttpResponse, models::ModelError> {
          const models::UpdateSource source = models::UpdateSourceBackground{};
          models::Workspace workspace;
          workspace.name = "W";
          auto w = db.upsert(workspace, source);
          if (!w) return std::unexpected(w.error());
          models::HttpRequest request;
          request.workspace_id = w->id;
          auto r = db.upsert(request, source);
          if (!r) return std::unexpected(r.error());
          models::HttpResponse response;
          response.workspace_id = w->id;
          response.request_id = r->id;
          // A state that only a running request can have; after a restart nothing is left that
          // could finish it.
          response.state = models::HttpResponseState::Connected;
          return db.upsert(response, source);
        });
    ASSERT_TRUE(stored) << stored.error().message();
    response_id = stored->id;
  }
  AppFixture fixture(true, dir);
  // build() alone has to close the response: no window, server or client takes part.
  ASSERT_TRUE(fixture.app().build());
  auto db = query_manager_db(fixture.app()).value();
  auto response = get_http_response(db, response_id);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->state, models::HttpResponseState::Closed);
}

TEST(AppIpc, WindowAddonCommandsGoThroughTheAddonChannel) {
  AppFixture fixture;
  fixture.start();
  auto client = fixture.client("main_0");
  struct Case {
    std::string message;
    std::string reply;
  };
  // An empty title is valid, and a colour that can't be read is answered like a good one. A
  // missing key is reported under the command's short name. A name without a grant is refused with
  // its full name and the window's, so the caller does not learn whether such a command exists.
  const Case cases[] = {
      {R"({"id":1,"cmd":"plugin:quib-mac-window|set_title","args":{"title":""}})",
       R"({"id":1,"ok":null})"},
      {R"({"id":2,"cmd":"plugin:quib-mac-window|set_theme","args":{"bgColor":"not a colour"}})",
       R"({"id":2,"ok":null})"},
      {R"({"id":3,"cmd":"plugin:quib-mac-window|set_theme","args":{}})",
       R"({"id":3,"error":"invalid args `bgColor` for command `set_theme`: command set_theme missing required key bgColor"})"},
      {R"({"id":4,"cmd":"plugin:quib-mac-window|set_titles","args":{}})",
       R"({"id":4,"error":"command plugin:quib-mac-window|set_titles not allowed in window main_0: the front end has no grant for it"})"},
  };
  // A title that is not empty beforehand, so that the empty one at the end must come from the
  // first case.
  fixture.app().get_window("main_0")->set_title("before");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(client.send_text(c.message));
    EXPECT_EQ(Json::parse(next_reply(client)), Json::parse(c.reply));
  }
  EXPECT_EQ(fixture.app().get_window("main_0")->info().title, "");
}

// ---- errors, lookups, configuration, log ----

TEST(AppErrorText, EachVariantPrintsItsPayloadOrItsPrefix) {
  auto model = models::ModelError::model_not_found("table \"workspaces\" id == \"wk_1\"");
  struct Case {
    AppError error;
    std::string message;
  };
  // A model error reads the same whether it arrives directly or inside a command error. Some kinds
  // print only their text, as generic and API errors do, while others put a prefix before it, as
  // in "Request error: boom". An empty generic error stays empty instead of getting a text in its
  // place.
  const Case cases[] = {
      {AppError(model), "Model not found: table \"workspaces\" id == \"wk_1\""},
      {AppError(commands::Error::model(model)), "Model not found: table \"workspaces\" id == \"wk_1\""},
      {AppError(commands::Error::generic("as built")), "as built"},
      {AppError::generic(""), ""},
      {AppError::timeout_elapsed(), "deadline has elapsed"},
      {AppError::io(std::make_error_code(std::errc::permission_denied)), "I/O error: Permission denied"},
      {AppError::json(codec::from_json_text<int>("[").error()),
       "JSON error: " + codec::from_json_text<int>("[").error().message()},
      {AppError(shell::ShellError{"no window"}), "Quib shell error: no window"},
      {AppError::wrapped(AppErrorKind::ApiError, "boom", "\"boom\""), "boom"},
      {AppError::wrapped(AppErrorKind::RequestError, "boom", "\"boom\""), "Request error: boom"},
      {AppError::wrapped(AppErrorKind::UpdaterError, "x", "\"x\""), "Updater error: x"},
      {AppError::wrapped(AppErrorKind::EventSourceError, "x", "\"x\""), "Event source error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // The debug form names the variant and quotes the text; an error inside another one is nested,
  // as the second line shows.
  EXPECT_EQ(AppError::generic("No windows open").debug(), "GenericError(\"No windows open\")");
  EXPECT_EQ(AppError(models::ModelError::model_not_found("x")).debug(), "ModelError(ModelNotFound(\"x\"))");
}

TEST(WindowContext, IdsComeFromThePathAndTheQuery) {
  struct Case {
    std::string url;
    window::WindowIds ids;
  };
  // The ids are listed as workspace, environment, cookie jar, request. Escapes are decoded
  // ("wk%2D1%25" gives "wk-1%") and a plus becomes a space, so "environment+id" is a different
  // key. Keys are case-sensitive, the first of two equal keys wins, and the fragment is not
  // searched. A key with an empty value gives an empty text, not none, but an empty workspace id
  // in the path gives none.
  const Case cases[] = {
      {"/workspaces/wk_a1/requests/x", {"wk_a1", {}, {}, {}}},
      {"/workspaces/", {}},
      {"/workspaces/wk_ünï_1/x", {"wk_ünï_1", {}, {}, {}}},
      {"/workspaces/wk-1", {"wk-1", {}, {}, {}}},
      {"/workspaces/wk%2D1%25?environment_id=ev_1", {"wk-1%", "ev_1", {}, {}}},
      {"http://localhost/x/workspaces/wk_2?environment_id=ev_1&environment_id=ev_2",
       {"wk_2", "ev_1", {}, {}}},
      {"/?Environment_Id=ev_1&cookie_jar_id=&request_id=rq%5F1", {{}, {}, "", "rq_1"}},
      {"/?environment+id=a&environment_id=ev+1#request_id=rq", {{}, "ev 1", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(window::ids_from_url(c.url), c.ids);
  }
}

TEST(WindowContext, RecordReadersCollapseEveryFailureIntoNone) {
  AppFixture fixture;
  fixture.start();
  auto& app = fixture.app();
  auto window = *app.get_window("main_0");
  auto client = fixture.client();
  auto id = client.rpc("models_upsert", R"({"model":{"model":"workspace","name":"W"}})");
  ASSERT_TRUE(id) << id.error();
  std::string workspace_id = Json::parse(*id).get<std::string>();

  // The workspace exists, while the other two ids are well formed but have no record. The readers
  // are thus tested on a failed lookup, and after the next change of URL on a missing id.
  window.set_url("/workspaces/" + workspace_id + "?environment_id=ev_gone&cookie_jar_id=cj_gone");
  auto workspace = window::workspace_from_window(app, window);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->name, "W");
  EXPECT_FALSE(window::environment_from_window(app, window));
  EXPECT_FALSE(window::cookie_jar_from_window(app, window));
  window.set_url("/");
  EXPECT_FALSE(window::workspace_from_window(app, window));
}

TEST(Services, WriteShortcutsStoreThroughTheRegisteredQueryManager) {
  AppFixture fixture;
  fixture.start();
  auto& app = fixture.app();
  models::UpdateSource source = models::UpdateSourceBackground{};
  // The jar refers to a workspace, so a real one is stored first.
  auto workspace_id = Json::parse(*fixture.client().rpc(
                          "models_upsert", R"({"model":{"model":"workspace","name":"W"}})"))
                          .get<std::string>();
  models::CookieJar jar;
  jar.workspace_id = workspace_id;
  jar.name = "Jar";
  // This overload takes the application and finds the query manager in its state, so the caller
  // opens no transaction. The read below goes through a separate reader, which sees the jar only
  // if the write was committed.
  auto stored = upsert_cookie_jar(app, jar, source);
  ASSERT_TRUE(stored) << stored.error().message();
  auto db = query_manager_db(app).value();
  EXPECT_EQ(get_cookie_jar(db, stored->id)->name, "Jar");
}

TEST(WindowContext, FindWindowOrAny) {
  // The fixture is not started, so there is no window until the test makes one, and the case
  // without windows can be tested first.
  AppFixture fixture(false);
  auto& app = fixture.app();
  auto none = find_window_or_any(app, std::nullopt, "PluginContext");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No windows open");
  ASSERT_TRUE(app.create_window(labelled("main_y")));
  CapturedLog log(app_log());
  // A window is open, yet an unknown label must not fall back to it. The two texts differ on
  // purpose: the description goes to the log, the label into the error.
  auto missing = find_window_or_any(app, "main_x", R"(PluginContext { label: Some("main_x") })");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to find window for main_x");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             R"(error Failed to find window by PluginContext { label: Some("main_x") })"});
  EXPECT_EQ(find_window_or_any(app, "main_y", "")->label(), "main_y");
  // With a single window open, the lookup without a label has just one possible answer.
  EXPECT_EQ(find_window_or_any(app, std::nullopt, "")->label(), "main_y");
}

TEST(Config, BuiltInConfiguration) {
  auto context = generated_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Quib");
  EXPECT_EQ(context->package.version, (SemVer{2026, 9, 1, "", ""}));
  EXPECT_EQ(context->package.package_name, "quib-app-client");
  EXPECT_EQ(context->config.deep_link_schemes, std::vector<std::string>{"quib"});
  EXPECT_EQ(context->config.asset_scope_allow,
            (std::vector<std::string>{"$APPDATA/responses/*", "$RESOURCE/static/*"}));
  EXPECT_FALSE(context->config.identifier.empty());
  auto settings = Json::parse(context->config.addon_settings_json);
  EXPECT_EQ(settings["deep-link"]["desktop"]["schemes"], Json::parse(R"(["quib"])"));
  EXPECT_EQ(update_url("https://u.example/check/{{target}}/{{arch}}/{{current_version}}", "linux",
                       "x86_64", "2026.9.1"),
            "https://u.example/check/linux/x86_64/2026.9.1");
  // Too few parts, a leading zero, letters, too many parts and nothing at all: semantic versioning
  // needs exactly three numbers without leading zeros.
  for (const char* bad : {"2026.9", "2026.09.1", "a.b.c", "1.2.3.4", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
  // The part after the hyphen is the pre-release and the part after the plus is the build, both
  // stored without their separators.
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
}

TEST(Config, InstallKind) {
  // The two Program Files folders mean an installation for the whole machine, whatever the case of
  // the letters. The path that ends in "program file" lacks the last letter and so counts as an
  // installation for one user.
  EXPECT_EQ(install_kind_for("C:\\Program Files\\Quib\\quib.exe"), "nsis-machine");
  EXPECT_EQ(install_kind_for("c:\\PROGRAM FILES (x86)\\Quib\\quib.exe"), "nsis-machine");
  EXPECT_EQ(install_kind_for("C:\\Users\\a\\AppData\\Local\\Quib\\quib.exe"), "nsis");
  EXPECT_EQ(install_kind_for("c:\\program file"), "nsis");
  EXPECT_EQ(install_kind(), "nsis");
}

// Our rule, kept by the checking builds: the log sink refuses a line written under a tracked lock.
TEST(LoggingDeathTest, ALineUnderATrackedLockStopsACheckingBuild) {
  if (!checks::enabled()) GTEST_SKIP() << "a build without checks";
  // In this style the child process runs the test binary anew instead of going on from a bare
  // fork, which matters once earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both runs take the same steps and differ only in whether the lock is still held at the log
  // call. The unlocked run is the control: it shows that the lock stops the process, and not the
  // logging set-up.
  const auto write = [](bool under_lock) {
    setup_logging({false, std::nullopt, {}});
    checks::TrackedMutex mutex;
    std::unique_lock lock(mutex);
    if (!under_lock) lock.unlock();
    spdlog::default_logger()->clone("quib_app_client::test")->info("a line");
    // Ends the child process. A run that gets here under the lock leaves with code 0, which
    // EXPECT_DEATH does not accept as a death.
    std::exit(0);
  };
  EXPECT_DEATH(write(true), "Invariant broken: a log line was written while a tracked lock is held");
  EXPECT_EXIT(write(false), ::testing::ExitedWithCode(0), "");
}

TEST(Logging, LineLayoutAndTargetFilters) {
  // A rule for a target covers the target and what lies below it after "::". "tracing_other"
  // merely begins with the same letters and keeps the general level.
  EXPECT_EQ(level_for_target("quib_app_client"), spdlog::level::info);
  EXPECT_EQ(level_for_target("tracing"), spdlog::level::warn);
  EXPECT_EQ(level_for_target("tracing::span"), spdlog::level::warn);
  EXPECT_EQ(level_for_target("tracing_other"), spdlog::level::info);

  auto dir = temp_dir();
  std::vector<std::string> webview;
  // The outputs below die with this test: later tests log through the logger from before.
  struct RestoreLogger {
    // The object is declared after `webview`, so it is destroyed first: the old logger is back
    // before the list that the new output writes to is gone.
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    ~RestoreLogger() { spdlog::set_default_logger(previous); }
  } restore;
  setup_logging({false, dir / "Quib.log", [&](std::string_view level, std::string_view line) {
                   webview.push_back(std::string(level) + "|" + std::string(line));
                 }});
  // A clone shares the outputs of the default logger and differs in its name, which is printed as
  // the target and decides the level.
  auto app = spdlog::default_logger()->clone("quib_app_client::test");
  auto tracing = spdlog::default_logger()->clone("tracing");
  app->debug("dropped debug");
  app->info("kept info");
  app->warn("kept warning");
  tracing->info("dropped tracing info");
  tracing->warn("kept tracing warning");
  app->error("kept error");
  // The file is read back while the logger still has it open, so what is buffered has to be
  // written out first.
  spdlog::default_logger()->flush();

  std::ifstream in(dir / "Quib.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Six messages went in. The debug line and the info line of "tracing" are below their targets'
  // levels, which leaves 4.
  ASSERT_EQ(lines.size(), 4u);
  // The file is plain text; the windows get the level in colour.
  std::regex layout(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[A-Z]+\]\[[a-z_:]+\] .*$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, layout)) << line;
  EXPECT_TRUE(lines[0].ends_with("[INFO][quib_app_client::test] kept info"));
  EXPECT_TRUE(lines[1].ends_with("[WARN][quib_app_client::test] kept warning"));
  EXPECT_TRUE(lines[2].ends_with("[WARN][tracing] kept tracing warning"));
  EXPECT_TRUE(lines[3].ends_with("[ERROR][quib_app_client::test] kept error"));
  // The date is UTC.
  char today[16];
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "[%Y-%m-%d]", std::gmtime(&now));
  EXPECT_TRUE(lines[0].starts_with(today)) << lines[0];
  ASSERT_EQ(webview.size(), 4u);
  // The output gets the level as an argument of its own as well as inside the line, so the text
  // before the bar is plain "INFO" and the line starts with its date.
  EXPECT_TRUE(webview[0].starts_with("INFO|[")) << webview[0];
  EXPECT_TRUE(webview[3].ends_with("[\x1b[31mERROR\x1b[0m][quib_app_client::test] kept error"))
      << webview[3];
  // No fixture owns this directory, so the test removes it itself.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quib::app_client
