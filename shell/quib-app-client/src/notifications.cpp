// The notification check and the launch-info task.
#include "quib/app_client/notifications.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "service_work.hpp"
#include "quib/api/api.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/history.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/http/body.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/ws/url.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client {
namespace {

namespace asio = boost::asio;

spdlog::logger& notifications_logger() {
  static const auto logger = quib::log::logger("quib_app_client::notifications");
  return *logger;
}

// Least time between two checks, counted from the start of the last one.
constexpr std::chrono::seconds kNotificationInterval{3600};

AppError request_error(std::string text) {
  // Made before `text` is moved into the error, since the move may leave it empty.
  std::string debug = codec::to_debug(text);
  return AppError::wrapped(AppErrorKind::RequestError, std::move(text), std::move(debug));
}

// Far more than any list of notifications: the endpoint's answer is held whole.
constexpr std::size_t kMaxNotificationsBytes = std::size_t{4} << 20;

// A reply of any status fills this in; the list stays empty unless the status is 200. Failures to
// send, read or decode come back as errors instead.
struct Fetched {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<commands::QuibNotification> notifications;
};

// The request and its reply, on the blocking pool's thread.
Result<Fetched> fetch(const shell::App& app, const history::LaunchEventInfo& launch) {
  auto client = api::api_client(false, kVersion);
  if (!client) return std::unexpected(AppError::wrapped(AppErrorKind::ApiError, client.error().message(), client.error().debug()));
  // Values are plain text here and are encoded when the URL is built. The date is zero-padded, so
  // month 3 is sent as 03.
  const std::pair<std::string, std::string> query[] = {
      {"version", launch.current_version},
      {"version_prev", launch.previous_version},
      {"launches", std::to_string(launch.num_launches)},
      {"installed", fmt::format("{:04}-{:02}-{:02}", launch.user_since.year, launch.user_since.month, launch.user_since.day)},
      {"updates", notifications_setting_text(app)},
      {"platform", "windows"},
  };
  std::string url = service_endpoints(app).notifications_url + "/notifications";
  char separator = '?';
  for (const auto& [key, value] : query) {
    // The first pair follows `?` and later ones `&`, giving for example
    // ?version=A&version_prev=B&launches=3.
    url += separator + ws::form_urlencode(key) + "=" + ws::form_urlencode(value);
    separator = '&';
  }
  http::SendableHttpRequest get;
  get.url = url;
  get.method = "GET";
  auto response = client->send(std::move(get));
  if (!response) return std::unexpected(request_error(response.error().message()));
  // The reason is the reply's own phrase, else the standard one for the code, else empty.
  Fetched fetched{response->status, response->status_reason.value_or(http::status_reason(response->status).value_or("")), {}};
  // Not an error: the caller logs the status and skips the check, and the body is left unread.
  if (response->status != 200) return fetched;
  auto reader = response->body_reader();
  if (!reader) return std::unexpected(request_error(reader.error().message()));
  auto body = http::read_all(**reader, kMaxNotificationsBytes);
  if (!body) return std::unexpected(request_error(body.error()));
  auto list = commands::read_json_text<std::vector<commands::QuibNotification>>(*body);
  if (!list) return std::unexpected(request_error("error decoding response body: " + list.error().message()));
  fetched.notifications = std::move(*list);
  return fetched;
}

// The ids the user dismissed; a missing entry is an empty list.
Result<std::vector<std::string>> seen_ids(const shell::App& app) {
  auto stored = read_db(app, [](models::ClientDbReader& db) { return models::get_key_value(db, "notifications", "seen"); });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::vector<std::string>{};
  auto ids = codec::from_json_text<std::vector<std::string>>((*stored)->value);
  // An entry that does not decode is an error, not an empty list, so dismissed notifications are
  // not shown again because of it.
  if (!ids) return std::unexpected(AppError::json(ids.error()));
  return std::move(*ids);
}

// The timer lives in the coroutine's frame, which keeps it alive until the wait completes.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string notifications_setting_text(const shell::App& app) {
  auto settings = read_db(app, [](models::ClientDbReader& db) { return models::get_settings(db); });
  // Settings that cannot be read are reported as "disabled", the same as autoupdate turned off.
  return settings && settings->autoupdate ? "enabled" : "disabled";
}

namespace notifications {

// Reads and writes `notifier->value` without locking, so the caller must hold the notifier's mutex
// until this finishes, as notification_task does. `app` is taken by value so that the coroutine's
// frame owns the handle its work refers to.
asio::awaitable<std::expected<void, AppError>> check_for_notifications(Guarded<QuibNotifier>* notifier, shell::App app,
                                                                      shell::Window window) {
  const auto now = std::chrono::steady_clock::now();
  if (notifier->value.last_check && now - *notifier->value.last_check < kNotificationInterval) co_return std::expected<void, AppError>{};
  // Set before the work, so a check that fails or finds notifications disabled also uses up the
  // interval. After a failure at minute 0, a call at minute 59 returns at once and one at minute
  // 60 runs.
  notifier->value.last_check = now;

  // Everything from here to the event is blocking work: one trip to the pool.
  using Picked = std::optional<commands::QuibNotification>;
  auto work = [&app]() -> Result<Picked> {
    auto settings = read_db(app, [](models::ClientDbReader& db) { return models::get_settings(db); });
    if (!settings) return std::unexpected(settings.error());
    if (!settings->check_notifications) {
      notifications_logger().info("Notifications are disabled. Skipping check.");
      return Picked();
    }
    notifications_logger().info("Checking for notifications");
    // Comes after the settings test, so with notifications disabled this path records no launch.
    // The result supplies the versions, launch count and install date of the query.
    auto launch = history::record_launch(app);
    if (!launch) return std::unexpected(launch.error());
    auto fetched = fetch(app, *launch);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status != 200) {
      notifications_logger().info("Skipping notification status code {} {}", fetched->status, fetched->reason);
      return Picked();
    }
    notifications_logger().debug("Received {} notifications", fetched->notifications.size());
    // Picks the first unseen entry in the order received and drops the rest. With a, b, c and only
    // a seen, b is returned; c has to wait for a later check made once b is in the seen list.
    for (auto& notification : fetched->notifications) {
      auto seen = seen_ids(app);  // afresh for each: a dismissal may have come meanwhile
      if (!seen) return std::unexpected(seen.error());
      if (std::ranges::find(*seen, notification.id) != seen->end()) {
        notifications_logger().debug("Already seen notification {}", notification.id);
        continue;
      }
      notifications_logger().info("Got notification {}", codec::to_debug(notification));
      return Picked(std::move(notification));
    }
    return Picked();
  };
  // Passed by reference: the closure and the `app` it captures live in this frame, which stays
  // suspended until the work is done.
  auto running = shell::run_outside(app.runtime(), std::ref(work));
  auto picked = co_await std::move(running);
  if (!picked) co_return std::unexpected(picked.error());
  // Handed to the chosen window alone; a window gone meanwhile is no failure.
  if (*picked) (void)app.emit_to(window.label(), kNotificationEvent, codec::to_json_text(**picked));
  co_return std::expected<void, AppError>{};
}

// Holds only a weak handle at first, and ends quietly if the application is gone before or after
// the delay.
asio::awaitable<void> notification_task(shell::WeakApp weak) {
  std::optional<shell::Window> window;
  std::chrono::milliseconds delay{};
  {
    auto app = weak.lock();
    if (!app) co_return;
    auto windows = app->windows();
    if (windows.empty()) co_return;  // no window to tell: the next focus will
    // The first window in the container's order is the one that will be told.
    window = windows.begin()->second;
    delay = background_timings(*app).notification_delay;
  }
  // The wait holds no handle on the application (see background_update_check).
  co_await sleep_for(delay);
  // The application is looked up afresh through the window, as it may have shut down during the
  // sleep.
  auto live = window->live_app();
  if (!live) co_return;
  shell::App app = std::move(*live);
  Guarded<QuibNotifier>& notifier = notifier_state(app);
  // Held to the end of the coroutine, across the whole check. A second task arriving meanwhile
  // waits here, then finds `last_check` just set and returns without a request.
  auto held = co_await notifier.mutex.lock();
  auto checking = check_for_notifications(&notifier, app, *window);
  auto checked = co_await std::move(checking);
  if (!checked) app_log().warn("Failed to check for notifications {}", checked.error().message());
}

}  // namespace notifications

// Records the launch off the calling coroutine's thread. A failure is logged and otherwise
// ignored, so it cannot disturb whatever started this.
asio::awaitable<void> log_launch_info(shell::App app) {
  auto work = [&app]() { return history::record_launch(app); };
  // As in the check above, `work` is borrowed from this frame and must be awaited before the frame
  // ends.
  auto running = shell::run_blocking(app.runtime(), std::ref(work));
  auto launch = co_await std::move(running);
  if (!launch) {
    app_log().warn("Failed to record the launch: {}", launch.error().message());
    co_return;
  }
  app_log().debug("Launched Quib {}", codec::to_debug(*launch));
}

}  // namespace quib::app_client
