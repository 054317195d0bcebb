// Dismissing an in-app notification: its id joins the seen list (key value "notifications" /
// "seen", a JSON array of ids, oldest first), which the notification check passes over.
#include <memory>
#include <string>
#include <vector>

#include "command_body.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/services.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/log/log.hpp"

#include <spdlog/spdlog.h>

namespace quib::app_client::app_commands {
namespace {

using commands::CmdDismissNotificationReq;

constexpr std::string_view kNamespace = "notifications";
constexpr std::string_view kSeenKey = "seen";

spdlog::logger& notifications_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      quib::log::logger("quib_app_client::notifications");
  return *logger;
}

Result<codec::Json> add_to_seen(const shell::Window& window, const CmdDismissNotificationReq& request) {
  shell::App app = window.app();
  auto stored = read_db(app, [](models::ClientDbReader& db) {
    return get_key_value(db, kNamespace, kSeenKey);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<std::string> seen;
  if (*stored) {
    auto list = codec::from_json_text<std::vector<std::string>>((*stored)->value);
    if (!list) return std::unexpected(AppError::json(list.error()));
    seen = std::move(*list);
  }
  seen.push_back(request.notification_id);
  notifications_log().debug("Marked notification as seen {}", request.notification_id);
  auto source = window_source(window);
  auto written = query_manager_state(app).with_tx([&](models::ClientDb& db) {
    return set_key_value(db, kNamespace, kSeenKey, codec::to_json_text(seen), source);
  });
  if (!written) return std::unexpected(AppError(written.error()));
  return codec::Json(nullptr);
}

// Under the notifier's lock, which the notification check holds for its whole run: a dismissal
// waits for a running check, and two dismissals never lose each other's id.
Future dismiss(shell::Window window, CmdDismissNotificationReq request) {
  Guarded<QuibNotifier>& notifier = notifier_state(window.app());
  auto held = co_await notifier.mutex.lock();
  auto adding = blocking<add_to_seen>(window, std::move(request));
  auto added = co_await std::move(adding);
  co_return added;
}

}  // namespace

void register_notification_commands(Router& router) {
  router.add<CmdDismissNotificationReq>("cmd_dismiss_notification", dismiss);
}

}  // namespace quib::app_client::app_commands
