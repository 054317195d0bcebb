// The commands that act on the application itself: an update check asked for by the user, a
// restart, and feedback to the maker.
#include "command_body.hpp"
#include "quib/api/feedback.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/updates.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdCheckForUpdatesReq;
using commands::CmdRestartReq;
using commands::CmdSendFeedbackReq;

Result<models::Settings> settings_of(const shell::Window& window) {
  return read_db(window.app(), [](models::ClientDbReader& db) { return models::get_settings(db); });
}

// true when a release was found (its offer runs on its own), false when there is none.
Future cmd_check_for_updates(shell::Window window, CmdCheckForUpdatesReq) {
  shell::App app = window.app();
  Guarded<QuibUpdater>& updater = updater_state(app);
  auto reading = on_pool(window, [&window] { return settings_of(window); });
  auto settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(settings.error().message());
  const updates::UpdateMode mode = updates::update_mode_from(settings->update_channel);
  auto rereading = on_pool(window, [&window] { return settings_of(window); });
  auto again = co_await std::move(rereading);
  if (!again) co_return std::unexpected(again.error().message());
  auto held = co_await updater.mutex.lock();
  auto checking = updates::check_for_updates(&updater, window, mode, again->auto_download_updates,
                                             updates::UpdateTrigger::User);
  auto found = co_await std::move(checking);
  if (!found) co_return std::unexpected(found.error().message());
  co_return *found ? "true" : "false";
}

// The exit is handled like any other: the program starts again once it has stopped.
Result<codec::Json> restart(const shell::Window& window, const CmdRestartReq&) {
  window.app().restart();
  return codec::Json(nullptr);
}

// Best effort: every failure of the delivery is logged, the answer is null.
Result<codec::Json> send_feedback(const shell::Window& window, const CmdSendFeedbackReq& request) {
  api::send_feedback({request.feature, request.text}, kVersion, service_endpoints(window.app()).api_base_url);
  return codec::Json(nullptr);
}

}  // namespace

void register_app_shell_commands(Router& router) {
  router.add<CmdSendFeedbackReq>("cmd_send_feedback", outside<send_feedback>);
  router.add<CmdRestartReq>("cmd_restart", blocking<restart>);
  router.add<CmdCheckForUpdatesReq>("cmd_check_for_updates", cmd_check_for_updates);
}

}  // namespace quib::app_client::app_commands
