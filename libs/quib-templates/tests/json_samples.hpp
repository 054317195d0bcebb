// Random JSON documents for the "valid JSON in, valid JSON out" checks: nested objects and
// arrays, escapes, non-ASCII text, numbers of every shape, and texts that look like comments,
// tags and structure.
#pragma once

#include <random>
#include <string>

#include "quib/codec/json.hpp"

namespace quib::templates::test_support {

inline codec::Json random_json(std::mt19937& rng, int depth = 0) {
  static const char* const texts[] = {
      "", "plain", "a \"quoted\" \\ back", "// not a comment", "/* nor this */", "${[ tag ]}",
      "]}", "{[,:]}", "tab\tnew\nline", "ünïcödé €", "'single'", "\u3000 ideographic"};
  std::uniform_int_distribution<int> kind(0, depth > 4 ? 4 : 6);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 4: return texts[rng() % std::size(texts)];
    case 5: {
      codec::Json array = codec::Json::array();
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) array.push_back(random_json(rng, depth + 1));
      return array;
    }
    default: {
      codec::Json object = codec::Json::object();
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
        object[texts[rng() % std::size(texts)]] = random_json(rng, depth + 1);
      }
      return object;
    }
  }
}

}  // namespace quib::templates::test_support
