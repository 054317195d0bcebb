// The commands that serve the application rather than the records: the application's metadata
// (with the version of the command-line companion found on PATH) and new windows, which get the
// title-bar choice of the settings, the appearance script and the application menu. Also the
// windows of the calls that name none (`quib call` without --window): one per workspace, few.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_body.hpp"
#include "quib/app_client/app.hpp"
#include "quib/app_client/app_menu.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/http_request.hpp"
#include "quib/process/process.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/shell/paths.hpp"
#include "quib/system_appearance/system_appearance.hpp"
#include "quib/window/window.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::AppInfo;
using commands::CmdMetadataReq;
using commands::CmdNewChildWindowReq;
using commands::CmdNewMainWindowReq;

namespace fs = std::filesystem;

constexpr std::string_view kCliProgram = "quib";
// Each of the two runs of the companion program gets this long before it is killed.
constexpr std::chrono::milliseconds kCliTimeLimit{3000};

std::string path_text(const fs::path& path) { return *path_to_string_lossy(path); }

// The second word of the first non-blank line of the companion's output ("quib 1.2.3"), or the
// line itself when it is one word.
std::optional<std::string> version_from_output(std::string_view output) {
  if (!codec::is_utf8(output)) return std::nullopt;
  auto is_space_at = [&](std::string_view text, std::size_t i, std::size_t& length) {
    char32_t cp = 0;
    length = codec::decode_utf8(text, i, cp);
    return codec::is_unicode_space(cp);
  };
  auto trim = [&](std::string_view line) {
    std::size_t length = 0;
    while (!line.empty() && is_space_at(line, 0, length)) line.remove_prefix(length);
    while (!line.empty()) {
      std::size_t start = line.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
      if (!is_space_at(line, start, length)) break;
      line.remove_suffix(line.size() - start);
    }
    return line;
  };
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    std::vector<std::string_view> words;
    for (std::size_t i = 0, length = 0; i < line.size();) {
      std::size_t start = i;
      while (i < line.size() && !is_space_at(line, i, length)) i += length;
      if (i > start) words.push_back(line.substr(start, i - start));
      while (i < line.size() && is_space_at(line, i, length)) i += length;
    }
    return std::string(words.size() >= 2 ? words[1] : line);
  }
  return std::nullopt;
}

// The companion's version; none when it is missing, fails, hangs or answers nothing usable.
std::optional<std::string> cli_version() {
  auto command = process::run_hidden(kCliProgram, "--version", kCliTimeLimit);
  if (!command) return std::nullopt;
  command->args.emplace_back("--version");
  auto run = process::run_captured(*command, kCliTimeLimit);
  if (!run || run->exit_code != 0) return std::nullopt;
  return version_from_output(run->standard_output);
}

Result<AppInfo> metadata(const shell::Window& window, const CmdMetadataReq&) {
  shell::App app = window.app();
  const auto& paths = app.paths();
  AppInfo info;
  info.app_data_dir = path_text(paths.data_dir);
  info.app_log_dir = path_text(paths.log_dir);
  auto resources = shell::resource_dir();
  if (!resources) return std::unexpected(AppError(resources.error()));
  info.vendored_plugin_dir = path_text(*resources / "vendored" / "plugins");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(AppError(shell::ShellError{"unknown path"}));
  }
  info.default_project_dir = path_text(fs::path(home) / "QuibProjects");
  info.cli_version = cli_version();
  auto context = generated_context();
  if (!context) return std::unexpected(AppError::generic(context.error()));
  info.version = context->config.version;
  info.name = context->package.name;
  return info;
}

// The title-bar choice of the settings (which the window add-on keeps too) and the appearance
// script, as every new main or child window gets them.
struct WindowSetup {
  bool use_native_titlebar = false;
  std::optional<std::string> script;
};

Result<WindowSetup> window_setup(const shell::App& app) {
  auto settings = read_db(app, [](models::ClientDbReader& db) { return get_settings(db); });
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto state = app.try_state<WindowAddonState>()) state->use_native_titlebar = settings->use_native_titlebar;
  return WindowSetup{settings->use_native_titlebar, system_appearance::initial_script_for(app)};
}

// The new window gets the application menu; a menu that fails is the command's error, with the
// window left open.
Result<codec::Json> with_menu(std::expected<shell::Window, shell::ShellError> window) {
  if (!window) return std::unexpected(AppError(window.error()));
  if (auto menu = set_window_menu(*window); !menu) return std::unexpected(AppError(menu.error()));
  return codec::Json(nullptr);
}

Result<codec::Json> new_main_window(const shell::Window& w, const CmdNewMainWindowReq& request) {
  shell::App app = w.app();
  auto setup = window_setup(app);
  if (!setup) return std::unexpected(setup.error());
  return with_menu(quib::window::create_main_window(app, request.url, setup->script, setup->use_native_titlebar));
}

Result<codec::Json> new_child_window(const shell::Window& w, const CmdNewChildWindowReq& request) {
  auto setup = window_setup(w.app());
  if (!setup) return std::unexpected(setup.error());
  return with_menu(quib::window::create_child_window(w, request.url, request.label, request.title, request.inner_size,
                                                     setup->script, setup->use_native_titlebar));
}

// Which workspaces have a call window, the calls using each, and the order they were last used
// in. Thread-safe; it never calls out while holding its lock: the windows are opened and closed
// by the callers, outside it.
class CallWindows {
 public:
  // Marks `workspace`'s window in use by one more call, as the most recently used; gives the
  // workspaces whose idle windows are to close, the least recently used first, so that no more
  // than kCallWindowLimit stay open (or those in use, when more are). Each of them is closing
  // until closed() says it is; a call for one of them waits for that here.
  std::vector<std::string> take(const std::string& workspace) {
    std::unique_lock lock(mutex_);
    closed_.wait(lock, [&] {
      auto found = entries_.find(workspace);
      return found == entries_.end() || !found->second.closing;
    });
    Entry& taken = entries_[workspace];
    ++taken.calls;
    taken.used = ++clock_;
    return over_limit();
  }
  // Marks one call on `workspace` ended; gives the idle windows to close as take() does: calls
  // that all began together leave more than the limit open until they end.
  std::vector<std::string> give_back(const std::string& workspace) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(workspace);
    if (found == entries_.end()) return {};
    --found->second.calls;
    found->second.used = ++clock_;
    return over_limit();
  }
  void closed(const std::string& workspace) {
    {
      std::lock_guard lock(mutex_);
      entries_.erase(workspace);
    }
    closed_.notify_all();
  }

 private:
  struct Entry {
    std::size_t calls = 0;
    bool closing = false;
    std::uint64_t used = 0;
  };
  std::size_t open_count() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(entries_, [](const auto& entry) { return !entry.second.closing; }));
  }
  // Under the lock: the least recently used idle windows beyond the limit, marked closing.
  std::vector<std::string> over_limit() {
    std::vector<std::string> closing;
    while (open_count() > kCallWindowLimit) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.calls > 0 || it->second.closing) continue;
        if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
      }
      if (oldest == entries_.end()) break;
      oldest->second.closing = true;
      closing.push_back(oldest->first);
    }
    return closing;
  }

  std::mutex mutex_;
  std::condition_variable closed_;
  std::map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

std::shared_ptr<CallWindows> call_windows(shell::App& app) {
  if (auto registry = app.try_state<CallWindows>()) return registry;
  (void)app.manage_shared(std::make_shared<CallWindows>());
  return app.try_state<CallWindows>();
}

void close_call_windows(shell::App& app, CallWindows& registry, const std::vector<std::string>& idle) {
  for (const auto& workspace : idle) {
    if (auto open = app.get_window(std::string(kCallWindowPrefix) + workspace)) open->close();
    registry.closed(workspace);
  }
}

// The workspace's call window, opened as a main window is (hidden, with the menu and the
// appearance), its size saved under a key of its own rather than the main windows'.
std::expected<shell::Window, std::string> open_call_window(shell::App& app, const std::string& workspace_id) {
  const std::string label = std::string(kCallWindowPrefix) + workspace_id;
  if (auto open = app.get_window(label)) return *open;
  auto setup = window_setup(app);
  if (!setup) return std::unexpected(setup.error().message());
  quib::window::CreateWindowConfig config;
  config.label = label;
  config.url = app_client::window::workspace_path(workspace_id);
  config.title = std::string(kProductName);
  config.state_key = std::string(kCallWindowPrefix);
  config.inner_size = std::pair{1100.0, 600.0};
  config.initialization_script = std::move(setup->script);
  config.hidden = true;
  config.custom_titlebar = true;
  config.use_native_titlebar = setup->use_native_titlebar;
  config.restore_position = false;
  auto created = quib::window::create_window(app, std::move(config));
  if (!created) {
    // Another call for the workspace opened it meanwhile.
    if (auto open = app.get_window(label)) return *open;
    return std::unexpected(AppError(created.error()).message());
  }
  if (auto menu = set_window_menu(*created); !menu) return std::unexpected(AppError(menu.error()).message());
  return *created;
}

}  // namespace

std::expected<CallWindow, std::string> call_window_on_workspace(shell::App& app, std::string_view workspace_id) {
  auto workspace = read_db(app, [&](models::ClientDbReader& db) { return get_workspace(db, std::string(workspace_id)); });
  if (!workspace) return std::unexpected("workspace " + std::string(workspace_id) + ": " + workspace.error().message());
  auto registry = call_windows(app);
  close_call_windows(app, *registry, registry->take(workspace->id));
  // Given back where the call lets it go (blocking, as this is): the windows left idle beyond
  // the limit close then, outside the registry's lock.
  std::shared_ptr<void> hold(nullptr, [registry, weak = shell::WeakApp(app), id = workspace->id](void*) {
    auto idle = registry->give_back(id);
    if (auto alive = weak.lock()) close_call_windows(*alive, *registry, idle);
  });
  auto window = open_call_window(app, workspace->id);
  if (!window) return std::unexpected(std::move(window.error()));
  return CallWindow{std::move(*window), std::move(hold)};
}

void register_window_commands(Router& router) {
  router.add<CmdMetadataReq>("cmd_metadata", blocking<metadata>);
  router.add<CmdNewChildWindowReq>("cmd_new_child_window", blocking<new_child_window>);
  router.add<CmdNewMainWindowReq>("cmd_new_main_window", blocking<new_main_window>);
}

}  // namespace quib::app_client::app_commands
