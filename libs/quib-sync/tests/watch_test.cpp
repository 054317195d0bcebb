// The directory watcher over a real directory: changes arrive with their paths and kinds, new
// directories are watched, a burst of writes loses nothing, stopping ends delivery, and the path
// filter leaves out the repository's and the packages' own directories.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "quib/sync/watch.hpp"
#include "sync_db_fixture.hpp"

namespace quib::sync {
namespace {

using namespace std::chrono_literals;
using test_support::spill;

// Collects what a watcher delivers.
class Collector {
 public:
  // Appends under the lock, so a delivery may arrive while the test thread is reading, then wakes
  // wait() to test its condition again.
  void operator()(WatchItem item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  // Waits (at most 5 s) until `done` holds for the events so far.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so events that came earlier count. It gets
    // the whole list so far, not just the new ones, and runs with the mutex held: calling
    // events(), size() or the fixture's seen() without arguments from inside it would deadlock.
    // Returns false when the time runs out.
    return changed_.wait_for(lock, 5s, [&] { return done(events_locked()); });
  }
  std::vector<WatchEvent> events() {
    std::lock_guard lock(mutex_);
    return events_locked();
  }
  // Counts items of either sort, including those that events() leaves out.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // The caller must hold mutex_. Items that hold something other than a WatchEvent are skipped, so
  // a wait on events is not satisfied by them.
  std::vector<WatchEvent> events_locked() const {
    std::vector<WatchEvent> out;
    for (const auto& item : items_) {
      if (const auto* e = std::get_if<WatchEvent>(&item)) out.push_back(*e);
    }
    return out;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchItem> items_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links are resolved so that dir_ has one spelling: the tests compare event paths
    // with dir_ / name, and the filter cuts dir_ off the front.
    dir_ = std::filesystem::canonical(test_support::make_temp_dir());
    auto started = DirectoryWatcher::start(dir_, [this](WatchItem item) { collector_(std::move(item)); });
    ASSERT_TRUE(started) << started.error().message();
    watcher_ = std::move(*started);
  }
  void TearDown() override {
    // The watcher goes before its directory, so the clean-up does not take place under a live
    // watch.
    watcher_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The names the window would see, over every event so far.
  std::set<std::string> seen() { return seen(collector_.events()); }
  // Works on the list it is given and takes no lock, which makes it the overload to use inside a
  // wait() condition.
  std::set<std::string> seen(const std::vector<WatchEvent>& events) {
    std::set<std::string> out;
    for (const auto& e : events) {
      for (const auto& p : watch_ignore_filter(e.paths, dir_)) out.insert(p.string());
    }
    return out;
  }

  std::filesystem::path dir_;
  Collector collector_;
  // Declared after collector_, so it is destroyed first: its callback writes to collector_ through
  // `this`.
  std::unique_ptr<DirectoryWatcher> watcher_;
};

TEST_F(WatchTest, AWrittenSyncFileGivesItsPathAndKind) {
  spill(dir_ / "quib.x.yaml", "model: folder\n");
  ASSERT_TRUE(collector_.wait([](const auto& events) { return !events.empty(); }));
  // One write can give several events, so the checks look at the first alone and accept either a
  // creation or a modification.
  const WatchEvent first = collector_.events().front();
  EXPECT_EQ(first.paths, std::vector<std::filesystem::path>{dir_ / "quib.x.yaml"});
  EXPECT_TRUE(first.kind.starts_with("Create") || first.kind.starts_with("Modify")) << first.kind;
  auto text = watch_event_to_json_text(
      WatchEvent{watch_ignore_filter(first.paths, dir_), first.kind});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"paths":["quib.x.yaml"],"kind":")" + first.kind + "\"}");
}

TEST_F(WatchTest, RepositoryChangesAloneGiveNothingAndNewDirectoriesAreWatched) {
  std::filesystem::create_directories(dir_ / ".git" / "objects");
  spill(dir_ / ".git" / "HEAD", "ref");
  spill(dir_ / ".git" / "objects" / "ab", "x");
  std::filesystem::create_directories(dir_ / "sub");
  // Give the watch of the new directory its moment before writing into it.
  ASSERT_TRUE(collector_.wait([&](const auto& events) { return seen(events).contains("sub"); }));
  spill(dir_ / "sub" / "a.yaml", "x");
  // Moves a file from an ignored directory to a watched place, so one path of the pair must be
  // dropped and the other kept.
  std::filesystem::rename(dir_ / ".git" / "HEAD", dir_ / "moved");
  ASSERT_TRUE(collector_.wait([&](const auto& events) {
    auto s = seen(events);
    return s.contains("sub/a.yaml") && s.contains("moved");
  }));
  for (const auto& name : seen()) EXPECT_FALSE(name.starts_with(".git")) << name;
  // The rename came as one event with both paths, which the filter cuts to the one outside.
  bool both = false;
  for (const auto& e : collector_.events()) {
    if (e.kind != "Modify(Name(Both))") continue;
    both = true;
    EXPECT_EQ(watch_ignore_filter(e.paths, dir_), std::vector<std::filesystem::path>{"moved"});
  }
  // Without this the loop above would pass even if no rename event had come.
  EXPECT_TRUE(both);
}

TEST_F(WatchTest, ABurstOfWritesLosesNothing) {
  for (int i = 0; i < 500; ++i) spill(dir_ / ("quib.f" + std::to_string(i) + ".yaml"), "x");
  // Names are gathered in a set, so several events for one file count once and 500 means 500
  // different files.
  ASSERT_TRUE(collector_.wait([&](const auto& events) { return seen(events).size() >= 500; }))
      << seen().size() << " of 500";
}

TEST_F(WatchTest, StoppingEndsDelivery) {
  spill(dir_ / "a.yaml", "x");
  ASSERT_TRUE(collector_.wait([](const auto& events) { return !events.empty(); }));
  watcher_->stop();
  // Taken after stop() has returned, so deliveries made while stopping are already counted; from
  // here the number must not move.
  const std::size_t before = collector_.size();
  spill(dir_ / "b.yaml", "x");
  // There is no event to wait for when nothing should come, so a late delivery is given a fixed
  // time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector_.size(), before);
}

TEST(WatchFilter, OnlyTheTopLevelRepositoryAndPackagesAreLeftOut) {
  const std::filesystem::path dir = "/w/sync";
  // Each row is a path and what the filter leaves of it, with an empty text for a dropped path.
  // "/w/sync2/a" shares the characters of "/w/sync" but lies outside it, so it stays absolute: the
  // match goes by whole path components.
  const std::pair<std::string, std::string> rows[] = {
      {"/w/sync/quib.a.yaml", "quib.a.yaml"},
      {"/w/sync/.git", ""},
      {"/w/sync/.git/HEAD", ""},
      {"/w/sync/node_modules/x/y", ""},
      {"/w/sync/.gitignore", ".gitignore"},
      {"/w/sync/.github/workflows", ".github/workflows"},
      {"/w/sync/node_modules2", "node_modules2"},
      {"/w/sync/sub/.git/HEAD", "sub/.git/HEAD"},
      {"/w/sync/sub/node_modules/x", "sub/node_modules/x"},
      {"/w/sync2/a", "/w/sync2/a"},
      {"/elsewhere/.git/x", "/elsewhere/.git/x"},
  };
  for (const auto& [path, shown] : rows) {
    SCOPED_TRACE(path);
    const auto out = watch_ignore_filter({path}, dir);
    if (shown.empty()) {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(out, std::vector<std::filesystem::path>{shown});
    }
  }
  // A trailing slash on the directory must not change the result.
  EXPECT_EQ(watch_ignore_filter({"/w/sync/a"}, "/w/sync/"), std::vector<std::filesystem::path>{"a"});
  EXPECT_EQ(*watch_event_to_json_text(WatchEvent{{}, "Other"}), R"({"paths":[],"kind":"Other"})");
  // The raw string needs the delimiter j because `)"` occurs inside the text, after "Remove(File",
  // and would end a plain one there.
  EXPECT_EQ(*watch_event_to_json_text(WatchEvent{{"a\"b", "/abs/c"}, "Remove(File)"}),
            R"j({"paths":["a\"b","/abs/c"],"kind":"Remove(File)"})j");
  // The byte 0xFF cannot occur in UTF-8. One such path fails the whole event, even though "ok"
  // beside it is fine.
  auto bad = watch_event_to_json_text(WatchEvent{{"ok", "bad\xff"}, "Any"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

// The git worktree watch's use: several directories, one of them alone (its new directories are
// not watched), and what changes between the adds and the run is delivered after it.
TEST(WatchRoots, ADirectoryWatchedAloneLeavesItsSubdirectoriesOut) {
  const auto dir = std::filesystem::canonical(test_support::make_temp_dir());
  std::filesystem::create_directories(dir / "tree" / "old");
  std::filesystem::create_directories(dir / "alone" / "old");
  Collector collector;
  // The callback holds a reference to collector, which is therefore declared first and outlives
  // the watcher.
  auto watcher = DirectoryWatcher::create([&collector](WatchItem item) { collector(std::move(item)); });
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE((*watcher)->add(dir / "tree", true));
  ASSERT_TRUE((*watcher)->add(dir / "alone", false));
  // A failed add returns its error and leaves the earlier directories in place: the same watcher
  // goes on to deliver for them below.
  EXPECT_EQ((*watcher)->add(dir / "missing", false).error().detail(),
            "No such file or directory: " + (dir / "missing").string());
  spill(dir / "alone" / "before.txt", "x");
  (*watcher)->run();
  std::filesystem::create_directories(dir / "alone" / "new");
  spill(dir / "alone" / "old" / "a.txt", "x");
  spill(dir / "tree" / "old" / "b.txt", "x");
  // Paths relative to dir and unfiltered, so the check at the end sees whatever was delivered.
  const auto names = [&](const std::vector<WatchEvent>& events) {
    std::set<std::string> out;
    for (const auto& e : events) {
      for (const auto& p : e.paths) out.insert(p.lexically_relative(dir).string());
    }
    return out;
  };
  ASSERT_TRUE(collector.wait([&](const auto& events) {
    const auto s = names(events);
    return s.contains("alone/before.txt") && s.contains("alone/new") && s.contains("tree/old/b.txt");
  }));
  // Written once "alone/new" has been reported, so a watcher that did follow new directories here
  // would have had its chance to add it.
  spill(dir / "alone" / "new" / "c.txt", "x");
  spill(dir / "tree" / "d.txt", "x");
  // The later write to tree/d.txt marks the end of the wait, which spares a fixed pause.
  ASSERT_TRUE(collector.wait([&](const auto& events) { return names(events).contains("tree/d.txt"); }));
  (*watcher)->stop();
  for (const auto& name : names(collector.events())) {
    // The closing slash in the prefixes matters: "alone/new" itself is a legitimate event of the
    // watched directory, while "alone/new/c.txt" is not.
    EXPECT_FALSE(name.starts_with("alone/old/") || name.starts_with("alone/new/")) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(WatchStart, AMissingDirectoryFails) {
  auto started = DirectoryWatcher::start("/nonexistent/quib-sync", [](WatchItem) {});
  ASSERT_FALSE(started);
  // message() puts "Watch error: " before the text that detail() gives alone in the test above.
  EXPECT_EQ(started.error().message(),
            "Watch error: No such file or directory: /nonexistent/quib-sync");
}

}  // namespace
}  // namespace quib::sync
