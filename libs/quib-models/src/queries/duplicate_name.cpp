// The name of a copy: the original's name, then " Copy", " Copy 2", " Copy 3"... until one is not
// taken among the copy's siblings. Pure; the copies themselves are in duplicates.cpp.
#include "quib/models/queries/duplicates.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace quib::models {
namespace {

constexpr std::string_view kCopy = " Copy";
constexpr std::string_view kCopySpace = " Copy ";
constexpr int kCandidates = 100;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string successor(const std::string& candidate) {
  if (candidate.ends_with(kCopy)) {
    return candidate.substr(0, candidate.size() - kCopy.size()) + std::string(kCopy) + " 2";
  }
  if (const auto at = candidate.rfind(kCopySpace); at != std::string::npos) {
    const std::string_view digits = std::string_view(candidate).substr(at + kCopySpace.size());
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The largest number has no successor in 64 bits; it is treated like any other non-number.
    if (all_digits(digits) && error == std::errc() && end == digits.data() + digits.size() &&
        n < std::numeric_limits<std::uint64_t>::max()) {
      return candidate.substr(0, at) + std::string(kCopySpace) + std::to_string(n + 1);
    }
  }
  return candidate + std::string(kCopy);
}

}  // namespace

std::string unique_duplicate_name(std::string_view name, std::span<const std::string> taken) {
  std::string candidate(name);
  for (int i = 0; i < kCandidates; ++i) {
    if (std::ranges::find(taken, candidate) == taken.end()) return candidate;
    candidate = successor(candidate);
  }
  // Bounded, so a crowded folder cannot keep a copy searching; this one may well be taken.
  return candidate;
}

}  // namespace quib::models
