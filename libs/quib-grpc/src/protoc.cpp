// The compiler's command line and its run: include directories found from the inputs, a child
// process started without a shell, its standard error collected while it runs, a time limit
// after which its process group is killed, and a temporary output file removed on every path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "protoc_run.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/grpc/log.hpp"

extern char** environ;

namespace quib::grpc {
namespace fs = std::filesystem;
namespace {

// Standard error beyond this is dropped: the message needs its start, not a flood.
constexpr std::size_t kMaxStderr = 64 * 1024;

// A name that begins with "-" would be an option and one that begins with "@" a file of
// arguments; "./" in front keeps the same file.
fs::path plain_name(const fs::path& path) {
  const std::string text = path.string();
  if (path.is_relative() && !text.empty() && (text.front() == '-' || text.front() == '@')) {
    return fs::path(".") / path;
  }
  return path;
}

// Insertion order with each entry once.
class OrderedSet {
 public:
  void add(std::string text) {
    if (seen_.insert(text).second) items_.push_back(std::move(text));
  }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> items_;
};

std::string uuid_v4() {
  std::random_device random;
  std::array<unsigned char, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Removes the compiler's output file however the compile step ends.
class TemporaryFile {
 public:
  TemporaryFile() : path_(fs::temp_directory_path() / (uuid_v4() + ".desc")) {}
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Finished {
  int status = 0;  // the exit code; -1 when a signal ended the program
  std::string standard_error;
};

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Owns the pipe's read end and the child until it is reaped.
class Child {
 public:
  Child(pid_t pid, int stderr_fd) : pid_(pid), fd_(stderr_fd) {}
  ~Child() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Collects standard error until the program ends; false when the deadline passed first.
  bool wait(std::chrono::steady_clock::time_point deadline, Finished& out) {
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      const std::size_t room = kMaxStderr - std::min(kMaxStderr, out.standard_error.size());
      out.standard_error.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    // Standard error is closed; the program is ending (or closed it and goes on).
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      }
      if (done < 0 && errno != EINTR) {
        pid_ = -1;
        out.status = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_;
  int fd_;
};

std::expected<Finished, Error> run_program(const fs::path& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  auto failed = [](std::string why) {
    return std::unexpected(Error::generic("Failed to run protoc: " + std::move(why)));
  };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(os_error(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a compiler past its time is killed with anything it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return failed(os_error(spawned));
  }

  Child child(pid, pipe_fds[0]);
  Finished finished;
  if (!child.wait(std::chrono::steady_clock::now() + limit, finished)) {
    return failed(fmt::format("it did not finish within {} ms and was stopped", limit.count()));
  }
  return finished;
}

std::expected<std::string, Error> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), os_error(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Error::io(fmt::format("{}: read failed", path.string())));
  return std::move(text).str();
}

}  // namespace

std::optional<fs::path> find_proto_root(const fs::path& dir) {
  std::error_code error;
  fs::path current = fs::canonical(dir, error);
  if (error) return std::nullopt;
  while (true) {
    if (current.filename() == "proto") return current;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::vector<std::string> protoc_arguments(const ProtocPaths& paths, const std::vector<fs::path>& inputs,
                                          const fs::path& output) {
  OrderedSet include_dirs;
  OrderedSet files;
  for (const fs::path& input : inputs) {
    const fs::path path = plain_name(input);
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      include_dirs.add(path.string());
      continue;
    }
    // A bare name lies in the working directory.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (auto root = find_proto_root(parent)) {
      include_dirs.add(root->string());
    } else {
      include_dirs.add(parent.string());
      if (parent.has_parent_path()) include_dirs.add(parent.parent_path().string());
    }
    files.add(path.string());
  }

  std::vector<std::string> args = {"--include_imports", "--include_source_info",
                                   "-I", paths.include_dir.string(),
                                   "-o", output.string()};
  for (const auto& dir : include_dirs.items()) {
    args.emplace_back("-I");
    args.push_back(dir);
  }
  for (const auto& file : files.items()) args.push_back(file);
  return args;
}

std::expected<std::string, Error> run_protoc(const ProtocPaths& paths, const std::vector<fs::path>& inputs,
                                             std::chrono::milliseconds limit) {
  const TemporaryFile output;
  const auto args = protoc_arguments(paths, inputs, output.path());
  log("quib_grpc::reflection").info("Invoking protoc with {}", fmt::join(args, " "));

  auto finished = run_program(paths.program, args, limit);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (finished->status != 0) {
    return std::unexpected(Error::generic(fmt::format("protoc failed with status {}: {}", finished->status,
                                                      codec::lossy_utf8(finished->standard_error))));
  }
  return read_whole_file(output.path());
}

}  // namespace quib::grpc
