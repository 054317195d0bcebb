// Staging at scale: a repository with one commit and N new files in directories of 100 has all N
// staged by one git_add call (one index read, one comparison with the working tree, one write),
// from an empty index each round. At a smaller size both sides run in turn: the one call, and one
// call per path (what cmd_git_add did before: a whole-tree comparison and an index write for each
// path), with their ratio. Min and median of the rounds are printed.
//
//   ./build/bench/quib_git_bench [paths (20000)] [paths for both sides (1000)] [rounds (3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "quib/git/git.hpp"
#include "quib/process/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace git = quib::git;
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

}  // namespace

int main(int argc, char** argv) {
  const int paths = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const int both = argc > 2 ? std::atoi(argv[2]) : 1'000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  spdlog::set_level(spdlog::level::warn);
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("quib-git-bench-" + std::to_string(random()));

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

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
