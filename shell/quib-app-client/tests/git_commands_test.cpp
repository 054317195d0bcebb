// The git commands through the running application: their answers as the front end reads them,
// the worktree watch streaming to its window until its stop event, and damaged repositories that
// cannot hold up the other commands or the shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "../src/git_service.hpp"
#include "app_fixture.hpp"
#include "quib/process/process.hpp"
#include "quib/sync/sync_file.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void git_in(const fs::path& dir, const std::string& script) {
  process::HiddenCommand command{"sh", {"-c", "cd \"$0\" && " + script, dir.string()},
                                 {{"GIT_AUTHOR_NAME", "T"}, {"GIT_AUTHOR_EMAIL", "t@e"},
                                  {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@e"},
                                  {"GIT_CONFIG_NOSYSTEM", "1"}}};
  auto run = process::run_output(command, {});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << script << run->standard_error;
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

std::string args(const codec::Json& value) { return value.dump(); }

struct GitApp {
  AppFixture fixture;
  fs::path repo = temp_dir();
  // `limits` in place of the git service's own.
  explicit GitApp(std::optional<GitLimits> limits = std::nullopt) {
    if (limits) fixture.app().manage_shared(std::make_shared<GitService>(sync_file_reader(), *limits));
    fixture.start();
    // The repository carries its own identity: the application's commits run git with the
    // test's environment, which may have none.
    git_in(repo, "git init -q -b main . && git config user.name T && git config user.email t@e && "
                 "printf '*.log\\n' > .gitignore && mkdir w && "
                 "echo a > w/quib.rq_a.yaml && git add . && git commit -qm first");
  }
  ~GitApp() {
    std::error_code ignored;
    fs::remove_all(repo, ignored);
  }
  shell::IpcClient client(std::chrono::milliseconds timeout) {
    auto connected = shell::IpcClient::connect(
        fixture.port(), {fixture.token(), "main_0", "", timeout});
    EXPECT_TRUE(connected) << connected.error().text;
    return std::move(*connected);
  }
};

TEST(GitCommands, AnswersAsTheFrontEndReadsThem) {
  GitApp app;
  auto client = app.fixture.client("main_0");
  const fs::path w = app.repo / "w";
  EXPECT_EQ(client.rpc("cmd_git_status", args({{"dir", app.fixture.app().paths().data_dir}})).error(),
            "Git repo not found " + app.fixture.app().paths().data_dir);
  auto status = codec::Json::parse(ok(client.rpc("cmd_git_status", args({{"dir", w.string()}}))));
  EXPECT_EQ(status["relaDir"], "w");
  EXPECT_EQ(status["headRef"], "refs/heads/main");

  // Staging stops at the first failing path; the ones before it stay staged.
  write(w / "one.yaml", "1");
  write(w / "three.yaml", "3");
  auto staged = client.rpc("cmd_git_add", args({{"dir", w.string()},
                                                {"relaPaths", {"w/one.yaml", std::string("w/t\0o", 5), "w/three.yaml"}}}));
  EXPECT_EQ(staged.error(), "Git error: data contained a nul byte that could not be represented as a string");
  EXPECT_EQ(ok(client.rpc("cmd_git_worktree_status", args({{"dir", w.string()}}))),
            R"({"entries":[{"relaPath":"w/one.yaml","modelId":null,"status":"untracked","staged":true},)"
            R"({"relaPath":"w/three.yaml","modelId":null,"status":"untracked","staged":false}]})");
  EXPECT_EQ(ok(client.rpc("cmd_git_add", args({{"dir", w.string()}, {"relaPaths", codec::Json::array()}}))),
            "null");
  EXPECT_EQ(ok(client.rpc("cmd_git_commit", args({{"dir", w.string()}, {"message", "one"}}))), "null");
  EXPECT_EQ(client.rpc("cmd_git_commit", args({{"dir", w.string()}, {"message", "again"}})).error(),
            "Git error: No staged changes to commit");
  EXPECT_EQ(client.rpc("cmd_git_restore_files", args({{"dir", w.string()}, {"relaPaths", {"../x"}}})).error(),
            "Git error: Invalid restore path ../x");

  auto log = codec::Json::parse(ok(client.rpc("cmd_git_log", args({{"dir", w.string()}}))));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["message"], "one\n");
  EXPECT_EQ(ok(client.rpc("cmd_git_checkout", args({{"dir", w.string()}, {"branch", "origin/main"}, {"force", false}}))),
            "\"main\"");
  EXPECT_EQ(ok(client.rpc("cmd_git_remotes", args({{"dir", w.string()}}))), "[]");
  EXPECT_EQ(ok(client.rpc("cmd_git_pull", args({{"dir", w.string()}}))), R"({"type":"uncommitted_changes"})");
}

// Thousands of paths are unstaged in one pass, well inside the lane's limit (one comparison and
// one index write, not one of each a path).
TEST(GitCommands, ThousandsOfPathsAreUnstagedInOnePass) {
  GitApp app;
  auto client = app.client(std::chrono::seconds(120));
  const fs::path many = app.repo / "w" / "many";
  fs::create_directories(many);
  codec::Json paths = codec::Json::array();
  for (int i = 0; i < 8000; ++i) {
    const std::string name = "quib.rq_" + std::to_string(i) + ".yaml";
    write(many / name, std::to_string(i));
    paths.push_back("w/many/" + name);
  }
  git_in(app.repo, "git add w/many");
  const auto start = Clock::now();
  EXPECT_EQ(ok(client.rpc("cmd_git_unstage", args({{"dir", app.repo.string()}, {"relaPaths", paths}}))),
            "null");
  std::printf("unstaged %zu paths in %.2f s\n", paths.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
  git_in(app.repo, "test -z \"$(git diff --cached --name-only)\" && test -n \"$(git status --porcelain)\"");
}

// The stream events of `client` until it hears nothing for its time-out, with their arrival
// times and their keys in the order sent. Other events (the application's own) are passed over.
std::vector<std::pair<Clock::time_point, nlohmann::ordered_json>> events_until_quiet(
    shell::IpcClient& client) {
  std::vector<std::pair<Clock::time_point, nlohmann::ordered_json>> events;
  while (true) {
    auto message = client.receive();
    if (!message) return events;
    auto event = nlohmann::ordered_json::parse(*message);
    if (!event.value("event", "").starts_with("stream_")) continue;
    events.emplace_back(Clock::now(), std::move(event));
  }
}

// A synced file's record as committed (`prev`) and as it is now (`next`), read by the sync
// file reader the application gives the git status.
TEST(GitCommands, StatusShowsTheSyncRecordsOfAChangedFile) {
  GitApp app;
  auto client = app.fixture.client("main_0");
  const fs::path w = app.repo / "w";
  auto folder_file = [&](const std::string& name) {
    models::Folder folder;
    folder.id = "fl_1";
    folder.workspace_id = "wk_1";
    folder.name = name;
    auto bytes = sync::sync_model_to_file_bytes(sync::SyncModel{folder}, w / "quib.fl_1.yaml");
    EXPECT_TRUE(bytes);
    write(w / "quib.fl_1.yaml", bytes ? bytes->bytes : "");
  };
  folder_file("Before");
  git_in(app.repo, "git add . && git commit -qm folder");
  folder_file("After");

  auto status = codec::Json::parse(ok(client.rpc("cmd_git_status", args({{"dir", w.string()}}))));
  const codec::Json* entry = nullptr;
  for (const auto& e : status["entries"]) {
    if (e["relaPath"] == "w/quib.fl_1.yaml") entry = &e;
  }
  ASSERT_NE(entry, nullptr) << status.dump();
  EXPECT_EQ((*entry)["prev"]["type"], "folder");
  EXPECT_EQ((*entry)["prev"]["name"], "Before");
  EXPECT_EQ((*entry)["next"]["name"], "After");
  // Not a sync file: listed without records.
  for (const auto& e : status["entries"]) {
    if (e["relaPath"] == "w/quib.rq_a.yaml") {
      EXPECT_TRUE(e["prev"].is_null()) << e.dump();
    }
  }
}

// git stores symbolic links, so a cloned repository can name a link to a FIFO or a device like
// a sync file: the status reads through neither (a read would wait for ever on the FIFO and
// fill memory from /dev/zero) and answers inside the lane's limit.
TEST(GitCommands, StatusReadsNoSyncNamedLink) {
  GitApp app(GitLimits{.threads = 4, .local = std::chrono::seconds(10)});
  auto client = app.fixture.client("main_0");
  const fs::path w = app.repo / "w";
  const fs::path fifo = temp_dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, w / "quib.fifo.yaml");
  fs::create_symlink("/dev/zero", w / "quib.zero.json");
  git_in(app.repo, "git add . && git commit -qm links");

  auto status = codec::Json::parse(ok(client.rpc("cmd_git_status", args({{"dir", w.string()}}))));
  std::set<std::string> listed;
  for (const auto& entry : status["entries"]) {
    listed.insert(entry["relaPath"].get<std::string>());
    EXPECT_TRUE(entry["prev"].is_null()) << entry.dump();
    EXPECT_TRUE(entry["next"].is_null()) << entry.dump();
  }
  EXPECT_EQ(listed, (std::set<std::string>{"w/quib.fifo.yaml", "w/quib.rq_a.yaml", "w/quib.zero.json"}));
  fs::remove_all(fifo.parent_path());
}

TEST(GitCommands, WorktreeWatchDebouncesAndStopsOnItsEvent) {
  GitApp app;
  const fs::path w = app.repo / "w";
  auto client = app.client(1500ms);
  auto reply = codec::Json::parse(ok(client.rpc("cmd_git_watch_worktree_status",
                                                args({{"dir", w.string()}, {"streamId", "s1"}}))));
  const std::string stop = reply["unlistenEvent"];
  EXPECT_TRUE(stop.starts_with("git-watch-unlisten-"));
  auto initial = client.take_events();  // emitted before the reply
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(codec::Json::parse(initial[0]),
            (codec::Json{{"event", "stream_s1"}, {"payload", {{"entries", codec::Json::array()}}}}));

  // One save: an event at once and one when the 250 ms window closes.
  write(w / "quib.rq_a.yaml", "changed");
  auto events = events_until_quiet(client);
  ASSERT_EQ(events.size(), 2u);
  const auto gap = events[1].first - events[0].first;
  EXPECT_GE(gap, 200ms);
  EXPECT_LT(gap, 1000ms);
  EXPECT_EQ(events[1].second["payload"].dump(),
            R"({"entries":[{"relaPath":"w/quib.rq_a.yaml","modelId":"rq_a","status":"modified","staged":false}]})");

  // Twenty saves within 100 ms: still two.
  auto burst = app.client(1500ms);
  for (int i = 0; i < 20; ++i) {
    write(w / ("quib.n" + std::to_string(i) + ".yaml"), "x");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(events_until_quiet(burst).size(), 2u);

  // A file git ignores changes nothing.
  auto quiet = app.client(1500ms);
  write(w / "debug.log", "ignored");
  EXPECT_EQ(events_until_quiet(quiet).size(), 0u);

  // Two watches started back to back stop separately.
  auto starter = app.client(60s);  // a client whose receive timed out is closed
  auto second = codec::Json::parse(ok(starter.rpc("cmd_git_watch_worktree_status",
                                                args({{"dir", w.string()}, {"streamId", "s2"}}))));
  EXPECT_NE(second["unlistenEvent"], stop);

  auto after = app.client(1500ms);
  ASSERT_TRUE(after.send_text(codec::Json{{"event", stop}, {"payload", nullptr}}.dump()));
  // A call after the event answers once the event was handled: the first watch is stopped.
  ok(after.rpc("models_get_settings", "{}"));
  (void)after.take_events();
  write(w / "quib.rq_a.yaml", "again");
  auto remaining = events_until_quiet(after);
  ASSERT_FALSE(remaining.empty());
  for (const auto& [when, event] : remaining) EXPECT_EQ(event["event"], "stream_s2");

  auto ended = app.client(1500ms);
  ASSERT_TRUE(ended.send_text(codec::Json{{"event", second["unlistenEvent"]}, {"payload", nullptr}}.dump()));
  ok(ended.rpc("models_get_settings", "{}"));
  write(w / "quib.rq_a.yaml", "once more");
  EXPECT_EQ(events_until_quiet(ended).size(), 0u);
}

// A repository whose configuration is a FIFO: libgit2 (and git) wait for ever to read it, as on
// a mount that no longer answers. Releasing it puts the real file back and lets the waiting
// readers see an empty one.
class BlockedConfig {
 public:
  explicit BlockedConfig(fs::path git_dir) : config_(git_dir / "config") {
    fs::rename(config_, saved());
    EXPECT_EQ(::mkfifo(config_.c_str(), 0600), 0);
  }
  ~BlockedConfig() { release(); }
  BlockedConfig(const BlockedConfig&) = delete;
  BlockedConfig& operator=(const BlockedConfig&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    // A writer lets every blocked open return; the real file then takes the name, and closing the
    // writer ends the readers' reads.
    const int writer = ::open(config_.c_str(), O_RDWR | O_CLOEXEC);
    fs::rename(saved(), config_);
    if (writer >= 0) ::close(writer);
  }

 private:
  fs::path saved() const { return config_.string() + ".saved"; }
  fs::path config_;
  bool released_ = false;
};

codec::Json call(int id, const std::string& command, const codec::Json& payload) {
  return {{"id", id}, {"cmd", "rpc"}, {"args", {{"cmd", command}, {"payload", payload}}}};
}

// Replies by id, `count` of them.
std::map<int, codec::Json> replies(shell::IpcClient& client, std::size_t count, std::vector<int>* order = nullptr) {
  std::map<int, codec::Json> by_id;
  while (by_id.size() < count) {
    auto reply = codec::Json::parse(next_reply(client));
    const int id = reply["id"].get<int>();
    if (order) order->push_back(id);
    by_id[id] = std::move(reply);
  }
  return by_id;
}

// A truncated object is an error at once; a repository that blocks libgit2 for ever holds only
// the git lane's threads: the database still answers, the git calls give up after their limit,
// further ones are refused at once while every thread is held, and git answers again once the
// repository is released.
TEST(GitCommands, DamagedRepositoriesHoldNoThreadTheOtherCommandsNeed) {
  GitApp app(GitLimits{.threads = 2, .local = std::chrono::seconds(2)});
  auto client = app.client(60s);
  const fs::path w = app.repo / "w";
  const codec::Json status_of_w = {{"dir", w.string()}};

  const fs::path cut = temp_dir();
  git_in(cut, "git init -q -b main . && echo a > a && git add a && git commit -qm first");
  for (const auto& entry : fs::recursive_directory_iterator(cut / ".git/objects")) {
    if (entry.is_regular_file()) fs::resize_file(entry.path(), 10);
  }
  for (int id = 1; id <= 4; ++id) {
    ASSERT_TRUE(client.send_text(call(id, "cmd_git_status", {{"dir", cut.string()}}).dump()));
  }
  ASSERT_TRUE(client.send_text(call(5, "cmd_git_log", {{"dir", cut.string()}}).dump()));
  for (const auto& [id, reply] : replies(client, 5)) {
    const std::string error = reply.value("error", "");
    EXPECT_TRUE(error.starts_with("Git error: ")) << reply.dump();
    // The status peels HEAD, whose libgit2 error replaces the object's own.
    if (id == 5) {
      EXPECT_NE(error.find("is corrupt"), std::string::npos) << error;
    }
  }
  fs::remove_all(cut);

  BlockedConfig blocked(app.repo / ".git");
  for (int id = 1; id <= 4; ++id) {
    ASSERT_TRUE(client.send_text(call(id, "cmd_git_status", status_of_w).dump()));
  }
  ASSERT_TRUE(client.send_text(call(5, "models_get_settings", codec::Json::object()).dump()));
  std::vector<int> order;
  auto answered = replies(client, 5, &order);
  EXPECT_EQ(order.front(), 5) << "the settings come before any git call gives up";
  EXPECT_TRUE(answered[5].contains("ok")) << answered[5].dump();
  for (int id = 1; id <= 4; ++id) {
    EXPECT_EQ(answered[id]["error"],
              "Git error: the operation did not finish within 2 s; the repository may be damaged");
  }

  // Both threads are held: a further call, even on a sound repository, is refused at once.
  const fs::path sound = temp_dir();
  git_in(sound, "git init -q -b main .");
  const std::string refused =
      "Git error: every one of the 2 git threads is held by an operation that did not finish in "
      "time; a repository may be damaged";
  EXPECT_EQ(client.rpc("cmd_git_status", args({{"dir", sound.string()}})).error(), refused);
  EXPECT_EQ(client.rpc("cmd_git_watch_worktree_status", args({{"dir", sound.string()}, {"streamId", "s"}}))
                .error(),
            refused);
  EXPECT_TRUE(client.rpc("models_get_settings", "{}"));

  blocked.release();
  std::expected<std::string, std::string> again = std::unexpected(refused);
  for (int i = 0; i < 500 && !again && again.error() == refused; ++i) {
    std::this_thread::sleep_for(20ms);
    again = client.rpc("cmd_git_status", args(status_of_w));
  }
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(codec::Json::parse(*again)["relaDir"], "w");
  fs::remove_all(sound);
}

// Fetches from a remote that never answers hold none of the lane's threads: with more of them
// waiting than the lane has threads, the status of the repository still answers. Each ends on
// its caller's cancel, or fails once the remote lets its connection go.
TEST(GitCommands, ARemoteThatNeverAnswersHoldsUpNoOtherGitWork) {
  GitApp app(GitLimits{.threads = 2, .local = std::chrono::seconds(30)});
  constexpr int kFetches = 3;
  std::mutex mutex;
  std::condition_variable asked;
  int heads = 0;
  auto remote = std::make_unique<http::test_support::RawServer>([&](http::test_support::RawServer::Connection& peer) {
    if (!peer.read_until("\r\n\r\n")) return;
    {
      std::lock_guard lock(mutex);
      ++heads;
    }
    asked.notify_all();
    (void)peer.read_until("never");
  });
  git_in(app.repo, "git remote add origin " + remote->url("/r.git"));
  auto fetching = app.client(60s);
  const auto cancel_event = [](int id) { return "quib://cancel-call/fetch-" + std::to_string(id); };
  for (int id = 1; id <= kFetches; ++id) {
    codec::Json fetch = call(id, "cmd_git_fetch_all", {{"dir", app.repo.string()}});
    fetch["args"]["cancel"] = cancel_event(id);
    ASSERT_TRUE(fetching.send_text(fetch.dump()));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(asked.wait_for(lock, 60s, [&] { return heads >= kFetches; })) << heads << " fetches asked";
  }
  auto client = app.client(60s);
  auto status = client.rpc("cmd_git_status", args({{"dir", (app.repo / "w").string()}}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(codec::Json::parse(*status)["relaDir"], "w");

  // Two are cancelled while the remote still holds them; the last ends with the remote.
  for (int id = 1; id < kFetches; ++id) app.fixture.app().trigger(cancel_event(id), "null");
  for (const auto& [id, reply] : replies(fetching, kFetches - 1)) {
    EXPECT_LT(id, kFetches);
    EXPECT_EQ(reply.value("error", ""), "Git error: failed to run git fetch: stopped") << reply.dump();
  }
  remote.reset();
  const codec::Json last = replies(fetching, 1).begin()->second;
  EXPECT_TRUE(last.value("error", "").starts_with("Git error: Failed to fetch: ")) << last.dump();
}

// A watch whose git work is held by a damaged repository still stops at once, and the service's
// stop says whether its threads ended.
TEST(GitCommands, WatchOnABlockedRepositoryStopsAndStopReportsHeldThreads) {
  GitApp app(GitLimits{.threads = 4, .local = std::chrono::seconds(60)});
  const fs::path w = app.repo / "w";
  auto client = app.client(60s);
  auto reply = codec::Json::parse(ok(client.rpc("cmd_git_watch_worktree_status",
                                                args({{"dir", w.string()}, {"streamId", "s1"}}))));
  BlockedConfig blocked(app.repo / ".git");
  write(w / "quib.rq_b.yaml", "new");  // the watch asks git whether it ignores the file
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client.send_text(codec::Json{{"event", reply["unlistenEvent"]}, {"payload", nullptr}}.dump()));

  auto& git = app.fixture.app().state<GitService>();
  EXPECT_FALSE(git.stop(std::chrono::milliseconds(200))) << "a thread is held by the repository";
  blocked.release();
  EXPECT_TRUE(git.stop(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace quib::app_client
