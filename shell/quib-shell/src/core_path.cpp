// The "path" and "app" add-ons. Paths: a path's last name, and the well-known directories by the
// toolkit's numbers, resolved as this platform places them (the XDG base directories, the user
// directories of user-dirs.dirs) and the application's own from its paths; a directory this
// system does not know is "unknown path". The application: what its AppIdentity says.
#include <cstdlib>
#include <fstream>

#include "core_addons.hpp"
#include "quib/shell/paths.hpp"

namespace quib::shell {
namespace {

namespace fs = std::filesystem;
using namespace addon_args;

std::expected<fs::path, std::string> unknown_path() { return std::unexpected(std::string("unknown path")); }

std::expected<fs::path, std::string> xdg(const char* variable, std::string_view fallback) {
  auto dir = xdg_dir(variable, fallback);
  if (!dir) return std::unexpected(dir.error().text);
  return *dir;
}

// A user directory ("DOWNLOAD") as user-dirs.dirs names it: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::expected<fs::path, std::string> user_dir(std::string_view name) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  std::ifstream in(*config / "user-dirs.dirs");
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  const char* home = std::getenv("HOME");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home || !*home) return unknown_path();
      value = home + value.substr(5);
    }
    if (!value.starts_with('/')) return unknown_path();
    return fs::path(value);
  }
  return unknown_path();
}

std::expected<fs::path, std::string> given(const std::string& dir) {
  if (dir.empty()) return unknown_path();
  return fs::path(dir);
}

std::expected<fs::path, std::string> app_dir(const App& app, const char* variable, std::string_view fallback) {
  auto identity = app.try_state<AppIdentity>();
  if (!identity || identity->identifier.empty()) return unknown_path();
  auto base = xdg(variable, fallback);
  if (!base) return base;
  return *base / identity->identifier;
}

// The toolkit's directory numbers, as its front-end library sends them.
std::expected<fs::path, std::string> base_directory(const App& app, std::int64_t number) {
  const AppPaths& paths = app.paths();
  switch (number) {
    case 1: return user_dir("MUSIC");
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return user_dir("DOCUMENTS");
    case 7: return user_dir("DOWNLOAD");
    case 8: return user_dir("PICTURES");
    case 9: return user_dir("PUBLICSHARE");
    case 10: return user_dir("VIDEOS");
    case 11: return given(paths.resource_dir);
    case 12: {
      std::error_code ec;
      auto temp = fs::temp_directory_path(ec);
      if (ec) return unknown_path();
      return temp;
    }
    case 13: return app_dir(app, "XDG_CONFIG_HOME", ".config");
    case 14:
    case 15: return given(paths.data_dir);
    case 16: return app_dir(app, "XDG_CACHE_HOME", ".cache");
    case 17: return given(paths.log_dir);
    case 18: return user_dir("DESKTOP");
    case 19: return xdg("XDG_BIN_HOME", ".local/bin");
    case 20: {
      auto data = xdg("XDG_DATA_HOME", ".local/share");
      if (!data) return data;
      return *data / "fonts";
    }
    case 21: {
      const char* home = std::getenv("HOME");
      if (!home || !*home) return unknown_path();
      return fs::path(home);
    }
    case 22: {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || *runtime != '/') return unknown_path();
      return fs::path(runtime);
    }
    case 23: return user_dir("TEMPLATES");
    default: return unknown_path();
  }
}

std::string path_json(const fs::path& path) { return json_string(path.string()); }

// What the application's AppIdentity says, by a member of it.
AddonCommand identity_fact(std::string AppIdentity::*fact) {
  return [fact](const Window& caller, const Json&) -> Reply {
    auto identity = caller.app().try_state<AppIdentity>();
    if (!identity) return failure("the application has not said what it is");
    return json_string((*identity).*fact);
  };
}

}  // namespace

Addon core_path_addon() {
  Addon addon{"path", nullptr, {}};
  // The last name of the path, without `ext` when it ends with it; "." parts and trailing
  // separators do not count, and a path that ends in ".." or is a root has no last name.
  addon.commands.emplace("basename", [](const Window&, const Json& args) -> Reply {
    auto path = required(args, "path", "basename", Kind::Text);
    if (!path) return std::unexpected(path.error());
    auto ext = optional(args, "ext", "basename", Kind::Text);
    if (!ext) return std::unexpected(ext.error());
    std::string last;
    for (const auto& part : fs::path((*path)->get<std::string>())) {
      const std::string name = part.string();
      if (!name.empty() && name != "." && name != "/") last = name;
      if (name == "/") last.clear();
    }
    if (last.empty() || last == "..") return failure("the path has no last name: " + (*path)->get<std::string>());
    if (*ext) {
      const auto& suffix = (**ext).get_ref<const std::string&>();
      if (last.ends_with(suffix)) last.resize(last.size() - suffix.size());
    }
    return json_string(last);
  });
  addon.commands.emplace("resolve_directory", [](const Window& caller, const Json& args) -> Reply {
    auto directory = required(args, "directory", "resolve_directory", Kind::Number);
    if (!directory) return std::unexpected(directory.error());
    auto below = optional(args, "path", "resolve_directory", Kind::Text);
    if (!below) return std::unexpected(below.error());
    if (!(*directory)->is_number_integer()) return failure("unknown path");
    auto dir = base_directory(caller.app(), (*directory)->get<std::int64_t>());
    if (!dir) return failure(dir.error());
    if (*below && !(*below)->get_ref<const std::string&>().empty()) return path_json(*dir / (*below)->get<std::string>());
    return path_json(*dir);
  });
  return addon;
}

Addon core_app_addon() {
  Addon addon{"app", nullptr, {}};
  addon.commands.emplace("identifier", identity_fact(&AppIdentity::identifier));
  addon.commands.emplace("name", identity_fact(&AppIdentity::name));
  addon.commands.emplace("version", identity_fact(&AppIdentity::version));
  return addon;
}

}  // namespace quib::shell
