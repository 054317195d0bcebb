// The headless desktop shell: the application handle with its state registry, windows kept as
// records, events to windows and to in-process listeners, add-ons with set-up hooks and
// commands, and the main-thread loop that runs until an exit is requested. The front end of a
// window is any IPC client attached to its label (ipc.hpp); this header carries no Asio.
//
// Thread-safety: every member of App and Window may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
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

struct WindowConfig {
  std::string label;
  std::string url = "/";
  std::string title;
  double width = 1100;
  double height = 600;
  double x = 0;
  double y = 0;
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
};

// In-process events the shell raises about its windows, for the listeners of `App::listen`
// (front ends do not get them): a window closed (payload: its label as a JSON string), and a
// window whose URL changed (payload: {"label": ..., "url": ...}).
inline constexpr std::string_view kWindowClosedEvent = "quib://window-closed";
inline constexpr std::string_view kWindowNavigatedEvent = "quib://window-navigated";

// A handle to one window; copies refer to the same window. Operations on a closed window fail
// with ShellError "window closed" (or are ignored where they return nothing).
class Window {
 public:
  const std::string& label() const;
  WindowInfo info() const;
  std::string url() const;
  // Raises kWindowNavigatedEvent when the URL changes.
  void set_url(std::string url);
  void set_title(std::string title);
  void set_size(double width, double height);
  [[nodiscard]] std::expected<void, ShellError> focus();
  // Raises kWindowClosedEvent once.
  void close();
  bool is_closed() const;
  // Sends {event, payload} to the front ends attached to this window.
  [[nodiscard]] std::expected<void, ShellError> emit(std::string_view event, std::string payload_json) const;
  App app() const;

 private:
  friend class App;
  friend struct AppInner;
  Window(std::shared_ptr<WindowState> state, std::weak_ptr<AppInner> app)
      : state_(std::move(state)), app_(std::move(app)) {}
  std::shared_ptr<WindowState> state_;
  std::weak_ptr<AppInner> app_;
};

// Where window events leave the process: the IPC server.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // `message` is the complete {event, payload} text; an empty label means every window.
  virtual void send_event(std::string_view label, std::string message) = 0;
};

// One call from a front end. `reply` may be called once, from any thread: with the reply's JSON
// text, or with the error's JSON text.
struct Invocation {
  Window window;
  std::string cmd;
  std::shared_ptr<nlohmann::json> args;
  std::function<void(std::expected<std::string, std::string>)> reply;
};
// Returns false to decline the call; the shell then answers "command <cmd> not found".
using InvokeHandler = std::function<bool(Invocation&)>;

using AddonCommand = std::function<std::expected<std::string, std::string>(
    const Window& window, const nlohmann::json& args)>;

struct Addon {
  std::string name;
  // Runs when the application is built, in registration order; an error stops the build.
  std::function<std::expected<void, std::string>(App&)> setup;
  // Called by the front end as "plugin:<name>|<command>".
  std::map<std::string, AddonCommand, std::less<>> commands;
};

enum class RunEvent : std::uint8_t { Ready, ExitRequested, Exit };

using ListenerId = std::uint64_t;
using Listener = std::function<void(ListenerId id, const std::string& payload_json)>;

struct AppPaths {
  std::string data_dir;
  std::string log_dir;
  std::string resource_dir;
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

  // ---- events ----
  // To every window's front ends and to the in-process listeners of `event`.
  [[nodiscard]] std::expected<void, ShellError> emit_all(
      std::string_view event, std::string payload_json) const;
  [[nodiscard]] std::expected<void, ShellError> emit_to(std::string_view label, std::string_view event,
                                                        std::string payload_json) const;
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);
  // An event from a front end: delivered to the in-process listeners only.
  void trigger(std::string_view event, const std::string& payload_json) const;

  // ---- add-ons, commands ----
  void add_addon(Addon addon);
  void set_setup(std::function<std::expected<void, std::string>(App&)> setup);
  void set_invoke_handler(InvokeHandler handler);
  void set_front_end(std::shared_ptr<FrontEnd> front_end);
  // Runs the add-ons' set-up hooks in order, then the set-up step. The first error is returned.
  [[nodiscard]] std::expected<void, std::string> build();
  // Routes a front end's call: add-on commands, else the invoke handler. Always answers.
  void invoke(Invocation invocation) const;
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

  bool operator==(const App& other) const { return inner_ == other.inner_; }

 private:
  friend class Window;
  friend class WeakApp;
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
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
