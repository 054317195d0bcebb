// Starts a copy of the program on `dir` for the benchmarks that time a running copy: its data
// and state directories under `dir`, its standard output thrown away. Gives the process id, or
// 0 when it could not be started.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quib::bench {

inline pid_t spawn_copy(const std::filesystem::path& dir, std::string program) {
  std::vector<std::string> env_text = {"QUIB_DATA_DIR=" + (dir / "data").string(),
                                       "XDG_STATE_HOME=" + (dir / "state").string(), "HOME=" + dir.string()};
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : 0;
}

}  // namespace quib::bench
