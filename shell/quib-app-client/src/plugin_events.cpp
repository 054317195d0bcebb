// The application's side of plugin events: the entry, the host handler with one procedure per
// kind, the tasks that keep forwarding window activity to a plugin, and the per-event reply.
#include "quib/app_client/plugin_events.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "service_work.hpp"
#include "window_template_callback.hpp"
#include "quib/app_client/desktop.hpp"
#include "quib/app_client/http_request.hpp"
#include "quib/app_client/logging.hpp"
#include "quib/app_client/services.hpp"
#include "quib/app_client/window_context.hpp"
#include "quib/codec/codec.hpp"
#include "quib/http/cookies.hpp"
#include "quib/models/queries/environments.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "quib/models/recording.hpp"
#include "quib/models/variables.hpp"
#include "quib/plugin_host/shared_requests.hpp"
#include "quib/plugins/async.hpp"
#include "quib/plugins/bytes.hpp"
#include "quib/plugins/manager.hpp"
#include "quib/send/cancel.hpp"
#include "quib/send/context.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/window/window.hpp"
#include "quib/templates/render_request.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::plugin_events {
namespace {

namespace asio = boost::asio;
namespace async = plugins::async;
namespace core = ::quib::plugin_events;
namespace payload = plugins::payload;
using plugins::InternalEvent;
using plugins::InternalEventPayload;
using plugins::PluginContext;
using plugins::PluginHandle;

// The function-local static keeps the logger's shared pointer for the rest of the program, so the
// returned reference stays valid in background tasks that outlive the call which started them. C++
// makes the first initialisation thread-safe, which matters because procedures here also run on
// pool threads.
spdlog::logger& events_log() {
  static const auto logger = quib::log::logger("quib_app_client::plugin_events");
  return *logger;
}

// Forwarded window activity and form answers wait at most this many to a plugin.
constexpr std::size_t kForwardRoom = 128;

// The payload goes behind a unique pointer because an empty pointer is how this code says that
// nothing is to be sent back; reply_to_plugin_event tests exactly that pointer before it sends.
HostReply reply(InternalEventPayload payload) {
  return HostAnswer{std::make_unique<InternalEventPayload>(std::move(payload))};
}
// Success without an answer: the payload pointer stays null and reply_to_plugin_event ends without
// sending. Procedures use it when there is nothing to report, or when the real answers come later
// as events of their own, as with forms and opened windows.
HostReply no_reply() { return HostAnswer{}; }

// Builds a plugin error first and then wraps it, so the application error carries both texts of
// the plugin library: the message shown in toasts and the debug form written to the log.
AppError plugin_error(std::string text) {
  const auto error = plugins::Error::plugin(std::move(text));
  return AppError::wrapped(AppErrorKind::PluginError, error.message(), error.debug());
}

// Turns plain text into a JSON string with quotes and escapes, so main becomes a six-character
// text including its two quotes. The error wrappers use it for their detail argument, and
// names_window uses it to compare labels in their encoded form.
std::string json_text(std::string_view text) { return codec::to_json_text(std::string(text)); }

// Unlistens its window listeners however the task that holds it ends.
class Listening {
 public:
  // Takes the app by value, since the destructor needs it to unlisten and may run long after the
  // procedure that registered the listeners has returned.
  explicit Listening(shell::App app) : app_(std::move(app)) {}
  ~Listening() {
    for (auto id : ids_) app_.unlisten(id);
  }
  // A copy would hold the same listener ids and unlisten them a second time, so the class cannot
  // be copied. Forwarding passes ownership on through a unique pointer instead.
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  // Stores the id in the same statement that registers the listener, so each listener added
  // through this method is removed by the destructor.
  void listen(std::string event, shell::Listener listener) { ids_.push_back(app_.listen(std::move(event), std::move(listener))); }

 private:
  shell::App app_;
  std::vector<shell::ListenerId> ids_;
};

// The windows each plugin opened, by label, with the directory of the plugin that opened them: a
// plugin may close or take over only its own.
struct PluginWindows {
  // Guards owners, which is touched by open_window, by the forwarding tasks and by ownership
  // checks. It is held only for short map operations and never across a co_await, where a
  // suspended coroutine would keep it locked.
  std::mutex mutex;
  // Label to plugin directory. The transparent comparator lets window_owner search with a
  // string_view without building a string.
  std::map<std::string, std::string, std::less<>> owners;
};

// Creates the registry on first use. After registering, it reads the state back instead of
// returning the object just made, because another thread may have registered its own in between
// and every caller must lock the same mutex and see the same map.
PluginWindows& plugin_windows(shell::App& app) {
  if (auto windows = app.try_state<PluginWindows>()) return *windows;
  app.manage_shared(std::make_shared<PluginWindows>());  // a racing registration wins alike
  return app.state<PluginWindows>();
}

// Returns a copy of the directory, so the result stays valid after the lock is released. A label
// that no plugin opened gives nullopt, which compares unequal to any directory; that is how
// callers refuse windows the plugin did not open.
std::optional<std::string> window_owner(shell::App& app, std::string_view label) {
  auto& windows = plugin_windows(app);
  std::lock_guard lock(windows.mutex);
  auto found = windows.owners.find(label);
  if (found == windows.owners.end()) return std::nullopt;
  return found->second;
}

// A notice the host makes itself, handled as if the plugin had sent it.
asio::awaitable<HostReply> notice(shell::App app, PluginHandle plugin, PluginContext context,
                                  InternalEventPayload body) {
  // The event is built with the plugin's own context and then takes the full route through
  // handle_plugin_event, so a toast made here reaches the same windows as one the plugin asked
  // for. The call is recursive: an ErrorResponse notice leads to plugin_error_notice, which sends
  // a ShowToastRequest notice, and that ends in show_toast.
  InternalEvent event = plugin.build_event(context, body);
  auto handling = handle_plugin_event(std::move(app), std::move(event), std::move(plugin));
  auto handled = co_await std::move(handling);
  co_return handled;
}

// ---- toasts, clipboard, links ----

asio::awaitable<HostReply> show_toast(shell::App app, PluginContext context, plugins::ShowToastRequest toast) {
  const std::string body = codec::to_json_text(toast);
  if (!context.label) {
    if (auto shown = app.emit_all("show_toast", body); !shown) co_return std::unexpected(AppError(shown.error()));
  } else if (auto window = app.get_window(*context.label)) {
    // A label that no window carries reaches nobody, which is no failure.
    if (auto shown = app.emit_to(*context.label, "show_toast", body); !shown) {
      co_return std::unexpected(AppError(shown.error()));
    }
  }
  co_return reply(make_payload(payload::ShowToastResponse{}));
}

// Services registered in the app state take precedence over the system's own, so whoever registers
// a DesktopServices replaces both the clipboard and the link opener for plugins.
std::shared_ptr<DesktopServices> desktop(const shell::App& app) {
  if (auto registered = app.try_state<DesktopServices>()) return registered;
  return system_desktop();
}

// Runs on the blocking pool, started from handle_host_request, so a slow clipboard does not hold
// up the coroutine executor.
HostReply copy_text(const shell::App& app, const plugins::CopyTextRequest& request) {
  auto copied = desktop(app)->copy_text(request.text);
  if (!copied) return std::unexpected(AppError::wrapped(AppErrorKind::ClipboardError, copied.error(), json_text(copied.error())));
  return reply(make_payload(payload::CopyTextResponse{}));
}

HostReply open_external_url(const shell::App& app, const plugins::OpenExternalUrlRequest& request) {
  // The scheme is checked before the desktop sees the URL, because the desktop opener may start
  // whatever program is registered for a scheme. A refused URL gives an OpenerError and nothing is
  // launched.
  if (!is_openable_url(request.url)) {
    const std::string text = "Only http, https and mailto links are opened for plugins";
    return std::unexpected(AppError::wrapped(AppErrorKind::OpenerError, text, json_text(text)));
  }
  auto opened = desktop(app)->open_url(request.url);
  if (!opened) return std::unexpected(AppError::wrapped(AppErrorKind::OpenerError, opened.error(), json_text(opened.error())));
  return reply(make_payload(payload::OpenExternalUrlResponse{}));
}

// ---- prompts ----

struct WindowGone {};
using Answer = std::optional<std::variant<InternalEventPayload, WindowGone>>;

// Parses what the front end emitted. Text that is not a plugin event is logged and dropped instead
// of ending the prompt, so the listener stays in place and a later valid answer still counts.
std::optional<InternalEvent> read_front_end_event(const std::string& text) {
  auto event = plugins::deserialize_internal_event_from_json(text);
  if (event) return std::move(*event);
  events_log().warn("Ignoring a front-end answer that is not a plugin event: {}", event.error().message());
  return std::nullopt;
}

// The closed event carries the window's label as JSON text, so the label is encoded and the two
// texts are compared whole. For the label main the payload must be the word with its quotes;
// main_2 does not match.
bool names_window(const std::string& payload, std::string_view label) { return payload == json_text(label); }

// Shows the request in the window and waits for the front end's answer, or for the window to
// close: a prompt cannot outlive the window that shows it.
asio::awaitable<HostReply> ask_front_end(shell::App app, shell::Window window, InternalEvent event) {
  // The watch channel starts empty, and empty means not answered yet. The waiting side is
  // subscribed before any listener exists, so it can see whatever the listeners send.
  async::WatchSender<Answer> answers(std::nullopt);
  auto answered = answers.subscribe();
  {
    Listening listening(app);
    // The front end answers by emitting an event named after the request's id, so each open prompt
    // listens on a name of its own. The lambda copies the sender, since it may run while this
    // coroutine is suspended.
    listening.listen(event.id, [answers](shell::ListenerId, const std::string& text) {
      if (auto answer = read_front_end_event(text)) answers.send(Answer(std::move(answer->payload)));
    });
    const std::string label = window.label();
    listening.listen(std::string(shell::kWindowClosedEvent), [answers, label](shell::ListenerId, const std::string& text) {
      if (names_window(text, label)) answers.send(Answer(WindowGone{}));
    });
    // With this frame's sender gone, the wait below can also end when the listeners' copies
    // disappear: changed() then returns false. Keeping a sender here would leave the coroutine
    // waiting with nobody able to answer.
    answers.reset();  // the listeners hold the only senders now
    // Checked after the close listener is in place, and the order matters. A window that closed
    // earlier is caught here, and one that closes later is caught by the listener; checking first
    // would leave a gap in which a close goes unnoticed and the prompt waits forever.
    if (window.is_closed()) co_return std::unexpected(AppError::generic("The window " + label + " closed before the prompt was answered"));
    if (auto shown = app.emit_to(label, "plugin_event", plugins::serialize_internal_event_to_json(event)); !shown) {
      co_return std::unexpected(AppError(shown.error()));
    }
    // The value is looked at before the first wait, so an answer that arrived while the prompt was
    // being emitted is taken at once. The loop goes on until a value is present or the channel
    // ends.
    while (!answered.borrow()) {
      const bool changed = co_await answered.changed();
      if (!changed) {
        app_log().warn("Failed to check channel changed {}", "RecvError(())");
        break;
      }
    }
    Answer answer = answered.borrow();
    // Reached when the channel ended without a value: the plugin gets no reply, and no error is
    // raised.
    if (!answer) co_return no_reply();
    if (std::holds_alternative<WindowGone>(*answer)) {
      co_return std::unexpected(AppError::generic("The window " + label + " closed before the prompt was answered"));
    }
    co_return reply(std::get<InternalEventPayload>(std::move(*answer)));
  }
}

// Window events on their way to a plugin: the listeners that queue them, registered before the
// window or form they come from is shown, and the queue a forwarding task drains.
template <class T>
struct Forwarding {
  // The listeners own the senders, so holding them beside the receiver keeps the queue open for as
  // long as the forwarding task holds this struct. Destroying or resetting it unregisters the
  // listeners.
  std::unique_ptr<Listening> listening;
  async::Receiver<T> receiver;
};

// A form's answers, until one is `done` or the window closes (none queued).
Forwarding<std::optional<InternalEvent>> listen_for_form_answers(shell::App& app, const std::string& request_id,
                                                                  const std::string& label) {
  // The queue's element is itself optional, and the two levels mean different things to the
  // reader: an empty inner value is the mark that the window closed, while an empty result from
  // receive() means the queue has ended.
  auto [sender, receiver] = async::make_queue<std::optional<InternalEvent>>(kForwardRoom);
  auto listening = std::make_unique<Listening>(app);
  listening->listen(request_id, [sender](shell::ListenerId, const std::string& text) {
    // try_send does not suspend, which a listener callback needs because it is no coroutine. Its
    // result is ignored, so the listener neither waits nor reports anything to the front end.
    if (auto answer = read_front_end_event(text)) (void)sender.try_send(std::move(answer));
  });
  listening->listen(std::string(shell::kWindowClosedEvent), [sender, label](shell::ListenerId, const std::string& text) {
    if (names_window(text, label)) (void)sender.try_send(std::nullopt);
  });
  return {std::move(listening), std::move(receiver)};
}

// Every answer of a form goes to the plugin as an event of its own.
asio::awaitable<void> forward_form_responses(Forwarding<std::optional<InternalEvent>> answers, PluginHandle plugin,
                                             PluginContext context) {
  while (true) {
    auto next = co_await answers.receiver.receive();
    // The first test catches an ended queue and the second the window-closed mark. Both must come
    // before the double dereference below, which needs a value at each level.
    if (!next || !*next) break;
    InternalEvent& answer = **next;
    const auto* form = std::get_if<payload::PromptFormResponse>(&answer.payload);
    // Only a PromptFormResponse with done set to true finishes the form. A missing done counts as
    // false, and so does a payload of another kind, so such answers are forwarded and the task
    // keeps listening.
    const bool done = form && form->value.done.value_or(false);
    // The answer is rebuilt as an event in the plugin's context, keeping the front end's reply id
    // so that the plugin can match it to the form request it sent.
    auto sending = plugin.send(plugin.build_event(context, answer.payload, answer.reply_id.value_or("")));
    auto sent = co_await std::move(sending);
    // A failed send is only logged and the loop continues, so one lost answer does not cut off
    // those that follow. The task still ends on a done answer or when the window closes.
    if (!sent) events_log().warn("Failed to forward form response to plugin: {}", sent.error().debug());
    if (done) break;
  }
}

// Returns without a reply, since the answers travel through the spawned task. The presence of a
// reply id tells the two uses apart: a first request has none and starts a forwarding task, while
// an update of a shown form has one and is only emitted again. Starting a task for an update too
// would forward on a second channel named after the update's own id.
asio::awaitable<HostReply> prompt_form(shell::App app, InternalEvent event, PluginHandle plugin, PluginContext context) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) co_return std::unexpected(std::move(window.error()));
  const std::string label = window->label();
  if (!event.reply_id) {
    // Listening before the form is shown, so no answer comes too early. A form update is
    // answered through the task of the form's first request.
    async::spawn(app.runtime().executor(), events_log(), "plugin form responses",
                 forward_form_responses(listen_for_form_answers(app, event.id, label), plugin, context));
  }
  if (auto shown = app.emit_to(label, "plugin_event", plugins::serialize_internal_event_to_json(event)); !shown) {
    co_return std::unexpected(AppError(shown.error()));
  }
  co_return no_reply();
}

// ---- windows ----

// Navigations and the close of a window a plugin opened, as the events for the plugin (each
// answering its open_window_request). Queued as whole events: a queue of bare payloads makes
// g++ 12 spend gigabytes on the coroutines of this file.
Forwarding<InternalEvent> listen_for_window_activity(shell::App& app, const std::string& label,
                                                     const PluginHandle& plugin, const PluginContext& context,
                                                     const std::string& request_id) {
  // Unlike the form queue, this one has no separate closing mark: the close is a real event that
  // the plugin must receive, and the forwarding task recognises it by its payload.
  auto [sender, receiver] = async::make_queue<InternalEvent>(kForwardRoom);
  auto listening = std::make_unique<Listening>(app);
  // The navigated event is heard for all windows, so the lambda has to filter by label itself. It
  // owns copies of the plugin, context and request id, because it runs long after open_window has
  // returned.
  listening->listen(std::string(shell::kWindowNavigatedEvent),
                    [sender, label, plugin, context, request_id](shell::ListenerId, const std::string& text) {
                      // Exceptions are switched off for parsing: malformed text yields a discarded
                      // value, which is not an object, so the next line drops it instead of
                      // throwing into the code that emitted the event.
                      auto moved = codec::Json::parse(text, nullptr, false);
                      if (!moved.is_object() || moved.value("label", "") != label) return;
                      const InternalEventPayload navigated = make_payload(payload::WindowNavigateEvent{{moved.value("url", "")}});
                      (void)sender.try_send(plugin.build_event(context, navigated, request_id));
                    });
  listening->listen(std::string(shell::kWindowClosedEvent),
                    [sender, label, plugin, context, request_id](shell::ListenerId, const std::string& text) {
                      if (!names_window(text, label)) return;
                      // Built with the id of the request that opened the window, like the
                      // navigations, so the plugin sees the close as one more answer to its
                      // open_window_request.
                      const InternalEventPayload closed = make_payload(payload::WindowCloseEvent{});
                      (void)sender.try_send(plugin.build_event(context, closed, request_id));
                    });
  return {std::move(listening), std::move(receiver)};
}

// Each to the plugin until the window closes; then the window is no longer the plugin's.
asio::awaitable<void> forward_window_activity(shell::App app, Forwarding<InternalEvent> activity, PluginHandle plugin,
                                              std::string label) {
  while (true) {
    auto next = co_await activity.receiver.receive();
    if (!next) break;
    // Read before the event is moved into the send below, since the payload must not be inspected
    // afterwards.
    const bool closed = std::holds_alternative<payload::WindowCloseEvent>(next->payload);
    auto sending = plugin.send(std::move(*next));
    auto sent = co_await std::move(sending);
    // A failed send ends the task just as the close does. In both cases the cleanup below runs, so
    // the ownership entry is removed as well.
    if (!sent || closed) break;
  }
  // Unlistens before the registry is locked, so no further activity is queued for a task that has
  // stopped reading, and the app's listener handling is not entered with the mutex held.
  activity.listening.reset();
  auto& windows = plugin_windows(app);
  std::lock_guard lock(windows.mutex);
  // The entry is removed only if it still names this plugin. After a close the label is free, and
  // another plugin may have opened a window under it before this task got here; erasing without
  // the comparison would take that plugin's ownership away.
  if (auto found = windows.owners.find(label); found != windows.owners.end() && found->second == plugin.dir()) {
    windows.owners.erase(found);
  }
}

asio::awaitable<HostReply> open_window(shell::App app, InternalEvent event, PluginHandle plugin, PluginContext context) {
  // The reference points into the event held by this coroutine's own frame, so it stays valid
  // across the awaits below. The event must therefore not be moved away while request is in use.
  const auto& request = std::get<payload::OpenWindowRequest>(event.payload).value;
  // A window this plugin opened before is brought forward; any other label is refused below.
  if (auto existing = app.get_window(request.label); existing && window_owner(app, request.label) == plugin.dir()) {
    (void)existing->focus();
    // Focusing an existing window starts no second forwarding task; the one from the first opening
    // still reports its activity under the first request's id.
    co_return no_reply();
  }
  // Window creation would bring another's window forward under its label; a plugin gets only
  // a window of its own.
  std::expected<shell::Window, shell::ShellError> created = std::unexpected(
      shell::ShellError{"a window with label `" + request.label + "` already exists"});
  // Registered before the window exists, so its first navigation is not missed. If creation is
  // refused or fails, activity is destroyed on return and its listeners go with it.
  auto activity = listen_for_window_activity(app, request.label, plugin, context, event.id);
  // Creation is tried only while the label is free. Otherwise created keeps the error it was
  // initialised with and the code falls into the failure branch. For example, when plugin A asks
  // for a label held by plugin B, the window is not focused and A's user sees the already-exists
  // text.
  if (!app.get_window(request.label)) {
    quib::window::CreateWindowConfig config;
    config.label = request.label;
    config.url = request.url;
    config.title = request.title.value_or("");
    if (request.size) config.inner_size = std::pair{request.size->width, request.size->height};
    config.data_dir_key = request.data_dir_key;
    created = quib::window::create_window(app, std::move(config));
  }
  // A failure is treated as an ErrorResponse from the plugin, so it is logged and shown as a toast
  // by plugin_error_notice instead of being returned as an application error.
  if (!created) {
    const std::string text = "Failed to create window: " + created.error().message();
    auto noticing = notice(app, plugin, context, make_payload(payload::ErrorResponse{{text}}));
    co_return co_await std::move(noticing);
  }
  {
    // Ownership is recorded before the forwarding task starts. In the other order a window that
    // closed at once could have its entry removed before it was written, leaving an entry for a
    // window that is gone. The inner block releases the lock before the spawn.
    auto& windows = plugin_windows(app);
    std::lock_guard lock(windows.mutex);
    windows.owners.insert_or_assign(request.label, plugin.dir());
  }
  async::spawn(app.runtime().executor(), events_log(), "plugin window events",
               forward_window_activity(app, std::move(activity), plugin, request.label));
  co_return no_reply();
}

// A missing window counts as already closed and succeeds silently. The ownership entry is not
// erased here: closing raises the closed event, and forward_window_activity removes the entry
// after passing that event to the plugin.
HostReply close_window(shell::App& app, const PluginHandle& plugin, const plugins::CloseWindowRequest& request) {
  auto window = app.get_window(request.label);
  if (!window) return no_reply();
  if (window_owner(app, request.label) != plugin.dir()) {
    return std::unexpected(plugin_error(fmt::format("Plugin {} may close only windows it opened, not {}",
                                                    plugin.metadata().name, request.label)));
  }
  window->close();
  return no_reply();
}

HostReply list_open_workspaces(const shell::App& app) {
  plugins::ListOpenWorkspacesResponse response;
  // One entry is made per window, not per workspace, so a workspace open in two windows appears
  // twice with different labels. Windows that show no workspace are left out.
  for (const auto& [label, window] : app.windows()) {
    if (auto workspace = window::workspace_from_window(app, window)) {
      response.workspaces.push_back({workspace->id, workspace->name, label});
    }
  }
  return reply(make_payload(payload::ListOpenWorkspacesResponse{std::move(response)}));
}

// Only a missing window is an error. Environment, workspace and request are each filled in when
// they can be found and stay unset otherwise, so a database that cannot be opened costs the plugin
// the request id but not the rest.
HostReply window_info(const shell::App& app, const plugins::WindowInfoRequest& request) {
  auto window = app.get_window(request.label);
  if (!window) return std::unexpected(plugin_error("Failed to find window for " + request.label));
  plugins::WindowInfoResponse info;
  info.label = window->label();
  if (auto environment = window::environment_from_window(app, *window)) info.environment_id = environment->id;
  if (auto workspace = window::workspace_from_window(app, *window)) info.workspace_id = workspace->id;
  auto db = query_manager_db(app);
  if (db) {
    auto found = models::get_any_request(*db, window::request_id_from_window(*window).value_or(""));
    if (found) info.request_id = std::visit([](const auto& r) { return r.id; }, *found);
  }
  return reply(make_payload(payload::WindowInfoResponse{std::move(info)}));
}

// ---- notices ----

asio::awaitable<HostReply> plugin_error_notice(shell::App app, PluginHandle plugin, PluginContext context,
                                               plugins::ErrorResponse error) {
  events_log().error("Plugin error: {}: {}", error.error,
                     plugins::debug_form(make_payload(payload::ErrorResponse{error})));
  plugins::ShowToastRequest toast;
  toast.message = fmt::format("Plugin error from {}: {}", plugin.metadata().name, error.error);
  toast.color = plugins::Color::Danger;
  toast.timeout = 30000;
  // The toast is sent on as a notice in the same context, so it appears in the window the failing
  // plugin was working for, or in all windows when the context names none.
  auto noticing = notice(app, plugin, context, make_payload(payload::ShowToastRequest{toast}));
  co_return co_await std::move(noticing);
}

asio::awaitable<HostReply> reloaded(shell::App app, PluginHandle plugin, PluginContext context, bool silent) {
  // The records of the plugin's directory, each stamped in its own write; the first failure.
  auto stamp = [app, dir = plugin.dir()]() -> std::optional<models::ModelError> {
    // The lambda reports failure through its result, and an empty optional means success. Records
    // are chosen by directory, so several records for one directory are all stamped; if a write
    // fails, those stamped before it keep their new time.
    auto db = query_manager_db(app);
    if (!db) return db.error();
    auto records = models::list_plugins(*db);
    if (!records) return records.error();
    for (auto record : *records) {
      if (record.directory != dir) continue;
      record.updated_at = models::now_utc();
      auto stored = upsert_plugin(app, record, models::UpdateSourcePlugin{});
      if (!stored) return stored.error();
    }
    return std::nullopt;
  };
  // The stamping does database work and so runs on the blocking pool. The pool's function only
  // refers to stamp, which lives in this frame until the await is over.
  auto stamping = shell::run_blocking(app.runtime(), [&stamp] { return stamp(); });
  auto failed = co_await std::move(stamping);
  if (failed) co_return std::unexpected(AppError(*failed));
  // A silent reload still updates the records and reports their failures; only the toast is
  // skipped.
  if (silent) co_return no_reply();
  plugins::ShowToastRequest toast;
  toast.message = fmt::format("Reloaded plugin {}@{}", plugin.metadata().name, plugin.metadata().version);
  toast.icon = plugins::Icon(plugins::IconName::Info);
  toast.timeout = 5000;
  auto noticing = notice(app, plugin, context, make_payload(payload::ShowToastRequest{toast}));
  co_return co_await std::move(noticing);
}

// ---- rendering, sending, cookies ----

// What the window of a plugin's context shows, read from the database.
struct WindowRecords {
  models::Workspace workspace;
  std::optional<std::string> environment_id;
};

// The workspace is required, because it is the boundary for everything a plugin may render or
// send, while the environment is optional. A window without a workspace therefore fails here,
// before any record is looked at.
std::expected<WindowRecords, AppError> window_records(const shell::App& app, const shell::Window& window) {
  auto workspace = window::workspace_from_window(app, window);
  if (!workspace) return std::unexpected(AppError::generic("Failed to get workspace_id from window URL"));
  std::optional<std::string> environment_id;
  if (auto environment = window::environment_from_window(app, window)) environment_id = environment->id;
  return WindowRecords{std::move(*workspace), std::move(environment_id)};
}

// The window's records and the environment chain for `folder_id`, nearest first.
struct RenderScope {
  WindowRecords records;
  std::vector<models::Environment> chain;
};

std::expected<RenderScope, AppError> render_scope(const shell::App& app, const shell::Window& window,
                                                  const std::optional<std::string>& folder_id) {
  auto records = window_records(app, window);
  if (!records) return std::unexpected(std::move(records.error()));
  auto chain = read_db(app, [&](models::ClientDbReader& db) {
    // The views point into folder_id and records, both of which outlive this synchronous read. An
    // absent folder or environment is passed on as an empty optional, so the chain is resolved
    // from what remains.
    std::optional<std::string_view> folder;
    if (folder_id) folder = *folder_id;
    std::optional<std::string_view> environment;
    if (records->environment_id) environment = *records->environment_id;
    return models::resolve_environments(db, records->workspace.id, folder, environment);
  });
  if (!chain) return std::unexpected(std::move(chain.error()));
  return RenderScope{std::move(*records), std::move(*chain)};
}

// A plugin renders and sends only what its window's workspace holds: the request it names when
// stored, its workspace, and its folder with every folder above it (their environments, secrets,
// authentication and headers would go into the result).
std::expected<void, AppError> check_named_records(const shell::App& app, const std::string& workspace,
                                                  std::string_view what, const std::string& request_id,
                                                  const std::string& request_workspace,
                                                  const std::optional<std::string>& folder_id) {
  // An empty workspace on the request passes this test, since a request built by a plugin need not
  // name one; its id and folder are still checked below. A workspace that is named must equal the
  // window's.
  if (!request_workspace.empty() && request_workspace != workspace) {
    return std::unexpected(AppError::generic(core::outside_workspace("Workspace", request_workspace)));
  }
  auto refusal = read_db(app, [&](models::ClientDbReader& db) {
    return core::named_records_refusal(db, workspace, what, request_id, folder_id);
  });
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  // Two levels again: the outer result says whether the database could be read, and the inner
  // optional holds the text of a refusal. Only an empty inner value lets the request through.
  if (*refusal) return std::unexpected(AppError::generic(std::move(**refusal)));
  return {};
}

// The render scope of a request a plugin names, once its records are found to be the window's.
template <class Request>
std::expected<RenderScope, AppError> checked_render_scope(const shell::App& app, const shell::Window& window,
                                                          std::string_view what, const Request& request) {
  // The window's records are read first because the check needs their workspace id. The scope is
  // resolved only after the check has passed, so the environments of a foreign folder are not
  // loaded for a refused request.
  auto records = window_records(app, window);
  if (!records) return std::unexpected(std::move(records.error()));
  auto allowed = check_named_records(app, records->workspace.id, what, request.id, request.workspace_id,
                                     request.folder_id);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  return render_scope(app, window, request.folder_id);
}

AppError template_failure(const templates::TemplateError& error) {
  return AppError::wrapped(AppErrorKind::TemplateError, error.message(), error.message());
}

asio::awaitable<HostReply> render_http(shell::App app, PluginContext context, plugins::RenderHttpRequestRequest request) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) co_return std::unexpected(std::move(window.error()));
  // The lambda captures by reference, which works because window, app and request live in this
  // coroutine's frame and the await does not finish before the pool has run it.
  auto scope = co_await shell::run_blocking(app.runtime(), [&] {
    return checked_render_scope(app, *window, "HTTP request", request.http_request);
  });
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // The callback takes the plugin's context and purpose, and the render refers to it until it
  // finishes; as a local of this frame it lasts across the await.
  WindowTemplateCallback callback(app, context, request.purpose);
  auto rendering = templates::render_http_request(request.http_request, std::move(scope->chain), callback,
                                                  templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(template_failure(rendered.error()));
  co_return reply(make_payload(payload::RenderHttpRequestResponse{{std::move(*rendered)}}));
}

// A gRPC request's template texts: address, service, method, message, metadata and the
// authentication values; disabled metadata rows dropped.
asio::awaitable<std::expected<models::GrpcRequest, templates::TemplateError>> render_grpc(
    models::GrpcRequest request, templates::VariableMap vars, templates::TemplateCallback& callback) {
  const auto policy = templates::RenderErrorPolicy::fail;
  // Each render is made in its own statement and then awaited: g++ 12 destroys some temporaries
  // of a co_await expression twice.
  auto render_in_place = [&](std::string& field) -> asio::awaitable<std::optional<templates::TemplateError>> {
    // The result's sense is the reverse of the usual one: an optional holding an error means
    // failure, and an empty one means the field was replaced. On failure the field keeps its
    // template text.
    auto rendering = templates::render_template(field, vars, callback, policy);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::move(rendered.error());
    field = std::move(*rendered);
    co_return std::nullopt;
  };
  std::vector<std::string*> fields{&request.url, &request.message};
  if (request.service) fields.push_back(&*request.service);
  if (request.method) fields.push_back(&*request.method);
  // Rows are removed before any address is taken, because erase_if shifts the remaining rows and
  // would leave earlier pointers on the wrong ones. With rows a, b and c and b disabled, two rows
  // remain and add four pointers; with url, message, service and method that makes eight fields.
  std::erase_if(request.metadata, [](const models::HttpRequestHeader& entry) { return !entry.enabled; });
  for (auto& entry : request.metadata) {
    fields.push_back(&entry.name);
    fields.push_back(&entry.value);
  }
  // Fields are rendered one after another and the first failure ends the whole render with its
  // error, so a partly rendered request is never returned.
  for (std::string* field : fields) {
    auto rendering = render_in_place(*field);
    auto failed = co_await std::move(rendering);
    if (failed) co_return std::unexpected(std::move(*failed));
  }
  // Authentication values have no fixed shape, so the map goes through JSON, where the renderer
  // can reach nested strings, and is converted back afterwards.
  codec::Json authentication(request.authentication);
  auto rendering = templates::render_json_value(std::move(authentication), vars, callback, policy);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));
  request.authentication = rendered->get<models::AuthenticationMap>();
  co_return request;
}

asio::awaitable<HostReply> render_grpc_request(shell::App app, PluginContext context, plugins::RenderGrpcRequestRequest request) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) co_return std::unexpected(std::move(window.error()));
  auto scope = co_await shell::run_blocking(app.runtime(), [&] {
    return checked_render_scope(app, *window, "gRPC request", request.grpc_request);
  });
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  WindowTemplateCallback callback(app, context, request.purpose);
  auto rendering = render_grpc(std::move(request.grpc_request), models::make_vars_hashmap(std::move(scope->chain)), callback);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(template_failure(rendered.error()));
  co_return reply(make_payload(payload::RenderGrpcRequestResponse{{std::move(*rendered)}}));
}

// The folder of the window's current request, when it still exists.
std::optional<std::string> current_request_folder(const shell::App& app, const shell::Window& window) {
  auto request_id = window::request_id_from_window(window);
  if (!request_id) return std::nullopt;
  auto found = read_db(app, [&](models::ClientDbReader& db) { return models::get_any_request(db, *request_id); });
  if (!found) return std::nullopt;
  return std::visit([](const auto& r) { return r.folder_id; }, *found);
}

asio::awaitable<HostReply> template_render(shell::App app, PluginContext context, plugins::TemplateRenderRequest request) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) co_return std::unexpected(std::move(window.error()));
  // No record check is needed here as in the two request renders: the plugin names no record, and
  // the folder comes from the window's own current request.
  auto scope = co_await shell::run_blocking(app.runtime(), [&] {
    return render_scope(app, *window, current_request_folder(app, *window));
  });
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  WindowTemplateCallback callback(app, context, request.purpose);
  const auto vars = models::make_vars_hashmap(std::move(scope->chain));
  auto rendering = templates::render_json_value(std::move(request.data), vars, callback, templates::RenderErrorPolicy::fail);
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return std::unexpected(template_failure(rendered.error()));
  co_return reply(make_payload(payload::TemplateRenderResponse{{std::move(*rendered)}}));
}

// Carries the results of prepare_send from the pool back to send_http. Environment and jar may be
// absent, and response is either a stored record or, for a request without an id, one that exists
// only in memory.
struct SendSetup {
  models::HttpRequest request;
  std::optional<models::Environment> environment;
  std::optional<models::CookieJar> jar;
  models::HttpResponse response;
};

// Everything a plugin's send needs, read and checked before anything is stored.
std::expected<SendSetup, AppError> prepare_send(shell::App& app, const shell::Window& window,
                                                plugins::SendHttpRequestRequest body) {
  auto records = window_records(app, window);
  if (!records) return std::unexpected(std::move(records.error()));
  SendSetup setup{std::move(body.http_request), std::nullopt, std::nullopt, {}};
  models::HttpRequest& request = setup.request;
  const std::string& workspace = records->workspace.id;
  // A request without a workspace adopts the window's. With a window on workspace A, an empty
  // value becomes A and passes, A passes unchanged, and B is refused by the next test.
  if (request.workspace_id.empty()) request.workspace_id = workspace;
  // A plugin sends inside its window's workspace only, whatever record it names.
  if (request.workspace_id != workspace) {
    return std::unexpected(AppError::generic("HTTP request does not belong to the selected workspace"));
  }
  auto allowed = check_named_records(app, workspace, "HTTP request", request.id, request.workspace_id, request.folder_id);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  setup.jar = window::cookie_jar_from_window(app, window);
  // An environment the plugin names is looked up within the window's workspace, and a failed
  // lookup fails the send instead of falling back. Only when none is named is the window's active
  // environment used, which may be none.
  if (body.environment_id) {
    auto environment = read_db(app, [&](models::ClientDbReader& db) {
      return models::get_workspace_environment(db, workspace, *body.environment_id);
    });
    if (!environment) return std::unexpected(std::move(environment.error()));
    setup.environment = std::move(*environment);
  } else {
    setup.environment = window::environment_from_window(app, window);
  }
  setup.response.created_at = models::now_utc();
  setup.response.updated_at = setup.response.created_at;
  setup.response.state = models::HttpResponseState::Initialized;
  // A request without an id has no record to attach a response to, so nothing is stored and the
  // response stays in memory. All checks above have already run, so this early return skips only
  // the storing.
  if (request.id.empty()) return setup;
  setup.response.request_id = request.id;
  setup.response.workspace_id = request.workspace_id;
  // The recorder is given the window as the source of the change. The created record replaces the
  // local one, so the send continues with the response as it was stored.
  models::HttpResponseRecorder recorder(query_manager_state(app), window_source(window),
                                        blob_manager_state(app), app.state<ResponsesDir>().path);
  auto created = recorder.create(setup.response);
  if (!created) return std::unexpected(AppError(created.error()));
  setup.response = std::move(*created);
  return setup;
}

asio::awaitable<HostReply> send_http(shell::App app, PluginContext context, plugins::SendHttpRequestRequest body) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) co_return std::unexpected(std::move(window.error()));
  auto setup = co_await shell::run_blocking(app.runtime(), [&] { return prepare_send(app, *window, std::move(body)); });
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  // Never fired: a plugin's send ends by completing or failing.
  auto [cancel, receiver] = send::cancel_channel();
  auto sending = send_with_managers(*window, setup->request, setup->response, std::move(setup->environment),
                                    std::move(setup->jar), receiver, context);
  SendOutcome outcome = co_await std::move(sending);
  plugins::SendHttpRequestResponse response;
  response.http_response = std::move(outcome.response);
  // The body is bytes, and base64 lets arbitrary bytes travel in a text field. When the send left
  // no body the field stays unset, which differs from an empty body.
  if (outcome.body) response.body = plugins::base64_encode(*outcome.body);
  co_return reply(make_payload(payload::SendHttpRequestResponse{std::move(response)}));
}

// A window without a cookie jar gives an empty list, not an error. Names are listed in jar order
// with repeats, so a name set by two domains appears twice.
HostReply list_cookie_names(const shell::App& app, const PluginContext& context) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) return std::unexpected(std::move(window.error()));
  plugins::ListCookieNamesResponse response;
  if (auto jar = window::cookie_jar_from_window(app, *window)) {
    for (const auto& cookie : jar->cookies) response.names.push_back(cookie.name);
  }
  return reply(make_payload(payload::ListCookieNamesResponse{std::move(response)}));
}

HostReply get_cookie_value(const shell::App& app, const PluginContext& context, const plugins::GetCookieValueRequest& request) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) return std::unexpected(std::move(window.error()));
  plugins::GetCookieValueResponse response;
  if (auto jar = window::cookie_jar_from_window(app, *window)) {
    // The requested domain is normalised once, ahead of the loop. Without a domain the first
    // cookie of that name wins: if the jar holds sid with value 1 for host A and then sid with
    // value 2 for host B, asking for sid gives 1, and asking for sid on B gives 2. No match leaves
    // the value unset, which is still a successful answer.
    std::optional<std::string> domain;
    if (request.domain) domain = http::normalize_domain(*request.domain);
    for (const auto& cookie : jar->cookies) {
      if (cookie.name != request.name) continue;
      if (domain && !http::domain_equals(cookie.domain, *domain)) continue;
      response.value = cookie.value;  // expiry is not looked at: the jar's value as stored
      break;
    }
  }
  return reply(make_payload(payload::GetCookieValueResponse{std::move(response)}));
}

// The host request holds pointers into the event's payload, so the reference is valid only while
// that event is alive and has not been moved. std::get throws if the stored alternative is not T,
// which exposes a case number that does not match its type.
template <class T>
const T& body_of(const core::HostRequest& request) {
  return *std::get<const T*>(request);
}

// Procedures that only read windows and the database run on the blocking pool.
template <class Work>
asio::awaitable<HostReply> blocking(shell::App app, Work work) {
  // The work stays in this frame and the pool gets a reference: run_blocking's co_await holds its
  // function in a temporary, which g++ 12 destroys twice when it owns anything.
  auto running = shell::run_blocking(app.runtime(), [&work] { return work(); });
  auto result = co_await std::move(running);
  co_return result;
}

// Wraps a result that is already known in an awaitable, so every branch of the switch in
// handle_host_request can return the same type.
asio::awaitable<HostReply> ready(HostReply result) { co_return result; }

// Differs from prompt_form in that the plugin's request is answered directly: the one answer from
// ask_front_end becomes the reply, so this operation lasts as long as the prompt is open.
asio::awaitable<HostReply> prompt_text(shell::App app, InternalEvent event, PluginContext context) {
  auto window = find_window_or_any(app, context.label, plugins::debug_form(context));
  if (!window) co_return std::unexpected(std::move(window.error()));
  auto asking = ask_front_end(app, *window, std::move(event));
  auto answer = co_await std::move(asking);
  co_return answer;
}

}  // namespace

// Not a coroutine itself: it picks the procedure and hands back its operation, which holds its
// own copies of what it needs (the routed bodies point into this call's event).
asio::awaitable<HostReply> handle_host_request(shell::App app, InternalEvent event, PluginHandle plugin,
                                               PluginContext context) {
  // The routed value points into this call's event. The asio awaitables returned below start only
  // when awaited, after this function has returned, so each must take its bodies by value or
  // capture copies; a reference passed on would dangle.
  const core::RoutedRequest routed = core::route_request(event.payload);
  const auto* host = std::get_if<core::HostRequest>(&routed);
  if (!host) return ready(no_reply());
  // The case numbers are positions in the HostRequest variant, so adding or reordering
  // alternatives there means renumbering here. The default branch expects UnsupportedRequest to be
  // the one left over; std::get throws for any other.
  switch (host->index()) {
    case 0: return show_toast(app, context, body_of<plugins::ShowToastRequest>(*host));
    case 1: return blocking(app, [app, request = body_of<plugins::CopyTextRequest>(*host)] { return copy_text(app, request); });
    // The event is moved here, which ends the use of the routed pointers. These procedures read
    // their request from the event they now own.
    case 2: return prompt_text(app, std::move(event), std::move(context));
    case 3: return prompt_form(app, std::move(event), std::move(plugin), std::move(context));
    case 4: return render_grpc_request(app, context, body_of<plugins::RenderGrpcRequestRequest>(*host));
    case 5: return render_http(app, context, body_of<plugins::RenderHttpRequestRequest>(*host));
    case 6: return template_render(app, context, body_of<plugins::TemplateRenderRequest>(*host));
    case 7: return send_http(app, context, body_of<plugins::SendHttpRequestRequest>(*host));
    case 8: return open_window(app, std::move(event), std::move(plugin), std::move(context));
    // Runs at once, within this call, because it only looks up the window, checks its owner and
    // asks it to close; ready then carries the finished result.
    case 9: return ready(close_window(app, plugin, body_of<plugins::CloseWindowRequest>(*host)));
    case 10:
      return blocking(app, [app, request = body_of<plugins::OpenExternalUrlRequest>(*host)] {
        return open_external_url(app, request);
      });
    case 11: return blocking(app, [app] { return list_open_workspaces(app); });
    case 12: return blocking(app, [app, context] { return list_cookie_names(app, context); });
    case 13:
      return blocking(app, [app, context, request = body_of<plugins::GetCookieValueRequest>(*host)] {
        return get_cookie_value(app, context, request);
      });
    case 14:
      return blocking(app, [app, request = body_of<plugins::WindowInfoRequest>(*host)] { return window_info(app, request); });
    case 15: return plugin_error_notice(app, plugin, context, body_of<plugins::ErrorResponse>(*host));
    case 16: return reloaded(app, plugin, context, body_of<plugins::ReloadResponse>(*host).silent);
    default: break;
  }
  // A kind the application does not handle is answered with an ErrorResponse naming it, so the
  // plugin that sent it gets a reply instead of waiting.
  const auto& other = std::get<core::UnsupportedRequest>(*host);
  return ready(reply(make_payload(
      payload::ErrorResponse{{"Unsupported plugin request in app host handler: " + other.type}})));
}

asio::awaitable<HostReply> handle_plugin_event(shell::App app, InternalEvent event, PluginHandle plugin) {
  // Copied out so that the context can be used by the core's work and then moved on separately
  // from the event.
  PluginContext context = event.context;
  const std::string plugin_name = plugin.metadata().name;
  // The core's answer, or none with `host` set for the application's kinds.
  struct CoreOutcome {
    HostAnswer answer;
    bool host = false;
  };
  auto outcome = co_await shell::run_blocking(app.runtime(), [&]() -> CoreOutcome {
    // The context's own workspace comes first. Only when it is missing is the workspace taken from
    // the labelled window, and if that fails too the core is given none.
    std::optional<std::string> workspace_id = context.workspace_id;
    if (!workspace_id && context.label) {
      if (auto window = app.get_window(*context.label)) {
        if (auto workspace = window::workspace_from_window(app, *window)) workspace_id = workspace->id;
      }
    }
    models::QueryManager& queries = query_manager_state(app);
    core::StoredResponseBodies bodies(queries, app.state<ResponsesDir>().path);
    auto handled = core::handle_shared_request(queries, bodies, event.payload, plugin_name, workspace_id);
    // Three outcomes are possible. A payload is the finished answer; a host request sets host and
    // is passed on; anything else leaves both empty, so the event is accepted without a reply.
    if (auto* answer = std::get_if<InternalEventPayload>(&handled)) {
      return {HostAnswer{std::make_unique<InternalEventPayload>(std::move(*answer))}, false};
    }
    return {HostAnswer{}, std::holds_alternative<core::HostRequest>(handled)};
  });
  if (!outcome.host) co_return HostReply(std::move(outcome.answer));
  // The event goes on whole and is routed again in handle_host_request, because the routed value
  // from the pool refers to parts of the event and would not survive the move.
  auto handling = handle_host_request(std::move(app), std::move(event), std::move(plugin), std::move(context));
  auto handled = co_await std::move(handling);
  co_return handled;
}

// The task holds the app weakly until it starts, so a queued event does not keep a closing
// application alive. If the app or the sending plugin is already gone, the event is dropped
// without a reply.
asio::awaitable<void> reply_to_plugin_event(shell::WeakApp weak, plugins::PluginManager manager, InternalEvent event) {
  auto app = weak.lock();
  if (!app) co_return;
  auto sender = manager.get_plugin_by_ref_id(event.plugin_ref_id);
  if (!sender) co_return;
  // The event is passed as a copy, because its context, id and plugin reference are needed again
  // below to address the reply.
  auto handling = handle_plugin_event(*app, event, *sender);
  auto handled = co_await std::move(handling);
  std::unique_ptr<InternalEventPayload> answer;
  // A failure is reported three ways: in the log with its debug form, to the user as a toast in
  // all windows, and to the plugin as an ErrorResponse with the short message. The last one
  // matters for a plugin that is waiting on its request.
  if (!handled) {
    const AppError& error = handled.error();
    app_log().warn("Failed to handle plugin event: {}", error.debug());
    plugins::ShowToastRequest toast;
    toast.message = error.message();
    toast.color = plugins::Color::Danger;
    toast.timeout = 30000;
    (void)app->emit_all("show_toast", plugins::serialize_internal_event_payload_to_json(
                                          make_payload(payload::ShowToastRequest{toast})));
    answer = std::make_unique<InternalEventPayload>(make_payload(payload::ErrorResponse{{error.message()}}));
  } else {
    answer = std::move(handled->payload);
  }
  if (!answer) co_return;
  // A fresh lookup: the plugin may have gone meanwhile.
  auto plugin = manager.get_plugin_by_ref_id(event.plugin_ref_id);
  if (!plugin) {
    app_log().warn("Failed to reply to plugin manager: {}", plugins::Error::plugin_not_found(event.plugin_ref_id).debug());
    co_return;
  }
  // The event's id is given as the reply id, which is how the plugin pairs the answer with the
  // request it sent.
  auto sending = plugin->send(plugin->build_event(event.context, *answer, event.id));
  auto sent = co_await std::move(sending);
  if (sent) co_return;
  app_log().warn("Failed to reply to plugin manager: {}", sent.error().debug());
  // An answer larger than the connection takes: the plugin is told why, rather than waiting.
  if (sent.error().kind() != plugins::ErrorKind::PluginErr) co_return;
  const InternalEventPayload refused = make_payload(payload::ErrorResponse{{sent.error().message()}});
  auto telling = plugin->send(plugin->build_event(event.context, refused, event.id));
  auto told = co_await std::move(telling);
  if (!told) app_log().warn("Failed to reply to plugin manager: {}", told.error().debug());
}

}  // namespace quib::app_client::plugin_events
