// The plugin commands the front end drives: the registry (search, install, updates), plugins
// from a local directory and their removal, reload, a plugin's package information, themes, the
// actions plugins offer and the running of one, and the forms of template functions and
// authentication schemes. The work is the plugin library's; these bodies take the window's
// context, the registered services and the registry's address, and write the answers.
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "command_body.hpp"
#include "quib/api/api.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/plugins_addon.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/commands/requests.hpp"
#include "quib/models/queries/inherited_settings.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugins/install.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/plugins/metadata.hpp"
#include "quib/plugins/registry_api.hpp"
#include "../window_template_callback.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::app_commands {
namespace {

namespace fs = std::filesystem;
using namespace commands;
using plugins::InternalEventPayload;
using plugins::PluginContext;
using plugins::PluginManager;

spdlog::logger& plugin_commands_log() {
  // The lines are logged under the plugins_ext name, which a log filter has to use. The static
  // pointer is initialised once, even with several threads, and keeps the returned reference
  // valid.
  static const auto logger = quib::log::logger("quib_app_client::plugins_ext");
  return *logger;
}

// Keeps both texts of the plugin error: failed() passes the message to the front end, and the
// debug text stays with the error.
AppError as_app_error(const plugins::Error& error) {
  return AppError::wrapped(AppErrorKind::PluginError, error.message(), error.debug());
}
// Goes through as_app_error so that a plugin error reads the same whether it is converted here or
// earlier, as in plugin_updates and rendered_form.
std::unexpected<std::string> failed(const plugins::Error& error) { return std::unexpected(as_app_error(error).message()); }
std::unexpected<std::string> failed(const AppError& error) { return std::unexpected(error.message()); }

// Most commands call this after the manager has been awaited, so the workspace is the one the
// window has when the plugin call is made, not when the command arrived.
PluginContext call_context(const shell::Window& window) {
  return PluginContext::create(window.label(), window::workspace_id_from_window(window));
}

using plugins_ext::registry_url;

// Makes a new client for each command. The caller keeps it in its coroutine frame, because the
// work sent to other threads uses it by reference. A failure here is of kind ApiError, apart from
// the PluginError of the registry calls themselves.
Result<quib::api::ApiClient> registry_client() {
  auto client = quib::api::api_client(false, kVersion);
  if (!client) return std::unexpected(AppError::wrapped(AppErrorKind::ApiError, client.error().message(), client.error().debug()));
  return std::move(*client);
}

std::string id_of_model(const models::AnyModel& model) {
  // std::visit needs one return type for all alternatives, hence the explicit std::string on the
  // lambda.
  return std::visit(
      [](const auto& record) -> std::string {
        // Checked at compile time for each stored kind. A kind without an `id` member still
        // compiles and gives an empty string, so a new kind brings no compiler error here.
        if constexpr (requires { record.id; }) {
          return record.id;
        } else {
          return {};
        }
      },
      model);
}

// ---- the registry ----

Future cmd_plugins_search(shell::Window window, CmdPluginsSearchReq request) {
  auto client = registry_client();
  if (!client) co_return failed(client.error());
  // Read before the work leaves the coroutine; the lambda then uses only the frame's `client`,
  // `base` and `request`, which stay in place during the wait.
  const std::string base = registry_url(window.app());
  auto found = co_await on_outside(window, [&] { return plugins::api::search_plugins(*client, base, request.query); });
  if (!found) co_return failed(found.error());
  co_return codec::to_json_text(*found);
}

Future cmd_plugins_install(shell::Window window, CmdPluginsInstallReq request) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  auto client = registry_client();
  if (!client) co_return failed(client.error());
  shell::App app = window.app();
  auto installing = plugins::install::download_and_install(*manager, query_manager_state(app), *client, registry_url(app),
                                                          call_context(window), std::move(request.name),
                                                          std::move(request.version));
  auto installed = co_await std::move(installing);
  if (!installed) co_return failed(installed.error());
  // Command answers are JSON text, so a command with nothing to report returns the literal null;
  // an empty string would not parse.
  co_return "null";
}

// The registry's offers for the installed registry plugins.
boost::asio::awaitable<Result<plugins::PluginUpdatesResponse>> plugin_updates(const shell::Window& window,
                                                                            const quib::api::ApiClient& client) {
  // `window` and `client` are references, and this is a coroutine: the caller must keep both alive
  // until it has finished. Both callers hold them in their own frames and await the call at once.
  const std::string base = registry_url(window.app());
  // The database read and the registry request both block, so they share one trip off the
  // coroutine. A database error is passed on as it is; a registry error is wrapped as a plugin
  // error.
  co_return co_await on_outside(window, [&]() -> Result<plugins::PluginUpdatesResponse> {
    auto records = read_db(window.app(), [](models::ClientDbReader& db) { return models::list_plugins(db); });
    if (!records) return std::unexpected(std::move(records.error()));
    auto updates = plugins::api::check_plugin_updates(client, base, *records);
    if (!updates) return std::unexpected(as_app_error(updates.error()));
    return std::move(*updates);
  });
}

Future cmd_plugins_updates(shell::Window window, CmdPluginsUpdatesReq) {
  auto client = registry_client();
  if (!client) co_return failed(client.error());
  auto updates = co_await plugin_updates(window, *client);
  if (!updates) co_return failed(updates.error());
  co_return codec::to_json_text(*updates);
}

// Installs every offered version in the registry's order, one after the other; a failed one is
// logged and passed over.
Future cmd_plugins_update_all(shell::Window window, CmdPluginsUpdateAllReq) {
  auto client = registry_client();
  if (!client) co_return failed(client.error());
  auto updates = co_await plugin_updates(window, *client);
  if (!updates) co_return failed(updates.error());
  std::vector<plugins::PluginNameVersion> installed;
  // With no offers the answer is an empty array, and the plugin manager is not asked for, so an
  // unavailable manager cannot fail a run that has nothing to install.
  if (updates->plugins.empty()) co_return codec::to_json_text(installed);
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  shell::App app = window.app();
  // The context and the registry address are taken once, before the loop, so each install of this
  // run uses the same ones even if the window moves to another workspace meanwhile.
  const PluginContext context = call_context(window);
  const std::string base = registry_url(app);
  for (const auto& offer : updates->plugins) {
    plugin_commands_log().info("Updating plugin: {} to version {}", offer.name, offer.version);
    // The name and version are passed without a move, because the log lines and the answer below
    // still need the offer.
    auto installing = plugins::install::download_and_install(*manager, query_manager_state(app), *client, base,
                                                            context, offer.name, offer.version);
    auto done = co_await std::move(installing);
    if (!done) {
      plugin_commands_log().error("Failed to update plugin {}: {}", offer.name, done.error().debug());
      // The failure is only logged, and the command still succeeds. Of three offers whose second
      // fails, the answer lists the first and the third, so a caller finds the failed one by its
      // absence.
      continue;
    }
    plugin_commands_log().info("Successfully updated plugin: {}", offer.name);
    installed.push_back(offer);
  }
  co_return codec::to_json_text(installed);
}

// ---- local plugins, reload, information, themes ----

Future cmd_plugins_install_from_directory(shell::Window window, CmdPluginsInstallFromDirectoryReq request) {
  // Without a manager the command ends before the library is called, so the search for a kept
  // record further down applies only to a failed install.
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  // The directory is passed without a move, because the failure path below looks the record up by
  // it.
  auto installing = plugins::install::install_from_directory(*manager, query_manager_state(window.app()),
                                                            call_context(window), request.directory,
                                                            window_source(window));
  auto stored = co_await std::move(installing);
  if (stored) co_return codec::to_json_text(*stored);
  // A directory that does not load keeps its record, which loads it again at each start: the
  // failure says so, with the id that removes it.
  std::string error = failed(stored.error()).error();
  // This lookup only adds to the message. If it fails, its own error is dropped and the caller
  // gets the load error alone.
  auto kept = co_await on_pool(window, [&] {
    return read_db(window.app(),
                   [&](models::ClientDbReader& db) { return models::get_plugin_by_directory(db, request.directory); });
  });
  // `kept` says that the read worked, `*kept` that a record was found; both must hold before the
  // id is used.
  if (kept && *kept) {
    // The doubled braces are fmt's escapes for single ones, and the id is given twice for the two
    // placeholders. For the id pl_1 the text ends with: cmd_plugins_uninstall {"pluginId":"pl_1"}
    // removes it.
    error += fmt::format(
        "; its plugins record {} was kept, and is loaded again at each start: cmd_plugins_uninstall "
        "{{\"pluginId\":\"{}\"}} removes it",
        (*kept)->id, (*kept)->id);
  }
  co_return std::unexpected(std::move(error));
}

Future cmd_plugins_uninstall(shell::Window window, CmdPluginsUninstallReq request) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  auto removing = plugins::install::uninstall(*manager, query_manager_state(window.app()), call_context(window),
                                              std::move(request.plugin_id), window_source(window));
  auto removed = co_await std::move(removing);
  if (!removed) co_return failed(removed.error());
  co_return codec::to_json_text(*removed);
}

// Answers with an array of pairs, each a name and an error text; an empty array means that no
// plugin reported a problem. Only a failed read of the records is an error of the command itself.
// A missing manager and plugins that do not start are reported inside the array.
Future cmd_reload_plugins(shell::Window window, CmdReloadPluginsReq) {
  auto records = co_await on_pool(window, [&] {
    return read_db(window.app(), [](models::ClientDbReader& db) { return models::list_plugins(db); });
  });
  if (!records) co_return failed(records.error());
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  codec::Json errors = codec::Json::array();
  if (!manager) {
    // The star stands where a plugin's entry would be, since this error belongs to no single
    // plugin. As `errors` was created as an array, push_back adds the two strings as a nested
    // array; on a JSON object the same call would insert a key.
    errors.push_back({"*", manager.error().message()});
    // Error texts can hold bytes that are not valid UTF-8, for which nlohmann's default dump
    // throws. The replace handler writes a replacement character instead, and -1 keeps the text on
    // one line.
    co_return errors.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
  }
  // The records are moved into the manager; they were read before it was asked for, so the reload
  // works on the list as it stood at that moment.
  auto reloading = manager->initialize_all_plugins(call_context(window), std::move(*records));
  plugins::InitErrors problems = co_await std::move(reloading);
  for (auto& entry : problems) errors.push_back({std::move(entry.first), std::move(entry.second)});
  co_return errors.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

// What stands in for a package.json that cannot be read.
plugins::PluginMetadata stand_by_metadata(const std::string& directory) {
  // The display name is the last part of the path: /plugins/foo gives foo. A path that ends in a
  // slash, such as /plugins/foo/, has an empty filename, and the whole directory is used instead.
  std::string last = fs::path(directory).filename().string();
  if (last.empty()) last = directory;
  // Filled by position, so these values have to follow the order in which PluginMetadata declares
  // its fields.
  return {"Unavailable", directory, std::move(last),
          fmt::format("Plugin metadata could not be loaded from {}", directory), std::nullopt, std::nullopt};
}

Future cmd_plugin_info(shell::Window window, CmdPluginInfoReq request) {
  auto record = co_await on_pool(window, [&] {
    return read_db(window.app(), [&](models::ClientDbReader& db) { return models::get_plugin(db, request.id); });
  });
  if (!record) co_return failed(record.error());
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  // A manager error is deliberately not returned, because the package.json can still be read
  // without a running plugin.
  if (manager) {
    if (auto loaded = manager->get_plugin_by_dir(record->directory)) co_return codec::to_json_text(loaded->metadata());
  }
  auto metadata = co_await on_pool(window, [&] { return plugins::read_package_json(record->directory); });
  co_return codec::to_json_text(metadata ? *metadata : stand_by_metadata(record->directory));
}

Future cmd_get_themes(shell::Window window, CmdGetThemesReq) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  // The request goes out through send_and_wait, which gathers the replies into one list and is
  // bounded by kSummaryTimeout.
  auto asking = manager->send_and_wait(call_context(window), make_payload(plugins::payload::GetThemesRequest{}),
                                       plugins::kSummaryTimeout);
  auto replies = co_await std::move(asking);
  if (!replies) co_return failed(replies.error());
  std::vector<plugins::GetThemesResponse> themes;
  for (auto& reply : *replies) {
    // Replies of any other payload type are passed over, so a plugin that answers with something
    // else adds nothing and does not fail the command. The answer keeps one entry per reply; the
    // themes are not merged into one list.
    if (auto* offered = std::get_if<plugins::payload::GetThemesResponse>(&reply.payload)) {
      themes.push_back(std::move(offered->value));
    }
  }
  co_return codec::to_json_text(themes);
}

// ---- actions ----

// Every enabled plugin's list of one kind, in the order the answers came.
template <class AskVariant, class AnswerVariant>
Future list_actions(shell::Window window) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  auto asking = manager->send_and_wait(call_context(window), make_payload(AskVariant{}), plugins::kSummaryTimeout);
  auto replies = co_await std::move(asking);
  if (!replies) co_return failed(replies.error());
  // The element type is taken from the answer's own `value` member, which lets one body serve the
  // HTTP, WebSocket, gRPC, workspace and folder actions.
  std::vector<decltype(AnswerVariant::value)> lists;
  for (auto& reply : *replies) {
    if (auto* answer = std::get_if<AnswerVariant>(&reply.payload)) lists.push_back(std::move(answer->value));
  }
  co_return codec::to_json_text(lists);
}

template <class Req, class AskVariant, class AnswerVariant>
Future actions_of(shell::Window window, Req) {
  // Not a coroutine itself: it gives the handler the parameters the router passes, drops the
  // request, and returns the Future of list_actions. The window is moved into that coroutine's own
  // frame, so nothing here has to outlive the return.
  return list_actions<AskVariant, AnswerVariant>(std::move(window));
}

// The common last step of the action commands. `ref_id` picks the plugin and `call` carries the
// arguments. Both are taken by value, because the coroutine waits for the manager before it uses
// them. Success is answered with null, so whatever the action does is not part of the answer.
Future run_action(shell::Window window, std::string ref_id, InternalEventPayload call) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  auto calling = manager->call_action(call_context(window), std::move(ref_id), std::move(call));
  auto called = co_await std::move(calling);
  if (!called) co_return failed(called.error());
  co_return "null";
}

// The request as the plugin sees it: the authentication and headers in effect after its folders
// and workspace, read before any plugin is involved.
template <class Request, class ResolveAuth, class ResolveHeaders>
Result<Request> with_inherited(const shell::Window& window, Request request, ResolveAuth resolve_auth,
                               ResolveHeaders resolve_headers) {
  return read_db(window.app(), [&](models::ClientDbReader& db) -> std::expected<Request, models::ModelError> {
    // Both resolvers work inside one read and get the request as it was passed in. An error from
    // either leaves before any field is replaced.
    auto auth = resolve_auth(db, request);
    if (!auth) return std::unexpected(std::move(auth.error()));
    auto headers = resolve_headers(db, request);
    if (!headers) return std::unexpected(std::move(headers.error()));
    // Assigned only after the headers were resolved too, so that resolver does not see an already
    // replaced authentication.
    request.authentication_type = std::move(auth->authentication_type);
    request.authentication = std::move(auth->authentication);
    // A gRPC request keeps its headers in `metadata`, the other kind in `headers`. The choice has
    // to be made with if constexpr, as the branch not taken names a member the type may lack.
    if constexpr (std::is_same_v<Request, models::GrpcRequest>) {
      request.metadata = std::move(*headers);
    } else {
      request.headers = std::move(*headers);
    }
    return request;
  });
}

// Works on the request as the front end sent it, so edits that are not saved yet reach the plugin;
// call_on_stored reads the record again instead.
Future cmd_call_http_request_action(shell::Window window, CmdCallHttpRequestActionReq request) {
  auto resolved = co_await on_pool(window, [&] {
    // The request is moved out for the resolving and put back from `resolved` below. In between,
    // the one inside `request` is in a moved-from state, and on failure the command ends without
    // using it.
    return with_inherited(window, std::move(request.req.args.http_request), models::resolve_auth_for_http_request,
                          models::resolve_headers_for_http_request);
  });
  if (!resolved) co_return failed(resolved.error());
  request.req.args.http_request = std::move(*resolved);
  // Copied out before the next line moves the whole `req` into the payload; in the other order the
  // id would be taken from a moved-from object.
  std::string ref_id = request.req.plugin_ref_id;
  InternalEventPayload call = make_payload(plugins::payload::CallHttpRequestActionRequest{std::move(request.req)});
  auto running = run_action(window, std::move(ref_id), std::move(call));
  co_return co_await std::move(running);
}

// The same steps as for an HTTP request, with the gRPC resolvers; the resolved headers end up in
// the request's metadata.
Future cmd_call_grpc_request_action(shell::Window window, CmdCallGrpcRequestActionReq request) {
  auto resolved = co_await on_pool(window, [&] {
    return with_inherited(window, std::move(request.req.args.grpc_request), models::resolve_auth_for_grpc_request,
                          models::resolve_headers_for_grpc_request);
  });
  if (!resolved) co_return failed(resolved.error());
  request.req.args.grpc_request = std::move(*resolved);
  std::string ref_id = request.req.plugin_ref_id;
  InternalEventPayload call = make_payload(plugins::payload::CallGrpcRequestActionRequest{std::move(request.req)});
  auto running = run_action(window, std::move(ref_id), std::move(call));
  co_return co_await std::move(running);
}

// The stored record in place of the one the front end sent (only its id counts).
template <class CallVariant, class Req, auto member, auto getter>
Future call_on_stored(shell::Window window, Req request) {
  // A reference into the request in this coroutine's frame. It gives the id for the lookup and is
  // then the place the stored record is written to, so `request` must not be moved before that.
  auto& item = request.req.args.*member;
  auto stored = co_await on_pool(window, [&] {
    return read_db(window.app(), [&](models::ClientDbReader& db) { return getter(db, item.id); });
  });
  // A record that cannot be read ends the command here, and the plugin is not called with the copy
  // the front end sent.
  if (!stored) co_return failed(stored.error());
  item = std::move(*stored);
  // As in the HTTP command, the id has to be copied before `req` moves into the payload.
  std::string ref_id = request.req.plugin_ref_id;
  InternalEventPayload call = make_payload(CallVariant{std::move(request.req)});
  auto running = run_action(window, std::move(ref_id), std::move(call));
  co_return co_await std::move(running);
}

// ---- template functions and authentication schemes ----

Future cmd_template_function_summaries(shell::Window window, CmdTemplateFunctionSummariesReq) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  // The manager collects the summaries itself, so this command has no replies to filter, unlike
  // list_actions.
  auto listing = manager->get_template_function_summaries(call_context(window));
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return failed(summaries.error());
  co_return codec::to_json_text(*summaries);
}

// The form's values rendered for `purpose`, then the plugin manager.
boost::asio::awaitable<Result<std::pair<plugins::ValuesMap, PluginManager>>> rendered_form(
    const shell::Window& window, const models::AnyModel& model, std::optional<std::string> environment_id,
    plugins::ValuesMap values, plugins::RenderPurpose purpose) {
  // `window` and `model` are references and must outlive this coroutine; the callers keep them in
  // their own frames. Under the fail policy a value that does not render ends the command here,
  // before the plugin manager is asked for.
  auto rendering = render::render_form_values(window, model, std::move(environment_id), std::move(values), purpose,
                                              templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return std::unexpected(as_app_error(manager.error()));
  // The manager travels with the values, so the callers need a single error check before they make
  // their plugin call.
  co_return std::pair{std::move(*rendered), std::move(*manager)};
}

Future cmd_template_function_config(shell::Window window, CmdTemplateFunctionConfigReq request) {
  // Only the environment id and the values are moved out of the request. The model stays in place,
  // because its id is still needed for the plugin call below. The form is only being shown, so its
  // values are rendered for a preview.
  auto form = co_await rendered_form(window, request.model, std::move(request.environment_id), std::move(request.values),
                                     plugins::RenderPurpose::Preview);
  if (!form) co_return failed(form.error());
  // The plugin manager gets the model's id, not the model; for a kind without an id that is an
  // empty string.
  auto asking = form->second.get_template_function_config(call_context(window), id_of_model(request.model),
                                                          std::move(request.function_name), std::move(form->first));
  auto config = co_await std::move(asking);
  if (!config) co_return failed(config.error());
  co_return codec::to_json_text(*config);
}

Future cmd_get_http_authentication_summaries(shell::Window window, CmdGetHttpAuthenticationSummariesReq) {
  auto waiting = plugins_ext::plugin_manager(window.app());
  auto manager = co_await std::move(waiting);
  if (!manager) co_return failed(manager.error());
  auto listing = manager->get_http_authentication_summaries(call_context(window));
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return failed(summaries.error());
  std::vector<plugins::GetHttpAuthenticationSummaryResponse> offered;
  // Each entry holds more than the front end is given; only its `summary` part is moved into the
  // answer.
  for (auto& entry : *summaries) offered.push_back(std::move(entry.summary));
  co_return codec::to_json_text(offered);
}

Future cmd_get_http_authentication_config(shell::Window window, CmdGetHttpAuthenticationConfigReq request) {
  // The same path as for a template function's form, again as a preview, with the scheme's name in
  // place of the function's.
  auto form = co_await rendered_form(window, request.model, std::move(request.environment_id), std::move(request.values),
                                     plugins::RenderPurpose::Preview);
  if (!form) co_return failed(form.error());
  auto asking = form->second.get_http_authentication_config(call_context(window), id_of_model(request.model),
                                                            std::move(request.auth_name), std::move(form->first));
  auto config = co_await std::move(asking);
  if (!config) co_return failed(config.error());
  co_return codec::to_json_text(*config);
}

Future cmd_call_http_authentication_action(shell::Window window, CmdCallHttpAuthenticationActionReq request) {
  // Rendered for sending, not as a preview, because the action is really run with these values.
  auto form = co_await rendered_form(window, request.model, std::move(request.environment_id), std::move(request.values),
                                     plugins::RenderPurpose::Send);
  if (!form) co_return failed(form.error());
  // The scheme's name and the index together choose the action. The rendered values are moved into
  // the call, so `form` is spent afterwards.
  auto calling = form->second.call_http_authentication_action(call_context(window), id_of_model(request.model),
                                                              std::move(request.auth_name), request.action_index,
                                                              std::move(form->first));
  auto called = co_await std::move(calling);
  if (!called) co_return failed(called.error());
  co_return "null";
}

}  // namespace

// The strings are the names the front end calls, so changing one breaks its callers. No handler
// here is wrapped in blocking<>, because each is a coroutine, or returns one, that sends its own
// database and network work elsewhere.
void register_plugin_feature_commands(Router& router) {
  namespace p = plugins::payload;
  router.add<CmdPluginsSearchReq>("cmd_plugins_search", cmd_plugins_search);
  router.add<CmdPluginsInstallReq>("cmd_plugins_install", cmd_plugins_install);
  router.add<CmdPluginsUpdatesReq>("cmd_plugins_updates", cmd_plugins_updates);
  router.add<CmdPluginsUpdateAllReq>("cmd_plugins_update_all", cmd_plugins_update_all);
  router.add<CmdPluginsInstallFromDirectoryReq>("cmd_plugins_install_from_directory",
                                                cmd_plugins_install_from_directory);
  router.add<CmdPluginsUninstallReq>("cmd_plugins_uninstall", cmd_plugins_uninstall);
  router.add<CmdReloadPluginsReq>("cmd_reload_plugins", cmd_reload_plugins);
  router.add<CmdPluginInfoReq>("cmd_plugin_info", cmd_plugin_info);
  router.add<CmdGetThemesReq>("cmd_get_themes", cmd_get_themes);
  // The ask and answer types must belong to the same kind of action. A mismatched pair still
  // compiles, but list_actions then finds no matching reply and the command returns an empty list.
  router.add<CmdHttpRequestActionsReq>(
      "cmd_http_request_actions",
      actions_of<CmdHttpRequestActionsReq, p::GetHttpRequestActionsRequest, p::GetHttpRequestActionsResponse>);
  router.add<CmdWebsocketRequestActionsReq>(
      "cmd_websocket_request_actions",
      actions_of<CmdWebsocketRequestActionsReq, p::GetWebsocketRequestActionsRequest,
                 p::GetWebsocketRequestActionsResponse>);
  router.add<CmdGrpcRequestActionsReq>(
      "cmd_grpc_request_actions",
      actions_of<CmdGrpcRequestActionsReq, p::GetGrpcRequestActionsRequest, p::GetGrpcRequestActionsResponse>);
  router.add<CmdWorkspaceActionsReq>(
      "cmd_workspace_actions",
      actions_of<CmdWorkspaceActionsReq, p::GetWorkspaceActionsRequest, p::GetWorkspaceActionsResponse>);
  router.add<CmdFolderActionsReq>(
      "cmd_folder_actions", actions_of<CmdFolderActionsReq, p::GetFolderActionsRequest, p::GetFolderActionsResponse>);
  // HTTP and gRPC have handlers of their own because their requests are completed with inherited
  // authentication and headers; the three kinds below are replaced by their stored record.
  router.add<CmdCallHttpRequestActionReq>("cmd_call_http_request_action", cmd_call_http_request_action);
  router.add<CmdCallGrpcRequestActionReq>("cmd_call_grpc_request_action", cmd_call_grpc_request_action);
  // The member pointer names the record within the arguments, and the getter reads that same kind
  // by id. The getter's result is assigned to that member, so the two have to agree in type.
  router.add<CmdCallWebsocketRequestActionReq>(
      "cmd_call_websocket_request_action",
      call_on_stored<p::CallWebsocketRequestActionRequest, CmdCallWebsocketRequestActionReq,
                     &plugins::CallWebsocketRequestActionArgs::websocket_request,
                     &models::get_websocket_request>);
  router.add<CmdCallWorkspaceActionReq>(
      "cmd_call_workspace_action",
      call_on_stored<p::CallWorkspaceActionRequest, CmdCallWorkspaceActionReq, &plugins::CallWorkspaceActionArgs::workspace,
                     &models::get_workspace>);
  router.add<CmdCallFolderActionReq>(
      "cmd_call_folder_action",
      call_on_stored<p::CallFolderActionRequest, CmdCallFolderActionReq, &plugins::CallFolderActionArgs::folder,
                     &models::get_folder>);
  router.add<CmdTemplateFunctionSummariesReq>("cmd_template_function_summaries", cmd_template_function_summaries);
  router.add<CmdTemplateFunctionConfigReq>("cmd_template_function_config", cmd_template_function_config);
  router.add<CmdGetHttpAuthenticationSummariesReq>("cmd_get_http_authentication_summaries",
                                                   cmd_get_http_authentication_summaries);
  router.add<CmdGetHttpAuthenticationConfigReq>("cmd_get_http_authentication_config",
                                                cmd_get_http_authentication_config);
  router.add<CmdCallHttpAuthenticationActionReq>("cmd_call_http_authentication_action",
                                                 cmd_call_http_authentication_action);
}

}  // namespace quib::app_client::app_commands
