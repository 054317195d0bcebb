// Whole-file replacement through a temporary file and a rename.
#include "quib/files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace quib::files {
namespace {

std::atomic<std::uint64_t> temporary_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::filesystem::path next_temporary_path(const std::filesystem::path& target) {
  const std::uint64_t n = temporary_counter.fetch_add(1);
  std::string name = "." + target.filename().native() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(n) + ".tmp";
  return target.parent_path() / name;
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
