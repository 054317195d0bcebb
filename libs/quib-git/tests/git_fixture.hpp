// What the git tests share: a temporary directory, shell steps run with real git under a fixed
// identity and no user or system configuration, a fake sync-file reader, and fake git programs
// for the outputs real git cannot be made to print here.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "quib/git/git.hpp"
#include "quib/process/process.hpp"

namespace quib::git::test_support {

namespace fs = std::filesystem;

// The identity and configuration every git of the tests sees, set once; the home directory goes
// when the program ends.
inline void fix_git_environment() {
  struct Home {
    fs::path path = fs::temp_directory_path() / ("quib-git-home-" + std::to_string(::getpid()));
    ~Home() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Home owned_home;
  static const bool done = [] {
    const fs::path& home = owned_home.path;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Quib Tester", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "tester@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Quib Tester", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "tester@example.com", 1);
    return true;
  }();
  (void)done;
}

class TempDir {
 public:
  TempDir() {
    fix_git_environment();
    std::random_device random;
    path_ = fs::temp_directory_path() / ("quib-git-" + std::to_string(random()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs `script` with sh in `dir`; a failing step fails the test. Gives standard output.
inline std::string sh(const fs::path& dir, const std::string& script) {
  fs::create_directories(dir);
  process::HiddenCommand command{"sh", {"-c", "cd \"$0\" && " + script, dir.string()}, {}};
  auto run = process::run_output(command, {});
  EXPECT_TRUE(run) << script;
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << script << "\n" << run->standard_output << run->standard_error;
  return run->standard_output;
}

inline void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A repository on main with one commit holding `files` (name, text).
inline void make_repo(const fs::path& dir,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  sh(dir, "git init -q -b main .");
  for (const auto& [name, text] : files) write_file(dir / name, text);
  if (!files.empty()) sh(dir, "git add -A && git commit -q -m first");
}

// Stands in for the sync library: a .yaml file "holds" the record {"text": <its bytes>}.
inline SyncFileReader fake_sync_reader() {
  SyncFileReader reader;
  reader.may_hold_record = [](const fs::path& name) { return name.extension() == ".yaml"; };
  reader.from_bytes = [](std::string_view bytes,
                         const fs::path& path) -> std::optional<codec::Json> {
    if (path.extension() != ".yaml") return std::nullopt;
    return codec::Json{{"text", std::string(bytes)}};
  };
  reader.from_file = [](const fs::path& path) -> std::optional<codec::Json> {
    if (path.extension() != ".yaml" || !fs::is_regular_file(path)) return std::nullopt;
    return codec::Json{{"text", read_file(path)}};
  };
  return reader;
}

// A fake git at `dir/git`: answers --version, then runs `body` (sh) for every other call.
inline fs::path fake_git(const fs::path& dir, const std::string& body) {
  fs::path program = dir / "git";
  write_file(program, "#!/bin/sh\nif [ \"$1\" = --version ]; then exit 0; fi\n" + body + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

}  // namespace quib::git::test_support
