// Base64 decoding: exactly the texts the encoder writes, nothing else.
#include <gtest/gtest.h>

#include "quib/plugins/bytes.hpp"

namespace quib::plugins {
namespace {

// Checks the decoder from both sides: what the encoder writes comes back unchanged, and near
// misses are refused with an exact message.
TEST(Base64Decode, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= 7; ++n) {
    // Suffixes of 0 to 7 bytes cover every remainder modulo 3, and use bytes above 127.
    const auto part = bytes.substr(bytes.size() - n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
  }
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64Decode, RefusesWhatNoEncoderWrites) {
  struct Case {
    std::string_view text;
    std::string_view fault;
  };
  // Symbols are reported by character code, offsets from zero. In aGl= the l stands for 37, binary
  // 100101, whose last two bits belong to no byte and must be zero.
  const Case cases[] = {
      {"aGk==", "Invalid input length."},
      {"aGk", "Invalid input length."},
      {"aGk=\n", "Invalid input length."},
      {"aG k", "Invalid symbol 32, offset 2."},
      {"aG-_", "Invalid symbol 45, offset 2."},
      {"aGk=aGk=", "Invalid padding."},
      {"a===", "Invalid padding."},
      {"====", "Invalid padding."},
      {"aA=A", "Invalid padding."},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aB==", "Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.fault);
  }
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aA=="), "h");
  EXPECT_EQ(base64_decode(""), "");
}

}  // namespace
}  // namespace quib::plugins
