/*
 * Checks hex_digest against fixed answers for each algorithm, comparing whole strings, so digit
 * case and length count too.
 */
#include "quib/digest/digest.hpp"

#include <gtest/gtest.h>

namespace quib::digest {
namespace {

TEST(Digest, KnownAnswers) {
  struct Case {
    Algorithm algorithm;
    std::string_view bytes;
    std::string_view hex;
  };
  const Case cases[] = {
      {Algorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Algorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::sha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
  };
  // A failure prints the input, which is "abc" for several algorithms; the expected hex tells
  // those rows apart.
  for (const Case& c : cases) EXPECT_EQ(hex_digest(c.bytes, c.algorithm), c.hex) << c.bytes;
}

}  // namespace
}  // namespace quib::digest
