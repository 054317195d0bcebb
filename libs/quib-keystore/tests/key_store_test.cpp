// The key stores: the key file on a real directory (modes, damage, concurrent processes, a
// SIGKILL in the middle of a write) and the rules every store keeps, run over the file and the
// in-memory store alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "quib/keystore/key_store.hpp"
#include "quib/keystore/memory_key_store.hpp"

namespace quib::keystore {
namespace {

namespace fs = std::filesystem;

class KeyStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quib-keystore-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / kKeyFileName; }
  fs::path dir_;
};

const EntryName kEntry{"app.quib.test", "alice"};

TEST_F(KeyStoreDir, EveryStoreKeepsTheSameRules) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<KeyStore>()> make;
  };
  const Case cases[] = {
      {"key file", [&] { return open_key_file(file()); }},
      {"platform store forced to the key file",
       [&] { return open_platform_key_store(dir_ / "platform", Backend::KeyFile); }},
      {"memory", [] { return std::make_shared<MemoryKeyStore>(); }},
  };
  fs::create_directories(dir_ / "platform");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = c.make();
    EXPECT_EQ(store->get(kEntry).error().kind, ErrorKind::NoEntry);
    ASSERT_TRUE(store->add(kEntry, "first secret"));
    EXPECT_EQ(store->get(kEntry).value(), "first secret");
    // A second first write never replaces the secret.
    EXPECT_EQ(store->add(kEntry, "second").error().kind, ErrorKind::Exists);
    EXPECT_EQ(store->get(kEntry).value(), "first secret");
    // Entries are told apart by service and account.
    EXPECT_EQ(store->get({"app.quib.test", "bob"}).error().kind, ErrorKind::NoEntry);
    ASSERT_TRUE(store->add({"other", "alice"}, "its own"));
    EXPECT_EQ(store->get({"other", "alice"}).value(), "its own");
    for (const EntryName& bad : {EntryName{"", "alice"}, EntryName{"svc", ""}}) {
      EXPECT_EQ(store->get(bad).error().kind, ErrorKind::BadEntry);
      EXPECT_EQ(store->add(bad, "x").error().kind, ErrorKind::BadEntry);
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "platform" / kKeyFileName));
}

TEST_F(KeyStoreDir, TheKeyFileIsPrivateAndSurvivesAReopen) {
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(open_key_file(file())->add(kEntry, "s3cr\"et\n"));
  ::umask(old_mask);
  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(open_key_file(file())->get(kEntry).value(), "s3cr\"et\n");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(KeyStoreDir, ADamagedKeyFileIsReportedAndLeftAsItIs) {
  for (const std::string& damaged : {std::string("{\"entries\":["), std::string("[]"), std::string("{\"entries\":[{\"service\":1}]}")}) {
    SCOPED_TRACE(damaged);
    { std::ofstream(file()) << damaged; }
    auto store = open_key_file(file());
    EXPECT_EQ(store->get(kEntry).error(),
              (Error{ErrorKind::Unavailable, "The key file " + file().string() + " is damaged"}));
    EXPECT_EQ(store->add(kEntry, "new").error().kind, ErrorKind::Unavailable);
    std::ifstream in(file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  }
}

TEST_F(KeyStoreDir, ProcessesAddingAtOnceLoseNoEntry) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = open_key_file(file());
      for (int i = 0; i < kEach; ++i) {
        if (!store->add({"svc", std::to_string(p) + "-" + std::to_string(i)}, "v")) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = open_key_file(file());
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(store->get({"svc", std::to_string(p) + "-" + std::to_string(i)}));
    }
  }
}

// A process killed while it writes leaves the file it had before or the one it was writing:
// every entry it finished adding is there, and the file always reads.
TEST_F(KeyStoreDir, ASigkillDuringAWriteLeavesTheOldFileOrTheNew) {
  const std::string big(16 * 1024, 'k');  // a write long enough to be caught in the middle
  std::mt19937 random(12345);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    fs::remove(file());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      auto store = open_key_file(file());
      for (int i = 0;; ++i) {
        const std::string account = std::to_string(round) + "-" + std::to_string(i);
        if (!store->add({"svc", account}, big)) ::_exit(1);
        // Tell the parent this entry is complete.
        const char done = 'x';
        if (::write(pipe_fds[1], &done, 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int finished = 0;
    char byte;
    while (::read(pipe_fds[0], &byte, 1) == 1) ++finished;
    ::close(pipe_fds[0]);

    auto store = open_key_file(file());
    for (int i = 0; i < finished; ++i) {
      auto got = store->get({"svc", std::to_string(round) + "-" + std::to_string(i)});
      ASSERT_TRUE(got) << "entry " << i << " of " << finished << ": " << got.error().message;
      EXPECT_EQ(got->size(), big.size());
    }
    // The next writer goes on from whatever the killed one left.
    ASSERT_TRUE(store->add({"after", std::to_string(round)}, "v"));
  }
}

// A write that cannot finish (a full disk, here a file size limit) fails, and the file keeps
// what it held.
TEST_F(KeyStoreDir, AWriteThatRunsOutOfSpaceLeavesTheOldFile) {
  ASSERT_TRUE(open_key_file(file())->add(kEntry, "kept"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto added = open_key_file(file())->add({"svc", "big"}, std::string(64 * 1024, 'x'));
    const bool refused = !added && added.error().kind == ErrorKind::Unavailable &&
                         added.error().message.starts_with("Cannot write the key file");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto store = open_key_file(file());
  EXPECT_EQ(store->get(kEntry).value(), "kept");
  EXPECT_EQ(store->get({"svc", "big"}).error().kind, ErrorKind::NoEntry);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST(MemoryKeyStore, InjectedFailuresComeBackUntilCleared) {
  MemoryKeyStore store;
  const Error broken{ErrorKind::Unavailable, "the bus went away"};
  store.fail_writes(broken);
  EXPECT_EQ(store.add(kEntry, "x").error(), broken);
  store.fail_writes(std::nullopt);
  ASSERT_TRUE(store.add(kEntry, "x"));
  store.fail_reads(broken);
  EXPECT_EQ(store.get(kEntry).error(), broken);
  store.fail_reads(std::nullopt);
  EXPECT_EQ(store.get(kEntry).value(), "x");
}

}  // namespace
}  // namespace quib::keystore
