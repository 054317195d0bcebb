// The test program's heap as its tests see it: while `counting`, the bytes the heap hands out and
// takes back, and the most held at once since counting began. message_scan_test.cpp routes the
// program's operator new and delete here; every allocation of the program, on any thread, passes
// here, so it is armed only around the work measured. (The sanitizer's heap does not pass here.)
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace heap_count {
inline std::atomic<bool> counting{false};
inline std::atomic<std::int64_t> held{0};
inline std::atomic<std::int64_t> peak{0};

inline void taken(void* p) {
  if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
  const auto now = held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto top = peak.load(); now > top && !peak.compare_exchange_weak(top, now);) {
  }
}
inline void given_back(void* p) {
  if (counting.load(std::memory_order_relaxed) && p != nullptr) {
    held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  }
}
inline void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  taken(p);
  return p;
}
// The text the fixed-memory tests measure with: top-level members "k0":0,"k1":0,... appended to
// `text` until it holds `bytes`.
inline void append_keys(std::string& text, std::size_t bytes) {
  char member[32];
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    const int n = std::snprintf(member, sizeof member, R"("k%zu":0,)", i);
    text.append(member, static_cast<std::size_t>(n));
  }
}
inline void release(void* p) noexcept {
  given_back(p);
  std::free(p);
}

// The most `work` held at once above what was held before it.
template <class Work>
std::int64_t peak_of(Work&& work) {
  held = 0;
  peak = 0;
  counting = true;
  work();
  counting = false;
  return peak.load();
}
}  // namespace heap_count
