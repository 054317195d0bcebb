// Invariants the code relies on, checked in the Check build (the one the tests run) and left
// out of the others, which define NDEBUG: a broken one stops the program at once, naming itself,
// rather than let it store a record that is wrong in silence. The condition is compiled in every
// build but evaluated only where the checks are on, so it must have no effect of its own.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quib::app_client {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace quib::app_client

#ifdef QUIB_CHECKS
#define QUIB_CHECK(condition) \
  ((condition) ? (void)0 : ::quib::app_client::check_failed(#condition, __FILE__, __LINE__))
#else
#define QUIB_CHECK(condition) ((void)sizeof(!(condition)))
#endif
