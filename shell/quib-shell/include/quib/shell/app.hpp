// The headless desktop shell: the application handle with its state registry, windows kept as
// records, events to windows and to in-process listeners, add-ons with set-up hooks and
// commands, and the main-thread loop that runs until an exit is requested. The front end of a
// window is any IPC client attached to its label (ipc.hpp); this header carries no Asio.
//
// Thread-safety: every member of App and Window may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quib::shell {

class App;
class Runtime;
struct AppInner;
struct WindowState;

// The shell's own error. message() is the text alone; the application prefixes its name.
struct ShellError {
  std::string text;
  const std::string& message() const { return text; }
  // ShellError("...")
  std::string debug() const;
};

// Stops the program with "state not managed for type <name>": borrowing a service that set-up
// never registered is a wiring fault, not something a caller can recover from.
[[noreturn]] void missing_state(const std::type_info& type);

// Sizes and places as the platform reports them, in physical pixels.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A screen. The first of the list is the primary one.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// Logical pixels throughout (physical ones divided by the window's scale factor).
struct WindowConfig {
  std::string label;
  std::string url = "/";
  std::string title;
  double width = 1100;  // inner size
  double height = 600;
  // The outer position; none: centred on the primary monitor.
  std::optional<std::pair<double, double>> position;
  bool visible = true;
  bool maximized = false;
  bool decorations = true;
  // Takes the focus when no other window has it, as the first window of a run does. Off for a
  // window that stands in for no one's desktop (an in-process call's).
  bool focus = true;
  // The smallest inner size the user (or set_size) can give the window.
  double min_width = 0;
  double min_height = 0;
  // Run by the page's main frame before any script of its own.
  std::vector<std::string> initialization_scripts;
  // The web view's own data directory (cookies, storage); empty: the shared one.
  std::string data_directory;
};

// A snapshot of a window's record.
struct WindowInfo {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool focused = false;
  bool closed = false;
  bool visible = true;
  bool maximized = false;
  bool minimized = false;
  bool decorations = true;
  bool devtools_open = false;
  double scale_factor = 1.0;
  double zoom = 1.0;          // the page's zoom factor
  std::string theme = "light";  // as the platform last reported it
  double min_width = 0;
  double min_height = 0;
  std::vector<std::string> initialization_scripts;
  std::string data_directory;
};

// What happens to a window, as its event handlers hear it. Sizes and positions are physical.
enum class WindowEventKind : std::uint8_t {
  Resized,             // `size`: the new inner size
  Moved,               // `position`: the new outer position
  CloseRequested,      // the window closes right after its handlers ran
  Destroyed,
  Focused,             // `focused`: gained (true) or lost (false)
  ScaleFactorChanged,  // `scale_factor`
  ThemeChanged,        // `theme`: "light" or "dark"
};
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size = {};
  PhysicalPosition position = {};
  bool focused = false;
  double scale_factor = 1.0;
  std::string theme = {};
};

class Window;
using HandlerId = std::uint64_t;
// Called on the thread that caused the event, outside the shell's locks: a handler may use the
// shell freely, close windows included.
using WindowEventHandler = std::function<void(const Window& window, const WindowEvent& event)>;

// ---- menus: data the front end draws, and the identifiers of chosen items ----

enum class PredefinedMenuItem : std::uint8_t {
  CloseWindow, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, About,
};
struct AboutMetadata {
  std::string name;
  std::string version;
  std::string copyright;
  std::vector<std::string> authors;
};
struct MenuItem {
  std::string id;           // what a choice of a custom item reports
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+=": Control here
  bool enabled = true;
  bool separator = false;
  std::optional<PredefinedMenuItem> predefined;  // the platform's item of that kind
  std::optional<AboutMetadata> about;            // for PredefinedMenuItem::About
};
struct Submenu {
  std::string id;
  std::string text;
  std::vector<MenuItem> items;
};
struct Menu {
  std::vector<Submenu> submenus;
};
// The shell's reserved identifiers of the window and help submenus.
inline constexpr std::string_view kWindowSubmenuId = "__WINDOW_SUBMENU__";
inline constexpr std::string_view kHelpSubmenuId = "__HELP_SUBMENU__";

// The platform's item of `kind`, with its own text and shortcut.
MenuItem predefined_item(PredefinedMenuItem kind, std::optional<AboutMetadata> about = std::nullopt);

using MenuHandler = std::function<void(const std::string& item_id)>;

// ---- message dialogs ----

enum class DialogKind : std::uint8_t { Info, Warning, Error };
struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  // The confirming and cancelling buttons' labels; none: a single OK button.
  std::optional<std::pair<std::string, std::string>> buttons;
};
// Shows the dialog and waits for the answer: true for the confirming (or OK) button, false for
// the other one or a dialog closed without a choice.
using DialogPresenter = std::function<bool(const MessageDialog& dialog)>;
// The events of the default presenter: "dialog://message" to every window with {id, title,
// message, kind, buttons}; the front end answers with the event named `id`, payload true or false.
inline constexpr std::string_view kDialogEvent = "dialog://message";

// In-process events the shell raises about its windows, for the listeners of `App::listen`
// (front ends do not get them): a window closed (payload: its label as a JSON string), and a
// window whose URL changed (payload: {"label": ..., "url": ...}).
inline constexpr std::string_view kWindowClosedEvent = "quib://window-closed";
inline constexpr std::string_view kWindowNavigatedEvent = "quib://window-navigated";

// Events a front end sends for what happens to its window, as a platform would report it:
// {"label"} focused (also when the shell thinks it has the focus already: the user may have come
// back from another program), {"label", "width", "height"} resized by the user (logical pixels),
// {"label", "theme"} the system's theme changed, {"id"} a menu item chosen, {"label", "url"} the
// page went to another URL (its own routing, a link).
inline constexpr std::string_view kFrontEndFocusEvent = "quib://focus";
inline constexpr std::string_view kFrontEndResizeEvent = "quib://resize";
inline constexpr std::string_view kFrontEndThemeEvent = "quib://theme";
inline constexpr std::string_view kFrontEndMenuEvent = "quib://menu";
inline constexpr std::string_view kFrontEndNavigateEvent = "quib://navigate";

// Events the shell sends a window's front ends about their window, as a platform's web view
// hears them (in-process listeners do not): the inner size {"width", "height"} and the outer
// position {"x", "y"} in physical pixels, a close request and the end of the window (null),
// focus gained or lost (true, false), the scale factor {"scaleFactor"}, the theme ("light",
// "dark"), the URL the window was navigated to {"url"}; and, first thing when a front end
// attaches, the window's initialization scripts (a list of texts) when it has any, for the page
// to run before any script of its own.
inline constexpr std::string_view kResizedEvent = "quib://resized";
inline constexpr std::string_view kMovedEvent = "quib://moved";
inline constexpr std::string_view kCloseRequestedEvent = "quib://close-requested";
inline constexpr std::string_view kDestroyedEvent = "quib://destroyed";
inline constexpr std::string_view kFocusChangedEvent = "quib://focused";
inline constexpr std::string_view kScaleChangedEvent = "quib://scale-changed";
inline constexpr std::string_view kThemeChangedEvent = "quib://theme-changed";
inline constexpr std::string_view kNavigatedEvent = "quib://navigated";
inline constexpr std::string_view kInitializationScriptsEvent = "quib://initialization-scripts";

// The rule for event names: at least one character, each a letter or digit of any script, '-',
// '/', ':' or '_'. Names outside it are never emitted; the error says why.
[[nodiscard]] std::expected<void, ShellError> check_event_name(std::string_view name);

// A handle to one window; copies refer to the same window. Operations on a closed window fail
// with ShellError "window closed" (or are ignored where they return nothing). The operations a
// user performs on a real window (resizing, moving, maximizing, closing) are here too, so that
// tests and front ends can act as the user; each raises the window events it would raise.
class Window {
 public:
  const std::string& label() const;
  WindowInfo info() const;
  std::string url() const;
  // A navigation: the page now shows `url`. When it changed, raises kWindowNavigatedEvent and
  // tells the window's front ends (kNavigatedEvent).
  void set_url(std::string url);
  void set_title(std::string title);
  void set_decorations(bool decorations);
  // The page's zoom factor (1 is actual size); kept for the page to apply.
  void set_zoom(double zoom);
  // The inner size in logical pixels, no smaller than the minimum; raises Resized.
  void set_size(double width, double height);
  // The inner size in physical pixels; raises Resized.
  void set_physical_size(std::uint32_t width, std::uint32_t height);
  // The outer position in logical pixels; raises Moved (and ScaleFactorChanged when the window
  // lands on a monitor of another scale).
  void set_position(double x, double y);
  void maximize();
  void unmaximize();
  void minimize();
  void unminimize();
  void show();
  void hide();
  // The system's theme as the window's platform reports it ("light", "dark"): kept, and
  // ThemeChanged raised.
  void set_theme(std::string theme);
  // Gives the window the focus; raises Focused (lost, then gained) when it did not have it.
  [[nodiscard]] std::expected<void, ShellError> focus();
  // The platform's report that the window gained the focus: as focus(), but Focused is raised
  // even when the shell already counted it focused (the user came back from another program).
  void focus_gained();
  // A close request: the handlers hear CloseRequested, then the window is destroyed (Destroyed,
  // and kWindowClosedEvent once).
  void close();
  bool is_closed() const;

  // The platform's queries, as they can fail on a window that is gone.
  [[nodiscard]] std::expected<double, ShellError> scale_factor() const;
  [[nodiscard]] std::expected<PhysicalSize, ShellError> inner_size() const;
  [[nodiscard]] std::expected<PhysicalPosition, ShellError> inner_position() const;
  [[nodiscard]] std::expected<PhysicalPosition, ShellError> outer_position() const;
  [[nodiscard]] std::expected<bool, ShellError> is_maximized() const;
  [[nodiscard]] std::expected<bool, ShellError> is_minimized() const;
  [[nodiscard]] std::expected<bool, ShellError> is_focused() const;
  [[nodiscard]] std::expected<bool, ShellError> is_visible() const;

  // The page: a script for the front end to run ("quib://eval" with the script as payload), and
  // its developer tools.
  [[nodiscard]] std::expected<void, ShellError> eval(std::string_view script) const;
  void open_devtools();
  void close_devtools();
  bool is_devtools_open() const;

  // The window's menu bar; replaces any earlier one.
  [[nodiscard]] std::expected<void, ShellError> set_menu(Menu menu);
  std::optional<Menu> menu() const;

  HandlerId on_window_event(WindowEventHandler handler);
  void remove_window_event_handler(HandlerId id);

  // Sends {event, payload} to the front ends attached to this window, and to those of windows
  // whose front ends listen for `event` aimed at this window or at any (App::listen_front_end).
  // Fails on a closed window and on a name outside the rule.
  [[nodiscard]] std::expected<void, ShellError> emit(std::string_view event, std::string payload_json) const;
  App app() const;
  // The application, or none when it is gone or shutting down: for tasks that may be woken while
  // the runtime is torn down.
  std::optional<App> live_app() const;

 private:
  friend class App;
  friend struct AppInner;
  Window(std::shared_ptr<WindowState> state, std::weak_ptr<AppInner> app)
      : state_(std::move(state)), app_(std::move(app)) {}
  void raise(const WindowEvent& event) const;
  // Focus to this window; Focused raised when it was not focused, or always with `reported`.
  void take_focus(bool reported) const;
  void changed_geometry(bool resized, bool moved) const;
  std::shared_ptr<WindowState> state_;
  std::weak_ptr<AppInner> app_;
};

// Where window events leave the process: the IPC server.
class FrontEnd {
 public:
  // One event's text: its envelope around its payload, which goes out as its sender built it
  // rather than copied into the envelope; shared by every window it goes to, not copied for each.
  struct EventText {
    std::string head;  // {"event":...,"payload":
    std::string payload;
    static constexpr std::string_view tail = "}";
    std::size_t size() const { return head.size() + payload.size() + tail.size(); }
    std::string whole() const { return head + payload + std::string(tail); }
  };
  using Message = std::shared_ptr<const EventText>;
  virtual ~FrontEnd() = default;
  // `message` is the complete {event, payload} text; an empty label means every window. The front
  // end lets go of it once each window has written it or gone.
  virtual void send_event(std::string_view label, Message message) = 0;
  // The same for a sender that waits (App::emit_all_and_wait): `taken` is let go of once each
  // window has taken the event into its own queue (or refused it, or gone), not once written;
  // a window that reads may hold it while its queue is long, to keep the sender to its pace, but
  // not one that takes nothing. By default it goes with the message.
  virtual void send_event(std::string_view label, Message message, std::shared_ptr<void> taken) {
    const EventText* text = message.get();
    send_event(label, Message(text, [message = std::move(message), taken = std::move(taken)](const EventText*) {}));
  }
  // The longest message the front ends take in one piece. A sender of a list splits it into
  // events within this; an event longer than that is still sent, whole.
  virtual std::size_t max_message_bytes() const { return std::numeric_limits<std::size_t>::max(); }
  // Whether any front end is attached at all (the default dialog presenter asks).
  virtual bool has_clients() const { return false; }
};

// A call's arguments. The IPC server hands them over as the JSON text of the message they came
// in, borrowed (the message's buffer lives as long as `owner`), with the spans of the object's
// members, so that a large payload reaches the command that reads it without becoming a value
// tree first. In-process callers give a value. The value of text arguments is parsed the first
// time it is asked for. Used by one thread at a time, as the invocation is.
class CallArgs {
 public:
  struct Member {
    std::string_view key;    // as written (no escapes)
    std::string_view value;  // its JSON text
  };
  CallArgs(std::shared_ptr<nlohmann::json> value);  // NOLINT: in-process callers pass a value
  CallArgs(std::shared_ptr<const void> owner, std::string_view text, std::vector<Member> members);

  bool is_text() const { return !value_; }
  // Text arguments: the JSON text of member `key` (the last of repeated ones, as a parser keeps
  // it); none when absent, and always none for value arguments.
  std::optional<std::string_view> member(std::string_view key) const;
  // What keeps the text alive, for a part of it handed on (null for value arguments).
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // The value, parsed from the text the first time.
  nlohmann::json& operator*();
  nlohmann::json* operator->() { return &**this; }
  const std::shared_ptr<nlohmann::json>& shared();

 private:
  std::shared_ptr<nlohmann::json> value_;
  std::shared_ptr<const void> owner_;
  std::string_view text_;
  std::vector<Member> members_;
};

// One call from a front end. `reply` may be called once, from any thread: with the reply's JSON
// text, or with the error's JSON text.
struct Invocation {
  Window window;
  std::string cmd;
  CallArgs args;
  std::function<void(std::expected<std::string, std::string>)> reply;
  // An event for the caller alone, written before its reply on the caller's own connection (a
  // call's warnings: the other front ends of its window are not told). Callable from any
  // thread, before `reply`; empty when the call came another way.
  std::function<void(std::string_view event, std::string payload_json)> tell_caller = {};
  // Stopped when the caller's connection ends before the reply (its process killed, its terminal
  // closed): nobody is left to hear the reply, nor to cancel what the call started. Never stopped
  // when the call came another way.
  std::stop_token caller_gone = {};
  // Stopped when the caller's connection ends, whenever that is, after the reply too: for what
  // a call leaves running that its caller asked to end with it. Never stopped when the call came
  // another way.
  std::stop_token caller_session = {};
};
// Returns false to decline the call; the shell then answers "command <cmd> not found".
using InvokeHandler = std::function<bool(Invocation&)>;

using AddonCommand = std::function<std::expected<std::string, std::string>(
    const Window& window, const nlohmann::json& args)>;
// A command that answers later, from any thread: for work that must not hold up the front end's
// connection (a dialog, a slow enumeration). `reply` is called once, as Invocation::reply.
using AsyncAddonCommand = std::function<void(
    const Window& window, std::shared_ptr<nlohmann::json> args,
    std::function<void(std::expected<std::string, std::string>)> reply)>;

struct Addon {
  std::string name;
  // Runs when the application is built, in registration order; an error stops the build.
  std::function<std::expected<void, std::string>(App&)> setup;
  // Called by the front end as "plugin:<name>|<command>".
  std::map<std::string, AddonCommand, std::less<>> commands;
  std::map<std::string, AsyncAddonCommand, std::less<>> async_commands = {};
};

enum class RunEvent : std::uint8_t { Ready, ExitRequested, Exit };

using ListenerId = std::uint64_t;
using Listener = std::function<void(ListenerId id, const std::string& payload_json)>;
// Told of an in-process event that no listener heard, with the event's name.
using UnheardHandler = std::function<void(std::string_view event, const std::string& payload_json)>;

struct AppPaths {
  std::string data_dir;
  std::string log_dir;
  std::string resource_dir;
};

// What the application says of itself, registered by its set-up: the "app" add-on answers with
// it, and the path add-on places the application's configuration and cache under `identifier`.
struct AppIdentity {
  std::string identifier;
  std::string name;
  std::string version;
};

// The application handle. Copies share one application.
class App {
 public:
  // A new application with its runtime (worker threads start at once).
  static App create(AppPaths paths, std::size_t worker_threads = 2,
                    std::size_t blocking_threads = 4);

  // ---- state registry: one value per type; the first registration of a type wins ----
  template <class T>
  bool manage(T value) {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::move(value));
  }
  template <class T>
  T& state() const {
    return *static_cast<T*>(find_state(typeid(T), true).get());
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T), false));
  }

  // ---- windows ----
  [[nodiscard]] std::expected<Window, ShellError> create_window(WindowConfig config);
  std::optional<Window> get_window(std::string_view label) const;
  // The open windows by label, a fresh snapshot.
  std::map<std::string, Window> windows() const;
  // The focused window, if any.
  std::optional<Window> focused_window() const;
  // Every window's events, after the window's own handlers (the run-event hooks of the
  // application and its add-ons).
  HandlerId on_window_event(WindowEventHandler handler);
  void remove_window_event_handler(HandlerId id);

  // ---- monitors ----
  // The screens, primary first. By default one 1920x1080 screen at scale 1. Windows take the
  // scale factor of the screen their position lies on (the primary's when none), and those whose
  // factor changes hear ScaleFactorChanged.
  void set_monitors(std::vector<Monitor> monitors);
  // Fails when no screen is known (an empty list was set).
  [[nodiscard]] std::expected<std::vector<Monitor>, ShellError> available_monitors() const;

  // ---- the event loop ----
  // Runs `task` on the shell's event loop (one serial executor of the runtime: tasks run one at a
  // time, in order). Fails once the application is shutting down.
  [[nodiscard]] std::expected<void, ShellError> run_on_main_thread(std::function<void()> task) const;
  // The same once `delay` has passed (a timer of the runtime; dropped at shutdown).
  [[nodiscard]] std::expected<void, ShellError> run_on_main_thread_after(std::chrono::milliseconds delay,
                                                                         std::function<void()> task) const;

  // ---- menus ----
  // The menu-event handler of the window `label`; a later one for the same label replaces it,
  // and it goes with its window.
  void set_menu_handler(const std::string& label, MenuHandler handler);
  // A menu choice: the platform reports it to every window's handler.
  void menu_event(const std::string& item_id) const;
  // A key combination ("Ctrl+=") pressed in window `label`: the item of its menu with that
  // accelerator is chosen (a custom item as a menu event, a predefined one by its action).
  // False when the menu has no such item.
  bool press_accelerator(std::string_view label, std::string_view accelerator);

  // ---- dialogs ----
  // Replaces the default presenter (which asks the front ends over IPC, and answers false at
  // once when none is attached).
  void set_dialog_presenter(DialogPresenter presenter);
  // Shows the dialog and calls `answered` once with the answer, on a runtime thread, holding no
  // thread while the user decides. Dropped unanswered when the runtime stops at shutdown.
  void ask_message_dialog(const MessageDialog& dialog, std::function<void(bool)> answered);
  // Blocks the calling thread until the dialog is answered: never call it on a runtime worker.
  bool show_message_dialog(const MessageDialog& dialog);

  // ---- restart ----
  // Notes that the program is to start again once it has exited, then requests the exit.
  void restart();
  bool restart_requested() const;

  // ---- events ----
  // Every emit fails, reaching no one, when `event` is outside the rule of check_event_name.
  // To every window's front ends and to the in-process listeners of `event`.
  [[nodiscard]] std::expected<void, ShellError> emit_all(
      std::string_view event, std::string payload_json) const;
  // As emit_all, then waits until every front end has taken the event into its own queue or let
  // it go (a window gone, its queue past its bound, the server stopped), or until `stop` is
  // asked: each window's queue is its own and bounded in bytes, a long one of a window that reads
  // holds the sender to its pace, and one that pauses holds no one. Blocks: for threads of their
  // own, never a runtime worker.
  [[nodiscard]] std::expected<void, ShellError> emit_all_and_wait(
      std::string_view event, std::string payload_json, std::stop_token stop) const;
  // The longest payload text one `event` carries to the front ends in one message; with none
  // attached, no bound.
  std::size_t event_payload_limit(std::string_view event) const;
  // To the front ends of window `label` (as Window::emit) and to the in-process listeners; fails
  // when no window has that label.
  [[nodiscard]] std::expected<void, ShellError> emit_to(std::string_view label, std::string_view event,
                                                        std::string payload_json) const;
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);
  // The in-process listeners registered now: all of them, or those of `event`.
  std::size_t listener_count() const;
  std::size_t listener_count(std::string_view event) const;
  // Hears the in-process events that reach no listener and whose name begins with `prefix`: how
  // work that listens only while it runs still answers an event that comes after it ended. One
  // handler a prefix (a later one replaces it); at most one handler hears an event, the one of
  // the longest matching prefix. Dropped at shutdown.
  void on_unheard(std::string prefix, UnheardHandler handler);
  // An event from a front end: delivered to the in-process listeners only.
  void trigger(std::string_view event, const std::string& payload_json) const;
  // A front end's listener, as the event add-on's `listen` registers it: the front ends of window
  // `label` also get `event` when it is emitted to window `target`, or to any window when there is
  // no target (events emitted to every window reach every front end anyway). Removed by its id,
  // or with its window. Fails for a name outside the rule.
  [[nodiscard]] std::expected<ListenerId, ShellError> listen_front_end(std::string label, std::string event,
                                                                       std::optional<std::string> target);
  void unlisten_front_end(ListenerId id);

  // ---- add-ons, commands ----
  // Besides the add-ons added here, every application has the shell's own, as the platform's
  // built-in areas: "app", "event", "path", "webview" and "window".
  void add_addon(Addon addon);
  void set_setup(std::function<std::expected<void, std::string>(App&)> setup);
  void set_invoke_handler(InvokeHandler handler);
  void set_front_end(std::shared_ptr<FrontEnd> front_end);
  // Runs the add-ons' set-up hooks in order, then the set-up step. The first error is returned.
  [[nodiscard]] std::expected<void, std::string> build();
  // Routes a front end's call: add-on commands, else the invoke handler. Always answers.
  void invoke(Invocation invocation) const;
  // The names of the add-ons added, in order (the shell's own are not among them).
  std::vector<std::string> addon_names() const;

  // ---- run ----
  // Blocks the calling (main) thread: Ready first, then waits for an exit request, then
  // ExitRequested and Exit. Returns the exit code.
  int run(std::function<void(App&, RunEvent)> on_event);
  void request_exit(int code);

  const AppPaths& paths() const;
  Runtime& runtime() const;

  // Stops the runtime's threads, then drops the front end, the listeners and every registered
  // service. Idempotent.
  void shutdown();
  bool is_shutting_down() const;

  bool operator==(const App& other) const { return inner_ == other.inner_; }

 private:
  friend class Window;
  friend class WeakApp;
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  void listen_to_front_ends();
  // The one road of events to front ends (and, with `in_process`, to the in-process listeners):
  // the name is checked before anyone hears it. No `label`: every window.
  // `sent`, when given, is let go of once the front ends have let go of the message.
  [[nodiscard]] std::expected<void, ShellError> deliver(std::optional<std::string_view> label, std::string_view event,
                                                        std::string payload_json, bool in_process,
                                                        std::shared_ptr<void> sent = nullptr) const;
  bool manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(const std::type_info& type, bool required) const;
  std::shared_ptr<AppInner> inner_;
};

// A handle that does not keep the application alive: for work queued on the application's own
// runtime, which would otherwise hold it in a cycle.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app) : inner_(app.inner_) {}
  std::optional<App> lock() const {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return App(std::move(inner));
  }

 private:
  std::weak_ptr<AppInner> inner_;
};

// {"event":...,"payload":...}; `payload_json` must be JSON text.
std::string event_message(std::string_view event, std::string_view payload_json);

}  // namespace quib::shell
