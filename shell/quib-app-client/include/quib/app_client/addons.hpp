// The shell add-ons the application registers besides its own: clipboard, opener, shell,
// dialog, operating-system information, file access, fonts and updater. Each is the platform's
// component as this headless shell has it; their commands are what a front end calls as
// "plugin:<add-on>|<command>".
#pragma once

#include <memory>

#include "quib/fonts/fonts.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client {

// write_text {text}, read_text, clear; registers the system's DesktopServices (a registered one
// is kept).
shell::Addon clipboard_addon();

// The opener's setting: links clicked in the front end open in the system's browser.
struct OpenerState {
  bool open_links_in_browser = true;
};
// open_url {url} (http, https and mailto links), open_path and reveal_item_in_dir {path}; each
// inside the opener's scope.
shell::Addon opener_addon(bool open_links_in_browser);

// The shell add-on's open {path}: a URL or path inside the opener's scope is logged as what
// would be opened (nothing is shown headless); anything else is refused.
shell::Addon shell_addon();

// message {title, message, kind} and confirm {title, message, okLabel?, cancelLabel?}, answered
// once the user has (the dialogs wait on the blocking pool); open and save, file choosers this
// headless shell has none of, answer null as a chooser closed without a choice.
shell::Addon dialog_addon();

// os_type, platform, arch, version, family, exe_extension, hostname, locale.
shell::Addon os_info_addon();

// read_text_file, read_file (bytes as numbers) and read_dir {path}: paths inside file access's
// scope only (the data directory without its private files).
shell::Addon file_access_addon();

// The fonts add-on "quib-fonts" and its command `list`; the enumerator a test registered is used
// (FontSource), else fontconfig.
struct FontSource {
  std::shared_ptr<fonts::FontEnumerator> enumerator;
};
shell::Addon fonts_addon();

// The updater: its endpoints and key come from the built-in configuration (ServiceEndpoints,
// a registered one kept). Its checks are the application's (cmd_check_for_updates, focus).
shell::Addon updater_addon();

}  // namespace quib::app_client
