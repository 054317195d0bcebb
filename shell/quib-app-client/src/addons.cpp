// The platform's add-ons as the headless shell provides them.
#include "quib/app_client/addons.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quib/app_client/background.hpp"
#include "quib/app_client/desktop.hpp"
#include "quib/codec/codec.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/files/atomic_write.hpp"
#include "quib/shell/runtime.hpp"

#include <boost/asio/post.hpp>

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Reply = std::expected<std::string, std::string>;

std::string json_text(std::string_view text) {
  return codec::Json(text).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

Reply failure(std::string_view text) { return std::unexpected(json_text(text)); }

// The shell's argument error, as the window add-on words it.
std::expected<std::string, std::string> text_arg(const codec::Json& args, std::string_view key, std::string_view command) {
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(json_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                                     "`: command " + std::string(command) + " missing required key " + std::string(key)));
  }
  return found->get<std::string>();
}

std::expected<fs::path, std::string> absolute_path_arg(const codec::Json& args, std::string_view command) {
  auto path = text_arg(args, "path", command);
  if (!path) return std::unexpected(path.error());
  fs::path result(*path);
  if (!result.is_absolute()) return std::unexpected(json_text("the path must be absolute: " + *path));
  return result;
}

void register_desktop(shell::App& app) {
  if (!app.try_state<DesktopServices>()) app.manage_shared(system_desktop());
}

}  // namespace

shell::Addon clipboard_addon() {
  shell::Addon addon{"clipboard-manager",
                     [](shell::App& app) -> std::expected<void, std::string> {
                       register_desktop(app);
                       return {};
                     },
                     {}};
  addon.commands.emplace("write_text", [](const shell::Window& window, const codec::Json& args) -> Reply {
    auto text = text_arg(args, "text", "write_text");
    if (!text) return std::unexpected(text.error());
    if (auto copied = desktop_services(window.app())->copy_text(*text); !copied) return failure(copied.error());
    return "null";
  });
  addon.commands.emplace("read_text", [](const shell::Window& window, const codec::Json&) -> Reply {
    auto text = desktop_services(window.app())->read_text();
    if (!text) return failure(text.error());
    return json_text(*text);
  });
  return addon;
}

shell::Addon opener_addon(bool open_links_in_browser) {
  shell::Addon addon{"opener",
                     [open_links_in_browser](shell::App& app) -> std::expected<void, std::string> {
                       register_desktop(app);
                       app.manage(OpenerState{open_links_in_browser});
                       return {};
                     },
                     {}};
  addon.commands.emplace("open_url", [](const shell::Window& window, const codec::Json& args) -> Reply {
    auto url = text_arg(args, "url", "open_url");
    if (!url) return std::unexpected(url.error());
    if (!is_openable_url(*url)) return failure("Only http, https and mailto links can be opened: " + *url);
    if (auto opened = desktop_services(window.app())->open_url(*url); !opened) return failure(opened.error());
    return "null";
  });
  return addon;
}

shell::Addon dialog_addon() {
  shell::Addon addon{"dialog", nullptr, {}};
  auto ask = [](bool with_cancel) {
    return [with_cancel](const shell::Window& window, std::shared_ptr<codec::Json> args,
                         std::function<void(Reply)> reply) {
      shell::MessageDialog dialog;
      auto message = text_arg(*args, "message", with_cancel ? "confirm" : "message");
      if (!message) return reply(std::unexpected(message.error()));
      dialog.message = std::move(*message);
      dialog.title = args->value("title", "");
      const std::string kind = args->value("kind", "info");
      dialog.kind = kind == "warning" ? shell::DialogKind::Warning
                    : kind == "error" ? shell::DialogKind::Error
                                      : shell::DialogKind::Info;
      if (with_cancel) dialog.buttons = std::pair{args->value("okLabel", "OK"), args->value("cancelLabel", "Cancel")};
      shell::App app = window.app();
      // The answer waits for the user: on the blocking pool, never on the front end's connection.
      boost::asio::post(app.runtime().blocking(), [app, dialog = std::move(dialog), reply = std::move(reply)]() mutable {
        reply(app.show_message_dialog(dialog) ? "true" : "false");
      });
    };
  };
  addon.async_commands.emplace("message", ask(false));
  addon.async_commands.emplace("confirm", ask(true));
  return addon;
}

shell::Addon os_info_addon() {
  shell::Addon addon{"os", nullptr, {}};
  auto uname_field = [](auto pick) {
    return [pick](const shell::Window&, const codec::Json&) -> Reply {
      struct utsname names {};
      if (::uname(&names) != 0) return failure("the operating system did not say");
      return json_text(pick(names));
    };
  };
  addon.commands.emplace("platform", [](const shell::Window&, const codec::Json&) -> Reply { return json_text("linux"); });
  addon.commands.emplace("family", [](const shell::Window&, const codec::Json&) -> Reply { return json_text("unix"); });
  addon.commands.emplace("arch", uname_field([](const utsname& n) { return std::string(n.machine); }));
  addon.commands.emplace("version", uname_field([](const utsname& n) { return std::string(n.release); }));
  addon.commands.emplace("hostname", uname_field([](const utsname& n) { return std::string(n.nodename); }));
  addon.commands.emplace("locale", [](const shell::Window&, const codec::Json&) -> Reply {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      if (value && *value) return json_text(value);
    }
    return "null";
  });
  return addon;
}

shell::Addon file_access_addon() {
  shell::Addon addon{"fs", nullptr, {}};
  addon.commands.emplace("read_text_file", [](const shell::Window&, const codec::Json& args) -> Reply {
    auto path = absolute_path_arg(args, "read_text_file");
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path, std::ios::binary);
    if (!in) return failure("cannot read " + path->string());
    std::ostringstream text;
    text << in.rdbuf();
    return json_text(text.str());
  });
  addon.commands.emplace("write_text_file", [](const shell::Window&, const codec::Json& args) -> Reply {
    auto path = absolute_path_arg(args, "write_text_file");
    if (!path) return std::unexpected(path.error());
    auto contents = text_arg(args, "contents", "write_text_file");
    if (!contents) return std::unexpected(contents.error());
    if (auto written = files::atomic_write(*path, *contents); !written) {
      return failure("cannot write " + path->string() + ": " + written.error().message());
    }
    return "null";
  });
  addon.commands.emplace("exists", [](const shell::Window&, const codec::Json& args) -> Reply {
    auto path = absolute_path_arg(args, "exists");
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    return fs::exists(*path, ec) ? "true" : "false";
  });
  return addon;
}

shell::Addon fonts_addon() {
  shell::Addon addon{"quib-fonts",
                     [](shell::App& app) -> std::expected<void, std::string> {
                       if (!app.try_state<FontSource>()) app.manage(FontSource{fonts::fontconfig_enumerator()});
                       return {};
                     },
                     {}};
  addon.async_commands.emplace("list", [](const shell::Window& window, std::shared_ptr<codec::Json>,
                                          std::function<void(Reply)> reply) {
    shell::App app = window.app();
    boost::asio::post(app.runtime().blocking(), [app, reply = std::move(reply)] {
      auto lists = fonts::list_fonts(*app.state<FontSource>().enumerator);
      reply(codec::to_json_text(commands::FontLists{std::move(lists.editor_fonts), std::move(lists.ui_fonts)}));
    });
  });
  return addon;
}

shell::Addon updater_addon() {
  return {"updater",
          [](shell::App& app) -> std::expected<void, std::string> {
            app.manage(default_service_endpoints());
            return {};
          },
          {}};
}

}  // namespace quib::app_client
