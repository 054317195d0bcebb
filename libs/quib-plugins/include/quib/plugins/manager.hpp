// The plugin runtime manager: starts the Node.js plugin runtime and the local WebSocket server it
// connects to, boots the plugins, sends requests to them and gathers their replies, and stops
// the runtime. A `PluginManager` is a shared handle: copies work on the same runtime, plugin
// list and subscribers. Every member may be called from any thread of the runtime it was
// started on; the coroutines run on that runtime.
//
// Every event from the runtime is offered to every subscription (the application's listener for
// requests from plugins), which must keep reading: while one is full, the fan-out waits for it
// (up to 10 s, then drops the event there), so a burst of requests slows the runtime's
// connection down rather than lose requests. A reply is also offered to the call waiting for
// it, by its `replyId`, and to no other waiting call, so a burst of events for others never
// fills a call's queue. A waiting call keeps its replies until every asked plugin has answered or
// its time-out passes; a time-out is logged, not failed. Dropped events are counted and logged
// as one line every few seconds, not one line an event.
//
// A runtime that ends by itself (killed, out of memory, a crash of Node.js) fails the calls
// waiting for it at once with the channel error, and is started again with the listed plugins
// booted in it, under the same handles: holders of the manager and of handles see nothing but
// the calls that failed meanwhile. One that ends more than 3 times within 60 s is given up
// (logged once, and reported by take_init_errors).
//
// Log targets: quib_plugins::manager, quib_plugins::nodejs (the runtime process and its output),
// quib_plugins::server_ws (the connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quib/models/plugin.hpp"
#include "quib/plugins/error.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/plugin_handle.hpp"

namespace quib::models {
class QueryManager;
}

namespace quib::plugins {

class PluginManager;

// The time each kind of request may take.
inline constexpr std::chrono::seconds kBootTimeout{5};
inline constexpr std::chrono::seconds kTerminateTimeout{5};
inline constexpr std::chrono::seconds kSummaryTimeout{5};
inline constexpr std::chrono::seconds kImportTimeout{60};
inline constexpr std::chrono::seconds kAuthenticationTimeout{300};
inline constexpr std::chrono::seconds kTemplateFunctionTimeout{300};
inline constexpr std::chrono::seconds kFilterTimeout{5};

// The filter plugin for a response's content type: "@quib/filter-xpath" when the lower-cased
// type contains "xml" or "html", else "@quib/filter-jsonpath" (the empty type included).
std::string_view filter_plugin_name(std::string_view content_type);

// The environment variable that carries the connection token to the runtime.
inline constexpr std::string_view kRuntimeTokenVariable = "QUIB_PLUGIN_RUNTIME_TOKEN";

struct ManagerConfig {
  std::filesystem::path vendored_plugin_dir;   // each sub-directory is a bundled plugin
  std::filesystem::path installed_plugin_dir;  // plugins installed from the registry
  std::filesystem::path node_program;
  std::filesystem::path runtime_script;
  bool dev_mode = false;  // bundled plugins from ../../plugins of the working directory
  // Where directory listings, package.json reads and database work run (a blocking pool).
  boost::asio::any_io_executor blocking;
  // Runs the registry's requests, which wait on the network, and resumes the caller once done:
  // the program hands in its threads for outside work, so a registry that never answers holds no
  // thread the database needs. None: the blocking pool.
  std::function<boost::asio::awaitable<void>(std::move_only_function<void()>)> outside;
  // How long terminate() waits for the runtime to be gone.
  std::chrono::nanoseconds terminate_wait = std::chrono::seconds(5);
  // What terminate() sends the runtime's process group. Forced (SIGKILL) unless a test needs a
  // runtime that outlives the request.
  int kill_signal = 9;
  // Called once, when the first runtime has connected and before any plugin boots: where the
  // listener for requests from plugins subscribes, so that what a plugin's init asks is
  // answered at start-up too.
  std::function<void(const PluginManager&)> on_connected;
  // Where the ids of the requests the core sends come from; empty: the model ids' generator.
  // A test's stand-in can give an id twice, which the manager then draws again.
  std::function<std::string()> request_id;
};

// (directory, error text) of each plugin that failed to load.
using InitErrors = std::vector<std::pair<std::string, std::string>>;

// The receiving end of one subscription: every event from the runtime from the moment it was
// made, until unsubscribe() (the events already queued are still delivered, then the end).
class Subscription {
 public:
  struct Impl;
  explicit Subscription(std::unique_ptr<Impl> impl);
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  const std::string& id() const;
  // The next event, shared with every other subscriber and never changed; none once the
  // subscription has ended.
  boost::asio::awaitable<std::optional<std::shared_ptr<const InternalEvent>>> next();

 private:
  std::unique_ptr<Impl> impl_;
};

// A plugin that offers an authentication scheme, with its summary.
struct AuthenticationSummary {
  PluginHandle plugin;
  GetHttpAuthenticationSummaryResponse summary;
};

// "Auth plugin not found: digest", then in a sentence of its own, so that text reads as callers
// match it, the authentication types `summaries` offer. The debug form names `scheme` alone.
Error auth_plugin_not_found(std::string_view scheme, const std::vector<AuthenticationSummary>& summaries);

// The records to load from the stored ones and the bundled directories (see read_plugin_dirs);
// reads each record's package.json.
std::vector<models::Plugin> merge_plugin_dirs(std::vector<models::Plugin> records,
                                              const std::vector<std::string>& bundled);

// Whether a bundled plugin directory is never loaded: its last component (trailing separators
// aside) is exactly "exporter-curl".
bool is_excluded_plugin_dir(std::string_view dir);

// The context id a plugin form's questions carry for one record: the MD5 digest of the record's
// id as 32 lower-case hexadecimal digits, the same for every call about that record.
std::string form_context_id(std::string_view model_id);

// A template function's argument as a protocol value: null, a boolean, a number (as a 64-bit
// float) or a text; "Unsupported JSON primitive type {}" for arrays and objects.
[[nodiscard]] std::expected<JsonPrimitive, std::string> json_primitive_from_value(const codec::Json& value);

class PluginManager {
 public:
  // No manager: only for results that need a default value (Asio's task results). Use a started
  // one.
  PluginManager() = default;

  // Brings the runtime up on `executor`: binds the local listener, starts the runtime, waits for
  // it to connect (or to die: then no plugin is loaded and the manager is returned all the
  // same), registers the bundled plugins and boots every plugin to load. IoErr when the runtime
  // cannot be started, DbErr when the plugin records cannot be read or written; a failed bind
  // is a PluginErr. The caller bounds the whole with its own time limit.
  [[nodiscard]] static boost::asio::awaitable<std::expected<PluginManager, Error>> start(
      boost::asio::any_io_executor executor, ManagerConfig config, models::QueryManager& queries,
      PluginContext context);

  // ---- subscriptions ----
  // `label`, "_" and a fresh id name the subscription.
  Subscription subscribe(std::string_view label) const;
  void unsubscribe(std::string_view id) const;
  std::size_t subscriber_count() const;

  // ---- requests ----
  // Sends `payload` to each enabled plugin of `plugins` and gathers the replies (in the order
  // they arrived) until every request is answered or `timeout` passes. No enabled plugin:
  // nothing is sent and nothing is awaited. GrpcSendErr when the runtime's connection is gone,
  // or ends before every plugin answered; PluginErr when the request is larger than the
  // connection takes (nothing is sent).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<InternalEvent>, Error>>
  send_to_plugins_and_wait(PluginContext context, InternalEventPayload payload,
                           std::vector<PluginHandle> plugins, std::chrono::nanoseconds timeout) const;
  // One plugin's first reply: PluginErr "Plugin {} is disabled" (nothing sent), or "No plugin
  // events returned for: {}" when it did not answer in time.
  [[nodiscard]] boost::asio::awaitable<std::expected<InternalEvent, Error>> send_to_plugin_and_wait(
      PluginContext context, PluginHandle plugin, InternalEventPayload payload,
      std::chrono::nanoseconds timeout) const;
  // Every loaded plugin, as the list stands when the call starts.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<InternalEvent>, Error>> send_and_wait(
      PluginContext context, InternalEventPayload payload,
      std::chrono::nanoseconds timeout) const;

  // ---- the plugin list ----
  std::vector<PluginHandle> plugins() const;
  // A listed plugin, or one whose boot runs (so what its init asks of the core is answered).
  std::optional<PluginHandle> get_plugin_by_ref_id(std::string_view ref_id) const;
  std::optional<PluginHandle> get_plugin_by_dir(std::string_view dir) const;
  // The first plugin whose package name is exactly `name`.
  std::optional<PluginHandle> get_plugin_by_name(std::string_view name) const;
  // Makes a handle for the record's directory, boots it when enabled (`watch` unless it lies
  // under the bundled or installed directory) and puts it in the list in place of any handle of
  // the same directory, which is sent `terminate_request` so two copies never run. A boot reply
  // other than boot_response leaves the handle listed and fails with UnknownEventErr.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> add_plugin_by_dir(
      PluginContext context, models::Plugin record) const;
  // Stops an enabled plugin (terminate_request) and takes the handle out of the list. A failure
  // (no answer, or the runtime's error: its dispose() did not finish in time, and the runtime
  // stopped it all the same) keeps the handle listed.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> remove_plugin_by_dir(
      PluginContext context, PluginHandle plugin) const;
  // The sub-directories of the bundled directory, less "exporter-curl"; IoErr when it cannot be
  // opened.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, Error>>
  list_bundled_plugin_dirs() const;
  // The records to load, in load order: one per plugin (by package name), filesystem over
  // registry over bundled, then the newest; bundled records only while their directory is
  // still bundled. Never fails.
  boost::asio::awaitable<std::vector<models::Plugin>> read_plugin_dirs(
      std::vector<models::Plugin> records) const;
  // Removes every loaded plugin, then adds each record of read_plugin_dirs(records); gives the
  // failures.
  boost::asio::awaitable<InitErrors> initialize_all_plugins(PluginContext context,
                                                           std::vector<models::Plugin> records) const;
  // The failures of the start-up's plugin initialisation; the list is left empty.
  InitErrors take_init_errors() const;
  std::filesystem::path bundled_plugin_dir() const;
  const std::filesystem::path& installed_plugin_dir() const;
  const boost::asio::any_io_executor& blocking_executor() const;
  // Runs `work()` where the registry's requests run (ManagerConfig::outside) and resumes once done.
  [[nodiscard]] boost::asio::awaitable<void> run_outside(std::move_only_function<void()> work) const;
  // Held by an install or uninstall of the plugin in `dir` from its first step to its last, so
  // two of them never work on one directory at once; released when the result goes.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<void>> lock_plugin_dir(std::string dir) const;

  // ---- calls into plugins ----
  // The first plugin's import_response; PluginErr with the plugins' error texts joined by "; ",
  // or "No importers found for this input".
  [[nodiscard]] boost::asio::awaitable<std::expected<ImportResponse, Error>> import_data(
      PluginContext context, ImportRequest request) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AuthenticationSummary>, Error>>
  get_http_authentication_summaries(PluginContext context) const;
  // Applies the scheme through the first plugin that offers it; values with "disabled" = true
  // ask no plugin and change nothing.
  [[nodiscard]] boost::asio::awaitable<std::expected<CallHttpAuthenticationResponse, Error>>
  call_http_authentication(PluginContext context, std::string scheme,
                           CallHttpAuthenticationRequest request) const;
  // Every plugin's functions (each summary names the plugin that was asked), then the core's own
  // under "__NATIVE__".
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<GetTemplateFunctionSummaryResponse>, Error>>
  get_template_function_summaries(PluginContext context) const;
  // The function's value, or the failure text: the plugin's error, "Failed to call template
  // function {}", or "Template function {}(…) not found ". Every enabled plugin is asked; the
  // first value or error, in the order the replies came, decides.
  boost::asio::awaitable<std::expected<std::string, std::string>> call_template_function(
      PluginContext context, std::string name, ValuesMap values,
      RenderPurpose purpose) const;
  // The response body through the filter plugin for its content type (filter_plugin_name):
  // the plugin's FilterResponse as it sent it, or PluginNotFoundErr, "Plugin {} is disabled",
  // "No plugin events returned for: {}" (5 s), "Filter returned empty", or the unexpected reply.
  [[nodiscard]] boost::asio::awaitable<std::expected<FilterResponse, Error>> run_filter(
      PluginContext context, std::string filter, std::string content,
      std::string content_type) const;

  // ---- actions and plugin forms ----
  // Hands `payload` (one of the call_*_action_request variants) to the plugin with `ref_id` and
  // returns without waiting: PluginNotFoundErr, or PluginErr "Plugin {} is disabled" for a
  // plugin that is switched off (its actions do not run), or GrpcSendErr.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> call_action(
      PluginContext context, std::string ref_id, InternalEventPayload payload) const;
  // The definition of the function `name` for the rendered `values`: from the first summary that
  // names it exactly (PluginNotFoundErr with the name when none does); the core's own functions
  // are answered from their definitions; a plugin's is asked (5 s).
  [[nodiscard]] boost::asio::awaitable<std::expected<GetTemplateFunctionConfigResponse, Error>>
  get_template_function_config(PluginContext context, std::string model_id, std::string name,
                               ValuesMap values) const;
  // The form of the scheme `auth_name` for the rendered `values`: "none" is the core's empty
  // form ("auth-none"); otherwise the first plugin whose summary names it is asked (5 s).
  [[nodiscard]] boost::asio::awaitable<std::expected<GetHttpAuthenticationConfigResponse, Error>>
  get_http_authentication_config(PluginContext context, std::string model_id, std::string auth_name,
                                 ValuesMap values) const;
  // Runs action `index` of the scheme's plugin and waits (300 s) for any answer.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> call_http_authentication_action(
      PluginContext context, std::string model_id, std::string auth_name, std::int32_t index,
      ValuesMap values) const;

  // ---- the runtime ----
  // Asks the runtime to die (and none to start again) and waits (at most the configured 5 s)
  // for it to be gone: "Plugin runtime exited", or the time-out warning. Later calls return at
  // once.
  boost::asio::awaitable<void> terminate() const;
  // Kills the runtime's process group and reaps it now, blocking; for shutdown, after the
  // runtime's threads have stopped.
  void kill_now() const;
  // The exit status text of the last runtime that ended by itself.
  std::optional<std::string> runtime_exit_status() const;
  // Waits for a runtime to end by itself: its exit status text (also when that was before the
  // call, or the runtime was started again since), none when it was stopped on purpose. Call on
  // a manager that outlives the wait.
  boost::asio::awaitable<std::optional<std::string>> wait_for_unexpected_exit() const;
  std::uint16_t port() const;
  // The process id of the runtime now running (the last one started).
  int runtime_pid() const;
  // The token the handshake of the runtime now running must carry (tests play a runtime with it).
  std::string connection_token() const;

  struct Inner;

 private:
  explicit PluginManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace quib::plugins
