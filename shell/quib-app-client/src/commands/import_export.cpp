// The import and export commands: imports from files and URLs through the importer plugins
// into a reviewable plan, its commit, the remembered import sources, detection of a source's
// importer, a pasted cURL command as an unsaved request, and the export document. Files and
// downloads are read on the blocking pool; the plugins are awaited one input at a time.
#include <set>

#include "call_scope.hpp"
#include "command_body.hpp"
#include "quib/api/import_download.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/import_export.hpp"
#include "quib/commands/requests.hpp"
#include "quib/http/url.hpp"
#include "quib/import/commit.hpp"
#include "quib/import/planner.hpp"
#include "quib/models/queries/import_sources.hpp"
#include "quib/models/queries/workspace_export.hpp"
#include "quib/plugins/manager.hpp"

namespace quib::app_client::app_commands {
namespace {

using commands::CmdCommitImportReq;
using commands::CmdCurlToRequestReq;
using commands::CmdDetectImportSourceReq;
using commands::CmdExportDataReq;
using commands::CmdImportDataReq;
using commands::CmdImportSourcesForOriginReq;
using commands::CmdListImportSourcesReq;

// The label and the workspace id are read from the window at the moment of the call.
// cmd_import_data builds one context before its loops and passes it with each input, so a whole
// import goes to the plugins under the same context.
plugins::PluginContext window_plugin_context(const shell::Window& window) {
  return plugins::PluginContext::create(window.label(), window::workspace_id_from_window(window));
}

// The import request of a URL's body, or the download's own text.
std::expected<plugins::ImportRequest, std::string> downloaded_request(const std::string& url) {
  // The fetch blocks the calling thread, so both callers run this function through on_outside and
  // never directly from their coroutine.
  auto download = api::fetch_import_url(url);
  if (!download) return std::unexpected(download.error().text);
  // The name that came with the download goes along with its bytes, and the result is the same
  // ImportRequest type that a file on disk gives. From here on the plugins are asked the same way
  // for both.
  auto request = plugins::read_import_file(std::move(download->name), download->bytes);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

// Collects one input per distinct origin, files first and then URLs, and answers with the plan's
// JSON text. The first input that cannot be read, downloaded or imported ends the command with its
// error, so a plan is never made from part of the list. Writing the plan is left to commit_import,
// which gets it back in a separate command.
Future cmd_import_data(shell::Window window, CmdImportDataReq request) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(manager.error().message());
  const plugins::PluginContext context = window_plugin_context(window);
  // Shared by both loops: it holds the origin string of each file and the validated text of each
  // URL taken so far.
  std::set<std::string, std::less<>> seen;
  std::vector<import::ImportSourceInput> inputs;

  for (const std::string& path : request.file_paths) {
    import::ImportOrigin origin = import::ImportOrigin::from_path(path);
    // A repeated origin is skipped without an error, before anything is read. The same path listed
    // twice therefore gives one input and one round through the plugins.
    if (!seen.insert(origin.origin).second) continue;
    // The lambda can capture by reference because `window` and `request` are value parameters kept
    // in the coroutine's frame, which stays in place while it is suspended here.
    auto read = co_await on_pool(window, [&] { return commands::read_import_source(path); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto asking = manager->import_data(context, std::move(*read));
    auto response = co_await std::move(asking);
    if (!response) co_return std::unexpected(commands::import_failure(path, response.error()));
    // `seen` holds its own copy of the origin string, so the origin itself can be moved into the
    // input.
    inputs.push_back(commands::import_source_input(std::move(*response), std::move(origin)));
  }
  for (const std::string& raw : request.urls) {
    // Only the validated text is used after this step, for the duplicate check, the download and
    // the origin. Two raw spellings that validate to the same text count as one URL.
    auto url = api::validate_import_url(raw);
    if (!url) co_return std::unexpected(std::move(url.error().text));
    if (!seen.insert(*url).second) continue;
    auto downloaded = co_await on_outside(window, [&] { return downloaded_request(*url); });
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    auto asking = manager->import_data(context, std::move(*downloaded));
    auto response = co_await std::move(asking);
    // The failure gets the URL through redacted_url, since a URL can carry credentials that do not
    // belong in an error message.
    if (!response) co_return std::unexpected(commands::import_failure(http::redacted_url(*url), response.error()));
    inputs.push_back(commands::import_source_input(std::move(*response), import::ImportOrigin::from_url(*url)));
  }

  // Planning and writing the JSON both run on the pool, and only the finished text comes back.
  // `request.destination` and `inputs` are moved from and must not be used afterwards. With no
  // paths and no URLs the planner is still called, with an empty list.
  auto text = co_await on_pool(window, [&]() -> Result<std::string> {
    auto plan = import::plan_import_sources(query_manager_state(window.app()), std::move(request.destination),
                                            std::move(inputs));
    if (!plan) return std::unexpected(AppError(plan.error()));
    return codec::to_json_text(*plan);
  });
  if (!text) co_return std::unexpected(text.error().message());
  co_return std::move(*text);
}

// Takes the request by non-const reference because the plan is moved out of it; the request holds
// no usable plan once this has run.
Result<import::BatchUpsertResult> commit_import(const shell::Window& window, CmdCommitImportReq& request) {
  return lift(import::commit_import(query_manager_state(window.app()), std::move(request.plan)));
}

Result<std::vector<models::ImportSource>> list_import_sources(const shell::Window& window,
                                                              const CmdListImportSourcesReq& request) {
  return read_db(window.app(), [&](models::ClientDbReader& db) {
    return models::list_import_sources(db, request.workspace_id);
  });
}

// The file path wins when both are given. A request with neither gives an empty list, not an
// error, whereas cmd_detect_import_source fails in that case.
Result<std::vector<models::ImportSource>> import_sources_for_origin(const shell::Window& window,
                                                                    const CmdImportSourcesForOriginReq& request) {
  std::string origin;
  if (request.file_path) {
    // Built with the same from_path that cmd_import_data uses, because the lookup below compares
    // origin strings. The URL branch likewise goes through validation and from_url, in the same
    // order as an import.
    origin = import::ImportOrigin::from_path(*request.file_path).origin;
  } else if (request.url) {
    auto url = api::validate_import_url(*request.url);
    if (!url) return {};  // an invalid URL has no sources
    origin = import::ImportOrigin::from_url(*url).origin;
  } else {
    return {};
  }
  return read_db(window.app(), [&](models::ClientDbReader& db) {
    return models::list_import_sources_by_origin(db, origin);
  });
}

// Detection is a real import of the one source: the plugins get its whole content, and only the
// importer part of their answer is returned. The file path wins when a URL is given too.
Future cmd_detect_import_source(shell::Window window, CmdDetectImportSourceReq request) {
  // A default-constructed std::expected holds a value, not an error. Each branch below must
  // therefore assign `source` or leave the coroutine, or an empty request would go to the plugins
  // as if it had been read.
  std::expected<plugins::ImportRequest, std::string> source;
  if (request.file_path) {
    source = co_await on_pool(window, [&] { return commands::read_import_source(*request.file_path); });
  } else if (request.url) {
    auto url = api::validate_import_url(*request.url);
    if (!url) co_return std::unexpected(std::move(url.error().text));
    source = co_await on_outside(window, [&] { return downloaded_request(*url); });
  } else {
    co_return std::unexpected(std::string("Nothing to detect"));
  }
  if (!source) co_return std::unexpected(std::move(source.error()));
  // The manager is asked for only after the source was read, so an unreadable source is reported
  // as such even when the plugins are not available. cmd_import_data does it the other way round.
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(manager.error().message());
  auto asking = manager->import_data(window_plugin_context(window), std::move(*source));
  auto response = co_await std::move(asking);
  if (!response) co_return std::unexpected(commands::detect_failure(response.error()));
  co_return codec::to_json_text(response->importer);
}

// The curl line's files that could not be read, said to the caller: the importer notes them only
// in the request's description, and reads a relative name from the running copy's directory.
void warn_of_unread_files(const CallScope* call, std::string_view description) {
  // Must match the importer's wording to the letter. With any other description the function
  // returns without a warning.
  constexpr std::string_view kDifferences = "Imported from curl with differences: ";
  if (call == nullptr || !description.starts_with(kDifferences)) return;
  std::string_view rest = description.substr(kDifferences.size());
  // The full stop closes the whole sentence; left in place, it would end up in the last warning.
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // Takes one difference per pass. For example "a.txt cannot be read (denied); option -x ignored"
  // gives two pieces: the first is warned of as "curl line: a.txt cannot be read (denied)", the
  // second is passed over.
  while (!rest.empty()) {
    const auto end = rest.find("; ");
    const std::string_view difference = rest.substr(0, end);
    if (difference.find(" cannot be read (") != std::string_view::npos) call->warn("curl line: " + std::string(difference));
    // The 2 is the length of the separator. The npos test is needed because npos + 2 wraps round
    // to 1, so the last piece would be scanned again from its second character instead of ending
    // the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
}

Future cmd_curl_to_request(shell::Window window, CmdCurlToRequestReq request) {
  // Taken before the first co_await and held in the frame to the end, so the raw pointer given to
  // warn_of_unread_files stays valid.
  const auto call = this_call();
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(manager.error().message());
  // The command line goes to the importers as it was pasted, neither trimmed nor checked.
  auto asking = manager->import_data(window_plugin_context(window),
                                     plugins::ImportRequest::from_content(std::move(request.command)));
  auto response = co_await std::move(asking);
  if (!response) co_return std::unexpected(response.error().message());
  auto made = commands::curl_request_from_response(std::move(*response), std::move(request.workspace_id));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The warnings go to the call, beside the answer: the request is returned even when some of its
  // files could not be read.
  warn_of_unread_files(call.get(), made->description);
  co_return codec::to_json_text(*made);
}

Result<std::string> export_data(const shell::Window& window, const CmdExportDataReq& request) {
  return lift(models::export_data(query_manager_state(window.app()), kVersion, request.workspace_ids,
                                  request.include_private_environments));
}

}  // namespace

// Coroutines are registered as they are, since they move their own blocking work off the thread.
// The plain functions returning a Result use the database directly and have to be wrapped in
// blocking<>.
void register_import_export_commands(Router& router) {
  router.add<CmdImportDataReq>("cmd_import_data", cmd_import_data);
  router.add<CmdCommitImportReq>("cmd_commit_import", blocking<commit_import>);
  router.add<CmdListImportSourcesReq>("cmd_list_import_sources", blocking<list_import_sources>);
  router.add<CmdImportSourcesForOriginReq>("cmd_import_sources_for_origin", blocking<import_sources_for_origin>);
  router.add<CmdDetectImportSourceReq>("cmd_detect_import_source", cmd_detect_import_source);
  router.add<CmdCurlToRequestReq>("cmd_curl_to_request", cmd_curl_to_request);
  router.add<CmdExportDataReq>("cmd_export_data", blocking<export_data>);
}

}  // namespace quib::app_client::app_commands
