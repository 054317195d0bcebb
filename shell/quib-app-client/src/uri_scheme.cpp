// Deep links: the intake, and what each link asks for. Nothing is fetched or imported before the
// user confirms it; a URL import takes only http and https and at most 64 MiB.
#include "quib/app_client/uri_scheme.hpp"

#include <cctype>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "quib/api/api.hpp"
#include "quib/api/import_download.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/codec/codec.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/files/atomic_write.hpp"
#include "quib/http/body.hpp"
#include "quib/http/url.hpp"
#include "quib/models/ids.hpp"
#include "quib/plugins/async.hpp"
#include "quib/plugins/events_host.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/shell_utils/window.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::uri_scheme {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

spdlog::logger& uri_logger() {
  static const auto logger = quib::log::logger("quib_app_client::uri_scheme");
  return *logger;
}

using Outcome = std::expected<void, AppError>;

// Successes get a timeout of 5000; for failures the field stays unset. The toast goes to all
// windows through emit_all.
std::expected<void, shell::ShellError> show_toast(const shell::App& app, std::string message, bool success) {
  plugins::ShowToastRequest toast;
  toast.message = std::move(message);
  toast.color = success ? plugins::Color::Success : plugins::Color::Danger;
  if (success) toast.timeout = 5000;
  return app.emit_all("show_toast", codec::to_json_text(toast));
}

AppError request_error(std::string text) {
  // The debug text is made in its own statement because `text` is moved in the next one, and the
  // order in which call arguments are evaluated is not fixed.
  std::string debug = codec::to_debug(text);
  return AppError::wrapped(AppErrorKind::RequestError, std::move(text), std::move(debug));
}

// The coroutine waits for the user; no thread does.
asio::awaitable<bool> confirm(shell::App app, shell::MessageDialog dialog) {
  auto asking = shell::ask_dialog(std::move(app), std::move(dialog));
  const bool confirmed = co_await std::move(asking);
  co_return confirmed;
}

// The body of `url`, whatever its status, written to a fresh file in the temporary directory.
std::expected<fs::path, AppError> download(const std::string& url) {
  auto client = api::api_client(false, kVersion);
  if (!client) return std::unexpected(AppError::wrapped(AppErrorKind::ApiError, client.error().message(), client.error().debug()));
  http::SendableHttpRequest get;
  get.url = url;
  get.method = "GET";
  get.headers = {{"Accept", "*/*"}};
  // The client takes http and https alone, also after a redirect.
  auto response = client->send(std::move(get));
  if (!response) return std::unexpected(request_error(response.error().message()));
  auto reader = response->body_reader();
  if (!reader) return std::unexpected(request_error(reader.error().message()));
  std::string bytes;
  std::string chunk(64 * 1024, '\0');
  while (true) {
    auto n = (*reader)->read(chunk);
    if (!n) return std::unexpected(request_error(n.error()));
    // A read of 0 bytes marks the end of the body; `chunk` keeps its full size throughout and only
    // its first `n` bytes count.
    if (*n == 0) break;
    // Tested before appending, so the buffer never grows past the limit and an endless body is cut
    // off at the first chunk that would cross it. A body of exactly the limit still passes.
    if (bytes.size() + *n > api::kImportSizeLimit) return std::unexpected(request_error("Import file exceeds the 64 MiB limit"));
    bytes.append(chunk.data(), *n);
  }
  std::error_code ec;
  const fs::path path = fs::temp_directory_path(ec) / ("import-" + models::generate_model_id());
  // On an error the directory comes back empty and `path` is a bare relative name, so this test
  // has to stand before the write.
  if (ec) return std::unexpected(AppError::io(ec));
  if (auto written = files::atomic_write(path, bytes); !written) return std::unexpected(AppError::io(written.error()));
  return path;
}

// A link names its data by `url` or `path`; when both are given the URL wins and the path is
// overwritten by the downloaded file's. Either way the user confirms first, and the import then
// works from a local file.
asio::awaitable<Outcome> import_data(shell::App app, shell::Window window, std::map<std::string, std::string> query) {
  std::optional<std::string> path;
  if (auto found = query.find("path"); found != query.end()) path = found->second;
  const std::string name = query.contains("name") ? query["name"] : "data";
  (void)window.focus();

  std::optional<ImportOrigin> origin;
  if (auto url = query.find("url"); url != query.end()) {
    // Checked before the user is asked, so no question appears for an address that would be
    // refused anyway. The checked form is the one fetched.
    auto checked = api::validate_import_url(url->second);
    if (!checked) co_return std::unexpected(AppError::generic(checked.error().text));
    auto asking = confirm(app, {std::string(kProductName), "Import " + name + " from " + url->second + "?",
                                shell::DialogKind::Info, std::pair<std::string, std::string>{"Import", "Cancel"}});
    // Declining counts as handled: returning an error here would make handle_deep_links show a
    // failure toast for the user's own choice.
    if (!co_await std::move(asking)) co_return Outcome{};
    auto fetch = [&checked] { return download(*checked); };
    auto fetching = shell::run_outside(app.runtime(), std::ref(fetch));
    auto downloaded = co_await std::move(fetching);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    path = codec::lossy_utf8(downloaded->native());
    // Records the address the user saw, not the temporary file, and marks the origin as remote. A
    // local import gets the false form with its path further down.
    origin = ImportOrigin{true, url->second};
  } else if (path) {
    // A local file is asked about too: a link from a web page must not import a file unasked.
    auto asking = confirm(app, {std::string(kProductName), "Import " + name + " from " + *path + "?",
                                shell::DialogKind::Info, std::pair<std::string, std::string>{"Import", "Cancel"}});
    if (!co_await std::move(asking)) co_return Outcome{};
  }
  // Reached when the link has neither `url` nor `path`. The toast is shown here and success
  // returned, so handle_deep_links doesn't add a second one.
  if (!path) {
    if (auto shown = show_toast(app, "Failed to import data", false); !shown) co_return std::unexpected(AppError(shown.error()));
    co_return Outcome{};
  }
  if (!origin) origin = ImportOrigin{false, *path};

  auto importing = app.state<DeepLinkActions>().import_data(app, window, *path, *origin);
  auto imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(imported.error());
  if (auto shown = show_toast(app, "Imported data for " + std::to_string(imported->workspaces) + " workspaces", true); !shown) {
    co_return std::unexpected(AppError(shown.error()));
  }
  // Navigation happens only if something was imported and a workspace id came back; an empty
  // import ends with the toast for 0 workspaces.
  if (imported->workspaces > 0 && imported->workspace_id) {
    const commands::NavigateWorkspacePayload navigate{*imported->workspace_id, imported->environment_id};
    if (auto sent = app.emit_all("navigate_workspace", codec::to_json_text(navigate)); !sent) {
      co_return std::unexpected(AppError(sent.error()));
    }
  }
  co_return Outcome{};
}

// Asks, then hands the installation to the application's DeepLinkActions. An absent version stays
// nullopt for that call; the words (latest version) exist only in the question.
asio::awaitable<Outcome> install_plugin(shell::App app, shell::Window window, std::map<std::string, std::string> query) {
  auto name = query.find("name");
  // A missing and an empty name are treated alike: logged and ignored, with no question and no
  // toast.
  if (name == query.end() || name->second.empty()) {
    uri_logger().warn("Ignoring an install-plugin link without a plugin name");
    co_return Outcome{};
  }
  std::optional<std::string> version;
  if (auto found = query.find("version"); found != query.end()) version = found->second;
  (void)window.focus();
  auto asking = confirm(app, {std::string(kProductName),
                              "Install plugin " + name->second + " " + version.value_or("(latest version)") + "?",
                              shell::DialogKind::Info, std::pair<std::string, std::string>{"Install", "Cancel"}});
  if (!co_await std::move(asking)) co_return Outcome{};
  auto installing = app.state<DeepLinkActions>().install_plugin(app, window, name->second, version);
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  if (auto shown = show_toast(app, "Installed " + name->second + "@" + *installed, true); !shown) {
    co_return std::unexpected(AppError(shown.error()));
  }
  co_return Outcome{};
}

bool is_ipv4(std::string_view host) {
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (unsigned char c : text) {
    // Spaces, control characters and DEL reject the whole link, while bytes above 0x7F are let
    // through.
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  for (unsigned char c : text.substr(0, colon)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  DeepLink link{std::string(text), "", ""};
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    // If no delimiter follows, find_first_of gives npos; npos - 2 is still far larger than the
    // text, so substr takes everything to the end.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host is left out before the port is cut, since its own colons would be
    // taken for the port's. It leaves the command empty, as a numeric IPv4 host or a link without
    // // does, and handle_deep_link reports such a link as unknown.
    if (!authority.starts_with('[')) {
      if (auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
      if (!is_ipv4(authority)) link.command = std::string(authority);
    }
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    std::string_view query = text.substr(question + 1);
    link.query = std::string(query.substr(0, query.find('#')));
  }
  return link;
}

std::map<std::string, std::string> query_map(std::string_view url) {
  std::map<std::string, std::string> map;
  // With a repeated key the last value wins: a=1&a=2 gives 2.
  for (auto& [key, value] : shell_utils::window::query_pairs(url)) map.insert_or_assign(std::move(key), std::move(value));
  return map;
}

// Expects a JSON array of strings and takes all or nothing: one element that is not a string or
// not a valid link drops the whole batch before any link is acted on.
void handle_deep_link_event(shell::App& app, const std::string& payload_json) {
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value that
  // the next line tests.
  auto payload = codec::Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_array()) return;
  std::vector<DeepLink> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto link = parse_deep_link(item.get<std::string>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  app_log().info("Handling deep link open");
  // Handling waits for the user, so it runs as its own task and this function returns at once.
  plugins::async::spawn(app.runtime().executor(), app_log(), "deep links", handle_deep_links(app, std::move(links)));
}

// Links are handled strictly one after another, so two links never put their questions to the user
// at the same time. A failed link is logged and shown as a toast, and the loop goes on with the
// next.
asio::awaitable<void> handle_deep_links(shell::App app, std::vector<DeepLink> links) {
  for (auto& link : links) {
    // Copied first because the link is moved into the call below, while the warning still needs
    // its text.
    const std::string text = link.text;
    auto handling = handle_deep_link(app, std::move(link));
    auto handled = co_await std::move(handling);
    if (handled) continue;
    app_log().warn("Failed to handle deep link {}: {}", http::redacted_url(text), handled.error().message());
    (void)show_toast(app, "Error handling deep link: " + handled.error().message(), false);
  }
}

asio::awaitable<Outcome> handle_deep_link(shell::App app, DeepLink link) {
  // The query can hold a URL to import with its password and tokens.
  uri_logger().info("Quib URI scheme invoked {}", http::redacted_url(link.command + "?" + link.query));
  // Parsed from the full link text, because query_map takes a URL and not a bare query string.
  auto query = query_map(link.text);
  auto windows = app.windows();
  if (windows.empty()) {
    // With no window there is nobody to ask or to show the result to.
    uri_logger().info("No window is open; the deep link {} is not handled", link.command);
    co_return Outcome{};
  }
  // The first entry stands for the application here: it is the window that gets the focus and is
  // passed to the action.
  shell::Window window = windows.begin()->second;
  // Commands are matched exactly, case included. Anything else is logged as unknown and still
  // counts as handled, so the user sees no error toast.
  if (link.command == "import-data") {
    auto importing = import_data(app, window, std::move(query));
    auto imported = co_await std::move(importing);
    co_return imported;
  }
  if (link.command == "install-plugin") {
    auto installing = install_plugin(app, window, std::move(query));
    auto installed = co_await std::move(installing);
    co_return installed;
  }
  uri_logger().warn("Unknown deep link command: {}", link.command);
  co_return Outcome{};
}

}  // namespace quib::app_client::uri_scheme
