// Whole-file replacement through a temporary file and a rename, and the removal of the temporary
// files a killed writer left. Only names of our own making are ever removed.
#include "quib/files/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace quib::files {
namespace {

std::atomic<std::uint64_t> temporary_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

// A decimal number as std::to_string writes it: digits only, no leading zero, in range.
template <class T>
std::optional<T> parse_written_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A signal 0 checks that the process exists; EPERM says it does, under another user.
bool process_runs(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool unchanged_for(const struct stat& st, std::chrono::minutes span) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - modified >= span;
}

}  // namespace

std::filesystem::path next_temporary_path(const std::filesystem::path& target) {
  const std::uint64_t n = temporary_counter.fetch_add(1);
  std::string name = "." + target.filename().native() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(n) + ".tmp";
  return target.parent_path() / name;
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= 1 + kSuffix.size() || !name.starts_with('.') || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view stem = name.substr(1, name.size() - 1 - kSuffix.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view numbers = stem.substr(dot + 1);
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_written_number<int>(numbers.substr(0, dash));
  if (!pid || *pid <= 0 || !parse_written_number<std::uint64_t>(numbers.substr(dash + 1))) {
    return std::nullopt;
  }
  return TemporaryName{std::string(stem.substr(0, dot)), *pid};
}

std::expected<std::vector<std::string>, std::error_code> remove_leftover_temporaries(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<std::string> removed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::filesystem::path& path = it->path();
    std::string name = path.filename().native();
    const auto temporary = parse_temporary_name(name);
    if (!temporary) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A running writer's file is left to it, unless its age says the pid went to another
    // process since.
    if (process_runs(temporary->pid) && !unchanged_for(st, kAbandonedAfter)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(std::move(name));
  }
  return removed;
}

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& target,
                                                  std::string_view bytes) {
  // The target's permissions are kept; a link in its place is replaced, never followed.
  std::optional<mode_t> mode;
  const int probe = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (probe >= 0) {
    struct stat st {};
    const bool got = ::fstat(probe, &st) == 0;
    const std::error_code stat_error = got ? std::error_code() : last_error();
    ::close(probe);
    if (!got) return std::unexpected(stat_error);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT && errno != ELOOP) {
    return std::unexpected(last_error());
  }

  const std::filesystem::path temporary = next_temporary_path(target);
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code failure;
  if (mode && ::fchmod(fd, *mode) != 0) failure = last_error();
  std::size_t done = 0;
  while (!failure && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = last_error();
    } else if (n == 0) {
      // A write that takes nothing would loop for ever; a full disk says so with ENOSPC.
      failure = std::make_error_code(std::errc::no_space_on_device);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace quib::files
