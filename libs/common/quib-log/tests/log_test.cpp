#include "quib/log/log.hpp"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace quib::log {
namespace {

// A target's logger writes where the default logger wrote at its first use, under its own name,
// and naming the target again gives the same logger.
TEST(Loggers, ATargetIsTheDefaultLoggerClonedOnceUnderItsName) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %v");
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("root", sink));

  const auto& first = logger("quib_log::test");
  first->info("one");
  EXPECT_EQ(out.str(), "quib_log::test one\n");
  EXPECT_EQ(logger("quib_log::test").get(), first.get());
  EXPECT_NE(logger("quib_log::other").get(), first.get());
  EXPECT_EQ(logger("quib_log::other")->name(), "quib_log::other");

  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace quib::log
