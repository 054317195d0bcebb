// In-app notifications from the maker's notification service: at most once an hour, a few
// seconds after a window gains the focus, the first notification the user has not dismissed is
// handed to one window. Log target quib_app_client::notifications.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/background.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

inline constexpr std::string_view kNotificationEvent = "notification";

namespace notifications {

// The check, with the caller holding the notifier's lock.
[[nodiscard]] boost::asio::awaitable<std::expected<void, AppError>> check_for_notifications(
    Guarded<QuibNotifier>* notifier, shell::App app, shell::Window window);

// The task a focus gain starts: the first open window (nothing when none is open), the wait,
// the lock, the check; a failure is logged. Nothing once the application has gone meanwhile.
boost::asio::awaitable<void> notification_task(shell::WeakApp app);

}  // namespace notifications

// "enabled" when automatic updates are on, else "disabled". Blocking (reads the settings).
std::string notifications_setting_text(const shell::App& app);

// Records this run's launch (once) and logs it at debug, "Launched Quib {:?}".
boost::asio::awaitable<void> log_launch_info(shell::App app);

}  // namespace quib::app_client
