// The commands that serve the application rather than the records: the application's metadata
// (with the version of the command-line companion found on PATH) and new windows, which get the
// title-bar choice of the settings, the appearance script and the application menu.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace

std::expected<shell::Window, std::string> window_on_workspace(shell::App& app, std::string_view workspace_id) {
  auto workspace = read_db(app, [&](models::ClientDbReader& db) { return get_workspace(db, std::string(workspace_id)); });
  if (!workspace) return std::unexpected("workspace " + std::string(workspace_id) + ": " + workspace.error().message());
  for (const auto& [label, open] : app.windows()) {
    if (window::workspace_id_from_window(open) == workspace->id) return open;
  }
  auto setup = window_setup(app);
  if (!setup) return std::unexpected(setup.error().message());
  auto created = quib::window::create_main_window(app, "/workspaces/" + workspace->id, setup->script,
                                                  setup->use_native_titlebar);
  if (!created) return std::unexpected(AppError(created.error()).message());
  if (auto menu = set_window_menu(*created); !menu) return std::unexpected(AppError(menu.error()).message());
  return *created;
}

void register_window_commands(Router& router) {
  router.add<CmdMetadataReq>("cmd_metadata", blocking<metadata>);
  router.add<CmdNewChildWindowReq>("cmd_new_child_window", blocking<new_child_window>);
  router.add<CmdNewMainWindowReq>("cmd_new_main_window", blocking<new_main_window>);
}

}  // namespace quib::app_client::app_commands
