// Copying and comparing the short byte runs that keys and most strings are, without a call to
// memcpy/memcmp: fixed-size loads and stores, overlapping for the lengths between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quib::codec::bytes {

// Word-at-a-time scanning: one in every byte, and the top bit of every byte.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

template <class Word>
inline Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

template <class Word>
inline void store(char* p, Word w) {
  std::memcpy(p, &w, sizeof w);
}

inline void copy(char* dst, const char* src, std::size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(dst, src, n);
      return;
    }
    const auto head = load<std::uint64_t>(src);
    const auto tail = load<std::uint64_t>(src + n - 8);
    store(dst, head);
    store(dst + n - 8, tail);
  } else if (n >= 4) {
    const auto head = load<std::uint32_t>(src);
    const auto tail = load<std::uint32_t>(src + n - 4);
    store(dst, head);
    store(dst + n - 4, tail);
  } else {
    for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
  }
}

inline bool same(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
           load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

}  // namespace quib::codec::bytes
