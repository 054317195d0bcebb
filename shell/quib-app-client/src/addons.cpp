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
#include "quib/codec/utf8.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/http/url.hpp"
#include "quib/shell/permissions.hpp"
#include "quib/shell/runtime.hpp"

#include <boost/asio/post.hpp>

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using Reply = std::expected<std::string, std::string>;

// Serialises text as one compact JSON string, the form in which replies and errors leave the
// commands here. The replace handler turns bytes that are not UTF-8 into U+FFFD; the default
// handler would throw on them, and file contents, host names and environment values can hold such
// bytes.
std::string json_text(std::string_view text) {
  return codec::Json(text).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

// Encodes the text itself, so it takes plain messages only. An error from text_arg is already JSON
// text and is passed on through std::unexpected as it is; sent through here it would be quoted
// twice.
Reply failure(std::string_view text) { return std::unexpected(json_text(text)); }

// The shell's argument error, as the window add-on words it.
std::expected<std::string, std::string> text_arg(const codec::Json& args, std::string_view key, std::string_view command) {
  // Arguments that are not an object take the same path as an absent key. So does a value of
  // another type: {"url": 5} for open_url gives "invalid args `url` for command `open_url`:
  // command open_url missing required key url".
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(json_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                                     "`: command " + std::string(command) + " missing required key " + std::string(key)));
  }
  return found->get<std::string>();
}

// Called by the set-up of both the clipboard and the opener add-on, in whichever order they run:
// the first call creates the services and the second finds them. Services registered earlier, such
// as a test's, are kept, and system_desktop() is then not called.
void register_desktop(shell::App& app) {
  if (!app.try_state<DesktopServices>()) app.manage_shared(system_desktop());
}

}  // namespace

// The set-up makes sure desktop services exist, and each command looks them up through its
// window's app when it is called, so nothing is captured at construction.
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
    // A reply is JSON text, so a command without a result answers the literal null; an empty
    // string would not parse as JSON.
    return "null";
  });
  addon.commands.emplace("read_text", [](const shell::Window& window, const codec::Json&) -> Reply {
    auto text = desktop_services(window.app())->read_text();
    if (!text) return failure(text.error());
    return json_text(*text);
  });
  addon.commands.emplace("clear", [](const shell::Window& window, const codec::Json&) -> Reply {
    // Clearing is a copy of empty text, so it fails in the same way as write_text.
    if (auto cleared = desktop_services(window.app())->copy_text(""); !cleared) return failure(cleared.error());
    return "null";
  });
  return addon;
}

shell::Addon opener_addon(bool open_links_in_browser) {
  shell::Addon addon{"opener",
                     [open_links_in_browser](shell::App& app) -> std::expected<void, std::string> {
                       register_desktop(app);
                       // The choice is only stored in the app's state here; the commands below do
                       // not consult it.
                       app.manage(OpenerState{open_links_in_browser});
                       return {};
                     },
                     {}};
  addon.commands.emplace("open_url", [](const shell::Window& window, const codec::Json& args) -> Reply {
    auto url = text_arg(args, "url", "open_url");
    if (!url) return std::unexpected(url.error());
    shell::App app = window.app();
    if (auto allowed = shell::scoped_url(app, "opener", *url); !allowed) return failure(allowed.error().message());
    // A second condition besides the scope: a scheme other than the three named is refused even
    // where the opener's scope admits the URL.
    if (!is_openable_url(*url)) return failure("Only http, https and mailto links can be opened: " + *url);
    if (auto opened = desktop_services(app)->open_url(*url); !opened) return failure(opened.error());
    return "null";
  });
  // A path, or the directory that holds it, opened by the desktop; only inside the opener's scope.
  auto open_path = [](bool reveal) {
    // One body serves both commands. The flag selects the command name used in argument errors and
    // whether the item or its parent is opened.
    return [reveal](const shell::Window& window, const codec::Json& args) -> Reply {
      auto path = text_arg(args, "path", reveal ? "reveal_item_in_dir" : "open_path");
      if (!path) return std::unexpected(path.error());
      shell::App app = window.app();
      auto inside = shell::scoped_path(app, "opener", *path);
      if (!inside) return failure(inside.error().message());
      // Built from the path the scope check returned, not from the caller's text. Revealing
      // /home/a/x.txt opens /home/a, while open_path opens the file itself.
      const fs::path target = reveal ? inside->parent_path() : *inside;
      if (auto opened = desktop_services(app)->open_path(target.string()); !opened) return failure(opened.error());
      return "null";
    };
  };
  addon.commands.emplace("open_path", open_path(false));
  addon.commands.emplace("reveal_item_in_dir", open_path(true));
  return addon;
}

shell::Addon shell_addon() {
  shell::Addon addon{"shell", nullptr, {}};
  // What the opener would open, checked against the opener's scope, is noted and not opened: a
  // headless shell has no browser or file manager to show it in.
  addon.commands.emplace("open", [](const shell::Window& window, const codec::Json& args) -> Reply {
    auto target = text_arg(args, "path", "open");
    if (!target) return std::unexpected(target.error());
    shell::App app = window.app();
    // Only text with a leading slash is treated as a path. Everything else, a relative path
    // included, is checked as a URL.
    if (target->starts_with('/')) {
      if (auto inside = shell::scoped_path(app, "opener", *target); !inside) return failure(inside.error().message());
    } else if (auto allowed = shell::scoped_url(app, "opener", *target); !allowed) {
      return failure(allowed.error().message());
    }
    app_log().info("Would open {} for window {}: the headless shell shows nothing", http::redacted_url(*target),
                   window.label());
    return "null";
  });
  return addon;
}

shell::Addon dialog_addon() {
  shell::Addon addon{"dialog", nullptr, {}};
  auto ask = [](bool with_cancel) {
    // The reply is called once: at once with the argument error, or later from the dialog's
    // callback. This is why these commands are asynchronous ones.
    return [with_cancel](const shell::Window& window, std::shared_ptr<codec::Json> args,
                         std::function<void(Reply)> reply) {
      shell::MessageDialog dialog;
      auto message = text_arg(*args, "message", with_cancel ? "confirm" : "message");
      if (!message) return reply(std::unexpected(message.error()));
      dialog.message = std::move(*message);
      // value() throws on JSON that is not an object; text_arg has already established that the
      // arguments are one, so it has to run first.
      dialog.title = args->value("title", "");
      const std::string kind = args->value("kind", "info");
      // A kind other than "warning" or "error", or none at all, shows as information.
      dialog.kind = kind == "warning" ? shell::DialogKind::Warning
                    : kind == "error" ? shell::DialogKind::Error
                                      : shell::DialogKind::Info;
      if (with_cancel) dialog.buttons = std::pair{args->value("okLabel", "OK"), args->value("cancelLabel", "Cancel")};
      // The answer waits for the user, holding no thread meanwhile.
      window.app().ask_message_dialog(dialog, [reply = std::move(reply)](bool confirmed) {
        reply(confirmed ? "true" : "false");
      });
    };
  };
  addon.async_commands.emplace("message", ask(false));
  addon.async_commands.emplace("confirm", ask(true));
  // There is no native file chooser here, and the front end is the one asking: both answer as a
  // dialog closed without a choice.
  for (const char* chooser : {"open", "save"}) {
    addon.commands.emplace(chooser, [](const shell::Window&, const codec::Json&) -> Reply { return "null"; });
  }
  return addon;
}

shell::Addon os_info_addon() {
  shell::Addon addon{"os", nullptr, {}};
  // Takes a function that picks one field, and calls uname anew for each command. The pickers
  // return a std::string, a copy that does not depend on the local struct.
  auto uname_field = [](auto pick) {
    return [pick](const shell::Window&, const codec::Json&) -> Reply {
      struct utsname names {};
      if (::uname(&names) != 0) return failure("the operating system did not say");
      return json_text(pick(names));
    };
  };
  // The returned command keeps a view, not a copy, and outlives this call, so pass string literals
  // only.
  auto fixed = [](std::string_view value) {
    return [value](const shell::Window&, const codec::Json&) -> Reply { return json_text(value); };
  };
  addon.commands.emplace("platform", fixed("linux"));
  addon.commands.emplace("os_type", fixed("linux"));
  addon.commands.emplace("family", fixed("unix"));
  addon.commands.emplace("exe_extension", fixed(""));
  addon.commands.emplace("arch", uname_field([](const utsname& n) { return std::string(n.machine); }));
  // This is the kernel's release field, not the utsname field called version.
  addon.commands.emplace("version", uname_field([](const utsname& n) { return std::string(n.release); }));
  addon.commands.emplace("hostname", uname_field([](const utsname& n) { return std::string(n.nodename); }));
  addon.commands.emplace("locale", [](const shell::Window&, const codec::Json&) -> Reply {
    // The POSIX order of precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. A
    // variable set to nothing counts as unset, and the value is answered unchanged, for example
    // en_US.UTF-8.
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
  // The command name is kept as a view for the argument errors, so it must be a literal. Both
  // variants read the whole file into memory before answering.
  auto read = [](std::string_view command, bool as_text) {
    return [command, as_text](const shell::Window& window, const codec::Json& args) -> Reply {
      auto path = text_arg(args, "path", command);
      if (!path) return std::unexpected(path.error());
      auto inside = shell::scoped_path(window.app(), "fs", *path);
      if (!inside) return failure(inside.error().message());
      std::ifstream in(*inside, std::ios::binary);
      if (!in) return failure("cannot read " + inside->string());
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (as_text) return json_text(bytes.str());
      codec::Json numbers = codec::Json::array();
      // The unsigned type matters: where char is signed, byte 0xFF would be written as -1. The
      // bytes 0x00 0xFF give [0,255].
      for (unsigned char byte : bytes.str()) numbers.push_back(byte);
      return numbers.dump();
    };
  };
  addon.commands.emplace("read_text_file", read("read_text_file", true));
  addon.commands.emplace("read_file", read("read_file", false));
  addon.commands.emplace("read_dir", [](const shell::Window& window, const codec::Json& args) -> Reply {
    auto path = text_arg(args, "path", "read_dir");
    if (!path) return std::unexpected(path.error());
    auto inside = shell::scoped_path(window.app(), "fs", *path);
    if (!inside) return failure(inside.error().message());
    std::error_code ec;
    codec::Json entries = codec::Json::array();
    for (const auto& entry : fs::directory_iterator(*inside, ec)) {
      // Receives errors of the type queries so that they do not throw. An entry whose type cannot
      // be determined is still listed, with false flags.
      std::error_code kind;
      // isDirectory and isFile follow a symbolic link, isSymlink does not: a link to a directory
      // has both isDirectory and isSymlink true.
      entries.push_back({{"name", codec::lossy_utf8(entry.path().filename().native())},
                         {"isDirectory", entry.is_directory(kind)},
                         {"isFile", entry.is_regular_file(kind)},
                         {"isSymlink", entry.is_symlink(kind)}});
    }
    // A directory that cannot be opened yields an end iterator, so the loop is skipped and the
    // error is found only here. Without this check it would look like an empty directory.
    if (ec) return failure("cannot read " + inside->string() + ": " + ec.message());
    return entries.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  });
  return addon;
}

shell::Addon fonts_addon() {
  shell::Addon addon{"quib-fonts",
                     [](shell::App& app) -> std::expected<void, std::string> {
                       // A font source registered before the set-up is kept, so a different
                       // enumerator can be supplied.
                       if (!app.try_state<FontSource>()) app.manage(FontSource{fonts::fontconfig_enumerator()});
                       return {};
                     },
                     {}};
  addon.async_commands.emplace("list", [](const shell::Window& window, std::shared_ptr<codec::Json>,
                                          std::function<void(Reply)> reply) {
    shell::App app = window.app();
    // Listing fonts runs on the blocking pool, and the reply is called from there. The task holds
    // its own copy of the app, since the window reference may not outlast this call.
    boost::asio::post(app.runtime().blocking(), [app, reply = std::move(reply)] {
      auto lists = fonts::list_fonts(*app.state<FontSource>().enumerator);
      reply(codec::to_json_text(commands::FontLists{std::move(lists.editor_fonts), std::move(lists.ui_fonts)}));
    });
  });
  return addon;
}

// Offers no commands. Its set-up only places the default service endpoints in the app's state.
shell::Addon updater_addon() {
  return {"updater",
          [](shell::App& app) -> std::expected<void, std::string> {
            app.manage(default_service_endpoints());
            return {};
          },
          {}};
}

}  // namespace quib::app_client
