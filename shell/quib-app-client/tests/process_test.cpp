// Running other programs: the PATH check of run_hidden.
#include "quib/app_client/process.hpp"

#include <gtest/gtest.h>

namespace quib::app_client {
namespace {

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

}  // namespace
}  // namespace quib::app_client
