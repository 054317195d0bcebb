// Two parts, both run when no part is named.
//
// add: staging at scale. A repository with one commit and N new files in directories of 100 has
// all N staged by one git_add call (one index read, one comparison with the working tree, one
// write), from an empty index each round. At a smaller size both sides run in turn: the one call,
// and one call per path (what cmd_git_add did before: a whole-tree comparison and an index write
// for each path), with their ratio. Min and median of the rounds are printed.
//
// status: what cmd_git_status does (git_status with the sync library's reader, the reply encoded
// as JSON text) on a committed repository of N sync files beside one large binary, in turn with
// `git status --porcelain` on the same repository. Each side runs in a child process of its own,
// so its peak memory (ru_maxrss) is its own; the ratio of the medians and both peaks are printed.
//
//   ./build/bench/quib_git_bench add [paths (20000)] [paths for both sides (1000)] [rounds (3)]
//   ./build/bench/quib_git_bench status [sync files (5000)] [binary MiB (300)] [rounds (5)]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "quib/git/git.hpp"
#include "quib/process/process.hpp"
#include "quib/sync/sync_file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace git = quib::git;
namespace sync = quib::sync;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "git_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run_git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  quib::process::HiddenCommand command{"git", std::move(args),
                                       {{"GIT_AUTHOR_NAME", "Bench"}, {"GIT_AUTHOR_EMAIL", "b@e"},
                                        {"GIT_COMMITTER_NAME", "Bench"}, {"GIT_COMMITTER_EMAIL", "b@e"},
                                        {"GIT_CONFIG_NOSYSTEM", "1"}}};
  auto run = quib::process::run_output(command, {});
  if (!run || run->exit_code != 0) die("git failed in " + dir.string());
}

// A repository with one commit and `count` new files; their paths.
std::vector<fs::path> make_repo(const fs::path& dir, int count) {
  fs::create_directories(dir);
  run_git(dir, {"init", "-q", "-b", "main"});
  std::ofstream(dir / "README") << "bench\n";
  run_git(dir, {"add", "README"});
  run_git(dir, {"commit", "-qm", "first"});
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path rela = fs::path("d" + std::to_string(i / 100)) / ("quib.rq_" + std::to_string(i) + ".yaml");
    fs::create_directories(dir / rela.parent_path());
    std::ofstream(dir / rela) << "id: rq_" << i << "\nname: Request " << i << "\n";
    paths.push_back(rela);
  }
  return paths;
}

// The index back to the commit's: nothing staged.
void unstage_all(const fs::path& dir) { run_git(dir, {"read-tree", "HEAD"}); }

double one_call(const fs::path& dir, const std::vector<fs::path>& paths) {
  unstage_all(dir);
  const auto start = Clock::now();
  if (auto added = git::git_add(dir, paths); !added) die(added.error().message());
  return ms_since(start);
}

double call_per_path(const fs::path& dir, const std::vector<fs::path>& paths) {
  unstage_all(dir);
  const auto start = Clock::now();
  for (const auto& path : paths) {
    if (auto added = git::git_add(dir, {path}); !added) die(added.error().message());
  }
  return ms_since(start);
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s min %9.1f ms  median %9.1f ms\n", what, ms.front(), ms[ms.size() / 2]);
}

void add_part(const fs::path& root, int paths, int both, int rounds) {
  const auto small = make_repo(root / "small", both);
  std::vector<double> one;
  std::vector<double> each;
  for (int round = 0; round < rounds; ++round) {
    one.push_back(one_call(root / "small", small));
    each.push_back(call_per_path(root / "small", small));
  }
  print(("git_add of " + std::to_string(both) + " paths, one call").c_str(), one);
  print(("git_add of " + std::to_string(both) + " paths, a call each").c_str(), each);
  std::sort(one.begin(), one.end());
  std::sort(each.begin(), each.end());
  std::printf("a call each / one call (medians): %.0fx\n", each[each.size() / 2] / one[one.size() / 2]);

  const auto large = make_repo(root / "large", paths);
  std::vector<double> whole;
  for (int round = 0; round < rounds; ++round) whole.push_back(one_call(root / "large", large));
  print(("git_add of " + std::to_string(paths) + " paths, one call").c_str(), whole);
}

// ---- status ----

// The reader the application hands to the status (git_service.cpp's sync_file_reader).
git::SyncFileReader sync_reader() {
  auto value = [](auto read) -> std::optional<quib::codec::Json> {
    if (!read || !*read) return std::nullopt;
    return sync::sync_model_to_json_value((*read)->model);
  };
  return {
      .may_hold_record = [](const fs::path& name) { return sync::can_hold_record(name); },
      .from_bytes = [value](std::string_view bytes, const fs::path& path) {
        return value(sync::sync_model_from_file_bytes(bytes, path));
      },
      .from_file = [value](const fs::path& path) { return value(sync::sync_model_from_file(path)); },
      .max_bytes = sync::kMaxSyncFileBytes,
  };
}

// `count` sync files of requests in directories of 500 and one binary of `mib` MiB (bytes that
// do not compress, as a packed asset would be), all committed.
void make_status_repo(const fs::path& dir, int count, int mib) {
  fs::create_directories(dir);
  run_git(dir, {"init", "-q", "-b", "main"});
  for (int i = 0; i < count; ++i) {
    quib::models::HttpRequest r;
    r.id = "rq_bench" + std::to_string(i);
    r.workspace_id = "wk_bench";
    r.name = "Request " + std::to_string(i);
    r.url = "https://api.example.com/v1/items/" + std::to_string(i);
    r.headers = {{true, "Accept", "application/json", std::nullopt}};
    r.body = {{"text", "{\n  \"id\": " + std::to_string(i) + "\n}"}};
    r.body_type = "application/json";
    const fs::path path = dir / ("d" + std::to_string(i / 500)) / ("quib." + r.id + ".yaml");
    auto bytes = sync::sync_model_to_file_bytes(sync::SyncModel{r}, path);
    if (!bytes) die(bytes.error().message());
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes->bytes;
  }
  std::ofstream binary(dir / "assets.bin", std::ios::binary);
  std::mt19937_64 random(49);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (int m = 0; m < mib; ++m) {
    for (auto& word : block) word = random();
    binary.write(reinterpret_cast<const char*>(block.data()),
                 static_cast<std::streamsize>(block.size() * sizeof block[0]));
  }
  binary.close();
  run_git(dir, {"add", "-A"});
  run_git(dir, {"commit", "-qm", "sync files and a binary"});
}

struct ChildRun {
  double ms = 0;
  long peak_kib = 0;  // ru_maxrss
};

ChildRun wait_child(pid_t pid, Clock::time_point start) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  const double ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a status run failed");
  return {ms, usage.ru_maxrss};
}

// git_status and the reply's encoding in a child of this process, which runs no threads.
ChildRun quib_status(const fs::path& dir) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    auto status = git::git_status(dir, sync_reader());
    if (!status) {
      std::fprintf(stderr, "git_bench: %s\n", status.error().message().c_str());
      ::_exit(1);
    }
    const std::string reply = quib::codec::to_json_text(*status);
    ::_exit(reply.empty() ? 1 : 0);
  }
  return wait_child(pid, start);
}

ChildRun git_status_porcelain(const fs::path& dir) {
  const std::string dir_text = dir.string();
  const char* argv[] = {"git", "-C", dir_text.c_str(), "status", "--porcelain", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) die("git did not start");
  return wait_child(pid, start);
}

void status_part(const fs::path& root, int files, int mib, int rounds) {
  const fs::path dir = root / "status";
  std::printf("building a repository of %d sync files and a %d MiB binary...\n", files, mib);
  make_status_repo(dir, files, mib);
  // libgit2 starts once per process (it reads the system's certificates), in the application
  // long before a status: here before the children are forked.
  if (auto paths = git::git_repo_paths(dir); !paths) die(paths.error().message());
  std::vector<double> ours;
  std::vector<double> theirs;
  long our_peak = 0;
  long their_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const ChildRun a = quib_status(dir);
    const ChildRun b = git_status_porcelain(dir);
    std::printf("round %d: git_status %.1f ms (%ld MiB), git status --porcelain %.1f ms (%ld MiB)\n",
                round, a.ms, a.peak_kib / 1024, b.ms, b.peak_kib / 1024);
    ours.push_back(a.ms);
    theirs.push_back(b.ms);
    our_peak = std::max(our_peak, a.peak_kib);
    their_peak = std::max(their_peak, b.peak_kib);
  }
  print("git_status + reply", ours);
  print("git status --porcelain", theirs);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("git_status / git status (medians): %.1fx\n",
              ours[ours.size() / 2] / theirs[theirs.size() / 2]);
  std::printf("peak memory: git_status %.1f MiB, git status %.1f MiB\n", our_peak / 1024.0,
              their_peak / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  // Numbers alone are the add part's, as before the status part came.
  std::string part;
  int first = 1;
  if (argc > 1) {
    const bool numbers = std::isdigit(static_cast<unsigned char>(argv[1][0])) != 0;
    part = numbers ? "add" : argv[1];
    first = numbers ? 1 : 2;
  }
  if (!part.empty() && part != "add" && part != "status") die("unknown part " + part);
  auto number = [&](int index, int fallback) {
    return argc > first + index ? std::atoi(argv[first + index]) : fallback;
  };
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("quib-git-bench-" + std::to_string(random()));
  if (part.empty() || part == "add") {
    add_part(root, number(0, 20'000), number(1, 1'000), std::max(1, number(2, 3)));
  }
  if (part.empty() || part == "status") {
    status_part(root, number(0, 5'000), number(1, 300), std::max(1, number(2, 5)));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
