// Running other programs: the PATH check of run_hidden, the output, exit code and time limit of
// run_captured, and run_output's two streams, input, environment and stop, with the system's own
// small programs.
#include "quib/process/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace quib::process {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunHidden) {
  auto ok = run_hidden("true", "--version");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->program, "true");
  EXPECT_TRUE(ok->args.empty());
  auto failed = run_hidden("false", "--version");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "'false' is not available on PATH or failed to execute");
  EXPECT_EQ(failed.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(run_hidden("quib-no-such-program", "--version"));
}

TEST(Process, RunCapturedCollectsOutputAndExitCodeWithinItsLimit) {
  auto shell = [](std::string script) { return HiddenCommand{"sh", {"-c", std::move(script)}, {}}; };

  auto written = run_captured(shell("printf 'a\\nb'; echo err >&2; exit 3"), 5s);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->standard_output, "a\nb");  // standard error is not collected
  EXPECT_EQ(written->exit_code, 3);

  auto killed = run_captured(shell("kill -9 $$"), 5s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);

  // The child's own child keeps the output open: only killing the group ends the wait.
  auto start = std::chrono::steady_clock::now();
  auto hung = run_captured(shell("sleep 30 & sleep 30"), 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "timed out");
  EXPECT_EQ(hung.error().code, std::make_error_code(std::errc::timed_out));

  EXPECT_FALSE(run_captured(HiddenCommand{"quib-no-such-program", {}, {}}, 5s));
}

TEST(Process, RunOutputCollectsBothStreamsWritesInputAndSetsVariables) {
  HiddenCommand command{"sh", {"-c", "cat; printf \"$QUIB_T\" >&2; exit 4"}, {{"QUIB_T", "set"}}};
  RunOptions options;
  options.input = "line one\nline two\n";
  auto run = run_output(command, options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->standard_output, "line one\nline two\n");
  EXPECT_EQ(run->standard_error, "set");
  EXPECT_EQ(run->exit_code, 4);

  // Without input the program reads the null device, never the caller's terminal.
  auto empty = run_output(HiddenCommand{"cat", {}, {}}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->standard_output, "");

  // A program that exits without reading its input: the rest is dropped, the caller lives on.
  RunOptions big;
  big.input = std::string(1 << 20, 'x');
  auto ignored = run_output(HiddenCommand{"true", {}, {}}, big);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 0);

  // Output larger than a pipe holds, on both streams at once.
  auto chatty = run_output(
      HiddenCommand{"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {}}, {});
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->standard_output.size(), 300000u);
  EXPECT_EQ(chatty->standard_error.size(), 300000u);
}

// Standard error past its bound keeps its first and last halves and says what it left out; a
// program that writes there without end cannot fill the caller's memory.
TEST(Process, StandardErrorPastItsBoundKeepsItsEnds) {
  RunOptions options;
  options.max_error_bytes = 1000;
  auto within = run_output(HiddenCommand{"sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' a >&2"}, {}}, options);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->standard_error, std::string(1000, 'a'));

  // 700 of a, 300,000 of b, then the last words: more than a pipe holds, in many reads.
  auto past = run_output(
      HiddenCommand{"sh",
                    {"-c", "head -c 700 /dev/zero | tr '\\0' a >&2; head -c 300000 /dev/zero | tr '\\0' b >&2; "
                           "echo fatal: the end >&2; head -c 200000 /dev/zero"},
                    {}},
      options);
  ASSERT_TRUE(past);
  const std::string last = "fatal: the end\n";
  EXPECT_EQ(past->standard_error, std::string(500, 'a') + "\n[... " + std::to_string(700 + 300000 + last.size() - 1000) +
                                      " bytes left out ...]\n" + std::string(500 - last.size(), 'b') + last);
  EXPECT_EQ(past->standard_output.size(), 200000u);  // standard output is not bounded
}

// A NUL byte would end the program's text early ("victim\0-other" becomes "victim"): such a
// command never starts.
TEST(Process, ACommandHoldingNulNeverStarts) {
  const std::string nul("a\0b", 3);
  const auto marker = std::filesystem::temp_directory_path() /
                      ("quib-process-nul-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  const std::string touch = "touch '" + marker.string() + "'";
  const struct {
    const char* name;
    HiddenCommand command;
    std::string error;
  } rows[] = {
      {"argument", {"sh", {"-c", touch, nul}, {}}, "an argument holds a NUL byte, which would cut it short"},
      {"variable value", {"sh", {"-c", touch}, {{"QUIB_T", nul}}},
       "the environment variable QUIB_T holds a NUL byte, which would cut it short"},
      {"variable name", {"sh", {"-c", touch}, {{nul, "x"}}},
       "the environment variable a holds a NUL byte, which would cut it short"},
      {"program", {"sh" + nul, {"-c", touch}, {}}, "the program name holds a NUL byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto output = run_output(row.command, {});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, row.error);
    EXPECT_EQ(output.error().code, std::make_error_code(std::errc::invalid_argument));
    auto captured = run_captured(row.command, 5s);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().message, row.error);
  }
  EXPECT_FALSE(run_hidden("true", nul));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// At -Og g++ 12 takes std::stop_source's constructor, which hands the object being built to its
// state, for a read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(Process, RunOutputWithoutLimitEndsOnAStopRequest) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  RunOptions options;
  options.stop = stop.get_token();
  auto start = std::chrono::steady_clock::now();
  auto run = run_output(HiddenCommand{"sh", {"-c", "sleep 30 & sleep 30"}, {}}, options);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "stopped");
}

// A run ended early lets its program undo what it half made (SIGTERM, as git removes a clone's
// directory), and kills a program that stays on all the same.
TEST(Process, AStoppedRunLetsItsProgramCleanUpAndKillsOneThatStaysOn) {
  struct Case {
    const char* name;
    const char* on_term;  // the script's trap
    bool cleans_up;
  };
  for (const Case& each : {Case{"cleans up", "echo undone > \"$0\"/undone; exit 1", true},
                           Case{"ignores the request", "", false}}) {
    SCOPED_TRACE(each.name);
    const auto dir = std::filesystem::temp_directory_path() / ("quib-process-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::stop_source stop;
    std::thread stopper([&] {
      // Once the trap is set.
      for (int i = 0; i < 6000 && !std::filesystem::exists(dir / "started"); ++i) std::this_thread::sleep_for(5ms);
      stop.request_stop();
    });
    RunOptions options;
    options.stop = stop.get_token();
    // The sleep waited on by `wait`, which a trapped signal interrupts at once: sh runs a trap only
    // once its foreground command ends, which under load came after the kill.
    const std::string script =
        std::string("trap '") + each.on_term + "' TERM; : > \"$0\"/started; while :; do sleep 1 & wait $!; done";
    auto run = run_output(HiddenCommand{"sh", {"-c", script, dir.string()}, {}}, options);
    stopper.join();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "stopped");
    EXPECT_EQ(std::filesystem::exists(dir / "undone"), each.cleans_up);
    std::filesystem::remove_all(dir);
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace quib::process
