// The window add-on's commands. Their argument errors are the shell's own text.
#include "quib/mac_window/mac_window.hpp"

#include <expected>
#include <memory>
#include <string>

#include "quib/codec/json.hpp"

namespace quib::mac_window {
namespace {

// Builds the add-on value: a set-up step that puts a shared WindowAddonState under the app's
// management, and a table of two command handlers. Both handlers take their one string through
// text_argument and pass its error on unchanged. Results and errors alike are JSON text, so an
// error message is already quoted and escaped when it leaves here.
std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> text_argument(const nlohmann::json& args, std::string_view key,
                                                      std::string_view command) {
  // Arguments that are no object give end(), so they end in the same error as a missing key or a
  // value that is not a string.
  auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end() || !found->is_string()) {
    return std::unexpected(json_text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                                     "`: command " + std::string(command) + " missing required key " +
                                     std::string(key)));
  }
  return found->get<std::string>();
}

}  // namespace

shell::Addon addon() {
  shell::Addon addon{std::string(kAddonName),
                     [](shell::App& app) -> std::expected<void, std::string> {
                       app.manage_shared(std::make_shared<WindowAddonState>());
                       return {};
                     },
                     {}};
  addon.commands.emplace("set_title", [](const shell::Window& window, const nlohmann::json& args)
                                          -> std::expected<std::string, std::string> {
    auto title = text_argument(args, "title", "set_title");
    if (!title) return std::unexpected(title.error());
    // The handler gets a const Window, so the title is set through a copy of it.
    shell::Window(window).set_title(std::move(*title));
    // JSON text for a command that has no result.
    return "null";
  });
  // This platform has no window theme to set: the colour is read and dropped.
  addon.commands.emplace("set_theme", [](const shell::Window&, const nlohmann::json& args)
                                          -> std::expected<std::string, std::string> {
    auto colour = text_argument(args, "bgColor", "set_theme");
    if (!colour) return std::unexpected(colour.error());
    return "null";
  });
  return addon;
}

}  // namespace quib::mac_window
