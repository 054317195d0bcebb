/*
 * Chooses the application's data, log and resource directories from the environment and the
 * running executable, and closes a directory to other users. The data and log choices share one
 * lookup of an XDG variable with a fallback under HOME, and QUIB_DATA_DIR is consulted before it.
 * Failures come back as a ShellError, so a caller checks the result before using the path. Nothing
 * is cached: each call reads the environment again.
 */
#include "quib/shell/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quib::shell {
namespace {

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// A relative or empty value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u, the
// fallback .local/share gives /home/u/.local/share.
std::expected<std::filesystem::path, ShellError> xdg_dir(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return std::unexpected(ShellError{std::string("neither ") + variable + " nor HOME is set"});
  }
  return std::filesystem::path(home) / fallback;
}

std::expected<std::filesystem::path, ShellError> app_data_dir(std::string_view identifier) {
  if (const char* dir = std::getenv("QUIB_DATA_DIR"); dir && *dir) {
    // One spelling per directory ("./data/" and "data" alike), for the banner's export line.
    auto path = std::filesystem::absolute(dir).lexically_normal();
    // A trailing slash survives normalising as an empty filename, so /work/data/ becomes
    // /work/data here; the root has no filename either and must stay as it is.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
  }
  return default_app_data_dir(identifier);
}

std::expected<std::filesystem::path, ShellError> default_app_data_dir(std::string_view identifier) {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier;
}

std::expected<std::filesystem::path, ShellError> app_log_dir(std::string_view identifier) {
  if (const char* dir = std::getenv("QUIB_DATA_DIR"); dir && *dir) {
    auto chosen = app_data_dir(identifier);
    if (!chosen) return chosen;
    auto fallback = default_app_data_dir(identifier);
    // An override that merely spells out the default directory keeps its logs in the state
    // directory, as if it were unset. Without a default to compare with, the override wins.
    if (!fallback || *chosen != fallback->lexically_normal()) return *chosen / "logs";
  }
  auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / identifier / "logs";
}

// The mask holds for the whole process: a file asked for with 0666 is created as 0600, a directory
// asked for with 0777 as 0700.
void use_private_file_mode() { ::umask(077); }

// Returns nothing when the directory was already private, and otherwise a line to show the user. A
// private top directory ends the work early, without a walk through its contents.
std::expected<std::optional<std::string>, ShellError> make_private_dir(
    const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ShellError{"cannot create " + dir.string() + ": " + ec.message()});
  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0) {
    return std::unexpected(ShellError{"cannot read " + dir.string() + ": " + std::strerror(errno)});
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ShellError{dir.string() + " is not a directory"});
  if ((info.st_mode & 077) == 0) return std::nullopt;

  // Symbolic links are left alone: chmod would follow them out of the directory.
  std::string failed;
  auto tighten = [&failed](const fs::path& path) {
    struct stat entry{};
    if (::lstat(path.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode) || (entry.st_mode & 077) == 0) return;
    // Only the group and other bits go: 0755 becomes 0700 and 0644 becomes 0600. The first failure
    // is kept for the message and the walk goes on.
    if (::chmod(path.c_str(), entry.st_mode & 07700) != 0 && failed.empty()) {
      failed = path.string() + ": " + std::strerror(errno);
    }
  };
  // The top directory comes first, so other users lose their way in before the longer walk starts.
  tighten(dir);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
  // The mode shown is the one read before tightening.
  std::string line = dir.string() + " was open to other users (mode " + octal_mode(info.st_mode) +
                     "): it and everything in it are now for their owner alone";
  if (!failed.empty()) line += " (but not " + failed + ")";
  return line;
}

std::expected<std::filesystem::path, ShellError> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ShellError{"cannot find the executable: " + ec.message()});
  return path;
}

std::expected<std::filesystem::path, ShellError> resource_dir() {
  auto exe = executable_path();
  if (!exe) return exe;
  return exe->parent_path();
}

}  // namespace quib::shell
