// Running other programs: the PATH check of run_hidden and the output, exit code and time limit
// of run_captured, with the system's own small programs.
#include "quib/app_client/process.hpp"

#include <gtest/gtest.h>

namespace quib::app_client {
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
  auto shell = [](std::string script) { return HiddenCommand{"sh", {"-c", std::move(script)}}; };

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

  EXPECT_FALSE(run_captured(HiddenCommand{"quib-no-such-program", {}}, 5s));
}

}  // namespace
}  // namespace quib::app_client
