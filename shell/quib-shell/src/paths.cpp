#include "quib/shell/paths.hpp"

#include <cstdlib>

namespace quib::shell {
namespace {

std::expected<std::filesystem::path, ShellError> xdg_dir(const char* variable,
                                                         std::string_view fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return std::unexpected(ShellError{std::string("neither ") + variable + " nor HOME is set"});
  }
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, ShellError> app_data_dir(std::string_view identifier) {
  if (const char* dir = std::getenv("QUIB_DATA_DIR"); dir && *dir) {
    // One spelling per directory ("./data/" and "data" alike), for the banner's export line.
    auto path = std::filesystem::absolute(dir).lexically_normal();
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
  auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / identifier / "logs";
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
