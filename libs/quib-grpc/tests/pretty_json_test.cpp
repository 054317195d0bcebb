// The responses' indented text against nlohmann's own dump, which it stands in for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "pretty_json.hpp"

namespace quib::grpc {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string reference(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

TEST(PrettyJson, WritesWhatNlohmannsDumpWrites) {
  const std::string all_controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
    return s + "\x7f\"\\/";
  }();
  const OrderedJson cases[] = {
      OrderedJson::object(),
      OrderedJson::array(),
      nullptr,
      true,
      "",
      all_controls,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      // Not UTF-8: a stray byte, a truncated sequence, an overlong form, an encoded surrogate,
      // past U+10FFFF, and a bad byte after a long clean run.
      "a\xff" "b",
      "\xe2\x82",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      std::string(100, 'x') + "\x80" + std::string(10, 'y'),
      std::int64_t{-1},
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      1e300,
      -0.0,
      2.0,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      OrderedJson::parse(R"({"b": 1, "a": [1, [], {}, [2, {"c": null}]], "": {"x\ny": "q\"uote"}})"),
      OrderedJson{{"z", OrderedJson::array({OrderedJson::object(), OrderedJson::array()})}, {"bad\xfe" "key", 1}},
      OrderedJson::array({OrderedJson::array({OrderedJson::array({"deep"})})}),
  };
  for (const auto& value : cases) {
    EXPECT_EQ(pretty_json_text(value), reference(value)) << reference(value);
  }
}

// Trees of every kind of node, their strings drawn from bytes that need escaping, multi-byte
// characters and bytes that are not UTF-8, both as keys and as values.
class TreeMaker {
 public:
  explicit TreeMaker(std::uint32_t seed) : random_(seed) {}

  OrderedJson tree(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(random_()) - (std::int64_t{1} << 31);
      case 3: return std::uint64_t{random_()} << 32 | random_();
      case 4: return std::ldexp(static_cast<double>(random_()), static_cast<int>(pick(80)) - 40);
      case 5:
      case 6: return text();
      case 7: {
        OrderedJson object = OrderedJson::object();
        for (std::size_t n = pick(5); n > 0; --n) object[text()] = tree(depth - 1);
        return object;
      }
      default: {
        OrderedJson array = OrderedJson::array();
        for (std::size_t n = pick(5); n > 0; --n) array.push_back(tree(depth - 1));
        return array;
      }
    }
  }

 private:
  std::size_t pick(std::size_t n) { return random_() % n; }

  std::string text() {
    static const std::string pieces[] = {"a",  "Zq9 ", "\"",       "\\",           "\n", "\t", "\x01", "\x1f",
                                         "/",  "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
                                         "\xc0\xaf", "\xed\xa0\x80", "0123456789abcdef"};
    std::string out;
    for (std::size_t n = pick(12); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return out;
  }

  std::mt19937 random_;
};

TEST(PrettyJson, RandomTreesMatchNlohmann) {
  TreeMaker maker(20261229);
  for (int i = 0; i < 3000; ++i) {
    const OrderedJson value = maker.tree(4);
    ASSERT_EQ(pretty_json_text(value), reference(value)) << "tree " << i << ": " << reference(value);
  }
}

}  // namespace
}  // namespace quib::grpc
