// What the tests of generated peer answers share: the seeded draws their makers build answers
// from, and how many runs to make from which seed. A run's seed names its answer: the same
// seed makes the same answer again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

namespace quib::http::test_support {

class RandomDraws {
 public:
  explicit RandomDraws(std::uint32_t seed) : random_(seed) {}

  // From `low` to `high`, both included.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // True one time in `one_in`.
  bool chance(int one_in) { return pick(1, one_in) == 1; }
  template <class T>
  T one_of(std::initializer_list<T> values) {
    return *(values.begin() + pick(0, static_cast<int>(values.size()) - 1));
  }
  std::string text_of(std::initializer_list<std::string_view> texts) { return std::string(one_of(texts)); }
  // Up to `most` bytes of any value.
  std::string bytes(int most) {
    std::string out(static_cast<std::size_t>(pick(0, most)), '\0');
    for (char& c : out) c = static_cast<char>(pick(0, 255));
    return out;
  }

 private:
  std::mt19937 random_;
};

struct GeneratedRuns {
  int runs;
  std::uint32_t first_seed;
};

// `runs` from seed 1, unless <PREFIX>_RUNS or <PREFIX>_SEED in the environment say otherwise
// (a longer or another run by hand).
inline GeneratedRuns generated_runs(const std::string& prefix, int runs) {
  const char* runs_text = std::getenv((prefix + "_RUNS").c_str());
  const char* seed_text = std::getenv((prefix + "_SEED").c_str());
  return {runs_text ? std::atoi(runs_text) : runs, static_cast<std::uint32_t>(seed_text ? std::atoll(seed_text) : 1)};
}

}  // namespace quib::http::test_support
