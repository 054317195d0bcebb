/*
 * Does every check and read on one descriptor, so the file that was checked is the file that is
 * read. The limit is tested twice: on the reported size before memory is reserved, and again on
 * each chunk.
 */
#include "file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quib::sync::detail {

namespace {

std::error_code system_error(int code) { return std::error_code(code, std::generic_category()); }

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error(errno));
  // Closes the descriptor on every way out below, an exception from the growing string included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(system_error(EINVAL));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > limit) return std::unexpected(system_error(EFBIG));
  std::string out;
  out.reserve(size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that came before any byte was read is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > limit - out.size()) return std::unexpected(system_error(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quib::sync::detail
