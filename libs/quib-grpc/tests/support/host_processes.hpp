// The quib-grpc-host processes a test's handle started, seen from outside: this process's
// children of that name in /proc, and a wait for one to exit.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quib::grpc::test_support {

// The live (not yet exited) hosts this process started, by pid.
inline std::vector<pid_t> grpc_host_pids() {
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (line.substr(open + 1, close - open - 1) == "quib-grpc-host" && parent == ::getpid() && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  std::ranges::sort(out);
  return out;
}

// Whether `pid` exits within `guard` (or is gone already).
inline bool exits(pid_t pid, std::chrono::seconds guard = std::chrono::seconds(30)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd exit{fd, POLLIN, 0};
  const int ready = ::poll(&exit, 1, static_cast<int>(std::chrono::milliseconds(guard).count()));
  ::close(fd);
  return ready > 0;
}

}  // namespace quib::grpc::test_support
