// The plugin commands whose work is the plugin manager's own: the load errors of the start-up.
#include "command_body.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/commands/requests.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdPluginInitErrorsReq;

// The start-up's load errors, handed over once: [[directory, message], ...].
Future cmd_plugin_init_errors(shell::Window window, CmdPluginInitErrorsReq) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  codec::Json errors = codec::Json::array();
  // A runtime that never came up loaded nothing: there is nothing to report.
  if (!manager) co_return errors.dump();
  for (auto& [dir, text] : manager->take_init_errors()) errors.push_back({std::move(dir), std::move(text)});
  co_return errors.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

}  // namespace

void register_plugin_commands(Router& router) {
  router.add<CmdPluginInitErrorsReq>("cmd_plugin_init_errors", cmd_plugin_init_errors);
}

}  // namespace quib::app_client::app_commands
