// The application's updates: the check (background on focus, or asked for by the user), the
// offer of a found release to the window that asked, its download into the download directory
// and its installation, with native dialogs when the front end does not take part. Log target
// quib_app_client::updates.
//
// The update key sent with every check is the MD5 of this installation's own random id, kept in
// the key-value store ("updates" / "installation_id"), so that installations are told apart.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quib/app_client/app_error.hpp"
#include "quib/app_client/background.hpp"
#include "quib/app_client/updater.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client::updates {

enum class UpdateMode : std::uint8_t { Stable, Beta, Alpha };
enum class UpdateTrigger : std::uint8_t { Background, User };

// "beta" and "alpha" exactly; every other text is the stable channel.
UpdateMode update_mode_from(std::string_view channel);
std::string_view mode_text(UpdateMode mode);
std::string_view trigger_text(UpdateTrigger trigger);
// 43200, 10800 or 3600 seconds.
std::chrono::seconds check_interval(UpdateMode mode);

inline constexpr std::string_view kUpdateAvailableEvent = "update_available";
inline constexpr std::string_view kUpdateInstalledEvent = "update_installed";

// The MD5 (32 lower-case hex digits) of the installation id, made and stored on first use.
[[nodiscard]] std::expected<std::string, AppError> update_key(const shell::App& app);

// One check, with the caller holding the updater's lock: true when a release was found and its
// offer started (not awaited), false when there is none; UpdaterError otherwise.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, AppError>> check_for_updates(
    Guarded<QuibUpdater>* updater, shell::Window window, UpdateMode mode, bool auto_download, UpdateTrigger trigger);

// The task a focus gain starts.
boost::asio::awaitable<void> background_update_check(shell::Window window);

// Offers `update` to the front end of `window` (or falls back to the dialogs) and carries out
// the answer.
boost::asio::awaitable<void> offer_update(updater::FoundUpdate update, shell::Window window, bool user,
                                          bool auto_download);

// The data directory's "updates"; not created here.
[[nodiscard]] std::expected<std::filesystem::path, AppError> update_download_dir(const shell::App& app);
// Removes the download directory with everything in it (logged, never failing).
void remove_update_download(const shell::Window& window);
// "quib-<version>-<md5 of the signature>".
std::string installer_file_name(std::string_view version, std::string_view signature);

// The installer of `update` in the download directory: found there, or downloaded, verified and
// written. Blocking.
[[nodiscard]] std::expected<std::filesystem::path, AppError> download_in_background(const updater::FoundUpdate& update,
                                                                                  const shell::Window& window);

}  // namespace quib::app_client::updates
