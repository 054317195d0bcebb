// The window-state file: its exact text, lenient reading, the save rules for maximized and
// minimized windows, restoring onto the screens there are, and the one-second debounce.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "quib/window/window_state.hpp"

namespace quib::window_state {
namespace {

namespace fs = std::filesystem;

// The random number in the name gives each fixture its own directory, so a state file left by
// another test is not picked up.
fs::path fresh_dir() {
  std::random_device random;
  auto dir = fs::temp_directory_path() / ("quib-window-state-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a test reads it.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Members are initialized in declaration order, so dir_ must stay declared before app_, whose
// creation takes the directory's path. The destructor shuts the app down first and then removes
// the directory.
class WindowStateTest : public ::testing::Test {
 protected:
  WindowStateTest() : dir_(fresh_dir()), app_(shell::App::create({dir_.string(), "", ""}, 2, 1)) {}
  ~WindowStateTest() override {
    app_.shutdown();
    fs::remove_all(dir_);
  }
  shell::Window open(std::string label, double x, double y, double w, double h) {
    shell::WindowConfig config;
    config.label = std::move(label);
    config.position = std::pair{x, y};
    config.width = w;
    config.height = h;
    return *app_.create_window(config);
  }
  fs::path file() const { return dir_ / kStateFileName; }

  fs::path dir_;
  shell::App app_;
};

TEST_F(WindowStateTest, TheFileIsPrettyJsonInKeyOrderWithShortestNumbers) {
  // The fields run width, height, x, y, maximized. "main" is listed first here, yet "b" comes
  // first in the expected text, because the keys are written sorted.
  StateMap states{{"main", {1100, 600.5, 100.25, -20, true}}, {"b", {0.1, 1e21, std::nan(""), 3, false}}};
  // Nothing has created "sub", so the write has to make the parent directory itself.
  ASSERT_TRUE(write_state_file(dir_ / "sub" / kStateFileName, states));
  EXPECT_EQ(read_text(dir_ / "sub" / kStateFileName),
            "{\n"
            "  \"b\": {\n"
            "    \"width\": 0.1,\n"
            "    \"height\": 1e+21,\n"
            "    \"x\": null,\n"
            "    \"y\": 3.0,\n"
            "    \"maximized\": false\n"
            "  },\n"
            "  \"main\": {\n"
            "    \"width\": 1100.0,\n"
            "    \"height\": 600.5,\n"
            "    \"x\": 100.25,\n"
            "    \"y\": -20.0,\n"
            "    \"maximized\": true\n"
            "  }\n"
            "}");
  // What is written reads back, null as a number that is not finite.
  auto back = read_state_file(dir_ / "sub" / kStateFileName);
  // "main" can be compared whole, but NaN is unequal even to itself, so the x of "b" needs isnan.
  EXPECT_EQ(back.at("main"), states.at("main"));
  EXPECT_TRUE(std::isnan(back.at("b").x));
}

TEST_F(WindowStateTest, AnEntryThatDoesNotReadIsPassedOverAndTheOthersKept) {
  // An unknown extra key is tolerated, and so is an array holding the five values in field order.
  // The entries dropped are "short", which lacks maximized, "twice", which repeats width, and
  // "text", whose width is a string.
  write_text(file(), R"({
    "ok": {"width": 1, "height": 2, "x": 3, "y": 4, "maximized": false, "extra": [1]},
    "array": [5, 6, 7, 8, true],
    "short": {"width": 1, "height": 2, "x": 3, "y": 4},
    "twice": {"width": 1, "width": 1, "height": 2, "x": 3, "y": 4, "maximized": false},
    "text": {"width": "1", "height": 2, "x": 3, "y": 4, "maximized": false}
  })");
  const StateMap states = read_state_file(file());
  EXPECT_EQ(states, (StateMap{{"array", {5, 6, 7, 8, true}}, {"ok", {1, 2, 3, 4, false}}}));

  // A save keeps the readable entries of others.
  auto window = open("w", 10, 20, 640, 480);
  ASSERT_TRUE(save_window_state(window, "w"));
  EXPECT_EQ(read_state_file(file()),
            (StateMap{{"array", {5, 6, 7, 8, true}}, {"ok", {1, 2, 3, 4, false}}, {"w", {640, 480, 10, 20, false}}}));
}

TEST_F(WindowStateTest, AFileThatDoesNotParseIsSetAsideBeforeASaveReplacesIt) {
  // The text stops inside an object, so the whole document fails to parse and the read gives an
  // empty map, not a partial one.
  write_text(file(), R"({"main": {"width": 1,)");
  EXPECT_TRUE(read_state_file(file()).empty());
  auto window = open("w", 10, 20, 640, 480);
  ASSERT_TRUE(save_window_state(window, "w"));
  EXPECT_EQ(read_text(dir_ / "window-state.json.unreadable"), R"({"main": {"width": 1,)");
  EXPECT_EQ(read_state_file(file()), (StateMap{{"w", {640, 480, 10, 20, false}}}));
}

TEST_F(WindowStateTest, MaximizedAndMinimizedWindowsKeepTheGeometryTheyHadBefore) {
  // At scale 2.0 the 3840 x 2160 pixels are 1920 x 1080 in window units, the size expected of the
  // maximized window at the end.
  app_.set_monitors({shell::Monitor{"hidpi", {0, 0}, {3840, 2160}, 2.0}});
  auto window = open("w", 100, 120, 800, 600);
  ASSERT_TRUE(save_window_state(window, "k"));
  EXPECT_EQ(read_state_file(file()).at("k"), (WindowState{800, 600, 100, 120, false}));

  window.maximize();
  ASSERT_TRUE(save_window_state(window, "k"));
  EXPECT_EQ(read_state_file(file()).at("k"), (WindowState{800, 600, 100, 120, true}));

  // No save happens between the move to 200, 220 and the minimize. The entry therefore keeps 100,
  // 120: a save of a minimized window goes by the geometry in the file, not by the last place the
  // window had. The maximized flag still returns to false.
  window.unmaximize();
  window.set_position(200, 220);
  window.minimize();
  ASSERT_TRUE(save_window_state(window, "k"));
  EXPECT_EQ(read_state_file(file()).at("k"), (WindowState{800, 600, 100, 120, false}));

  // Maximized with no entry yet: the maximized geometry is all there is.
  auto fresh = open("f", 0, 0, 500, 400);
  fresh.maximize();
  ASSERT_TRUE(save_window_state(fresh, "f"));
  EXPECT_EQ(read_state_file(file()).at("f"), (WindowState{1920, 1080, 0, 0, true}));
}

TEST_F(WindowStateTest, ApplyingRestoresWhatFitsTheScreens) {
  write_text(file(), R"({
    "main": {"width": 900, "height": 700, "x": 30, "y": 40, "maximized": true},
    "zero": {"width": 0, "height": 700, "x": 30, "y": 40, "maximized": false},
    "away": {"width": 900, "height": 700, "x": 5000, "y": 40, "maximized": false},
    "edge": {"width": 900, "height": 700, "x": -800, "y": -600, "maximized": false}
  })");
  struct Case {
    const char* key;
    bool restore_position;
    std::optional<Size> size;
    std::optional<Position> position;
    bool maximized;
  };
  const Size asked{1100, 600};
  const Position placed{100, 100};
  // Size and position are judged separately: a zero width rejects the size but keeps the place,
  // and x 5000 rejects the place but keeps the size. For "edge", -800 + 900 = 100 and -600 + 700 =
  // 100, so a 100 x 100 corner still shows. Passing false for restore_position holds back the
  // place alone.
  const Case cases[] = {
      {"main", true, Size{900, 700}, Position{30, 40}, true},
      {"main", false, Size{900, 700}, placed, true},
      {"zero", true, asked, Position{30, 40}, false},
      {"away", true, Size{900, 700}, placed, false},
      {"edge", true, Size{900, 700}, Position{-800, -600}, false},  // its bottom-right corner is on screen
      {"none", true, asked, placed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The three values go in as the caller's defaults and are overwritten where the saved entry
    // applies, so they are set afresh for each case.
    std::optional<Size> size = asked;
    std::optional<Position> position = placed;
    bool maximized = false;
    apply_saved_window_state(app_, c.key, size, position, maximized, c.restore_position);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(maximized, c.maximized);
  }
  // With no screen known the saved place is taken as it is.
  app_.set_monitors({});
  std::optional<Size> size;
  std::optional<Position> position;
  bool maximized = false;
  apply_saved_window_state(app_, "away", size, position, maximized, true);
  EXPECT_EQ(position, (Position{5000, 40}));
}

// Counts the renames into place of the state file.
class WriteCounter {
 public:
  // Without IN_NONBLOCK the read in count() would block once the queue is empty. IN_MOVED_TO
  // reports a file renamed into the directory, so writes made in place are not counted.
  explicit WriteCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~WriteCounter() { ::close(fd_); }
  int count() {
    // The bytes are read through an inotify_event pointer, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // One read can return several records of different lengths; each is the fixed header plus
      // len bytes of name, padding included.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == kStateFileName) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  // A running total since construction: a later call to count() adds new renames to those already
  // seen.
  int count_ = 0;
};

TEST_F(WindowStateTest, FiveResizesWithinASecondGiveOneWriteASecondAfterTheLast) {
  // The watch reports only what happens after it is added, so the counter is made before tracking
  // starts.
  WriteCounter writes(dir_);
  auto window = open("w", 10, 10, 500, 500);
  track_window_state(window, "k");
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    window.set_size(500 + i * 10, 500);
    // Taken after the resize returns, so the measured wait can come out slightly under a second;
    // the 950 ms bound below allows for that.
    last = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(writes.count(), 0);
  // The five-second limit ends the loop if no write comes, and the checks after it then fail.
  while (writes.count() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(950));
  // Leaves time for a surplus second write to show up. The width on file must be the last one set,
  // 500 + 5 * 10 = 550.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(read_state_file(file()).at("k").width, 550);
}

TEST_F(WindowStateTest, ACloseWithinASecondOfAMoveWritesOnceAtOnce) {
  WriteCounter writes(dir_);
  auto window = open("w", 10, 10, 500, 500);
  track_window_state(window, "k");
  window.set_position(70, 80);
  // The count is read straight after this call with no wait, so the write must be finished by the
  // time close() returns.
  window.close();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(read_state_file(file()).at("k"), (WindowState{500, 500, 70, 80, false}));
  // Outlasts the one-second delay begun by the move, so a timer still pending after the close
  // would show as a second write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(writes.count(), 1);
}

}  // namespace
}  // namespace quib::window_state
