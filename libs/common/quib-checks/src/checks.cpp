// The checking builds compile this file with QUIB_CHECKS; the others make every check a no-op.
#include "quib/checks/checks.hpp"

#include <cstdio>
#include <cstdlib>

namespace quib::checks {
namespace {

#ifdef QUIB_CHECKS
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

thread_local std::size_t held = 0;

}  // namespace

bool enabled() { return kEnabled; }

void invariant(bool holds, std::string_view what) {
  if (!kEnabled || holds) return;
  std::fprintf(stderr, "Invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

namespace detail {
void note_locked() {
  if (kEnabled) ++held;
}
void note_unlocked() {
  if (kEnabled) --held;
}
}  // namespace detail

std::size_t tracked_locks_held() { return held; }

}  // namespace quib::checks
