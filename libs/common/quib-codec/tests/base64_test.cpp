// Base64 in each form its callers use: what decodes, what is refused and why.
#include <gtest/gtest.h>

#include "quib/codec/base64.hpp"

namespace quib::codec {
namespace {

constexpr Base64Form kGrpcMetadata{Base64Alphabet::Standard, Base64Padding::Optional};
// With Either, decoding takes both alphabets, while encoding still has to choose one; the last
// check of the round-trip test pins that choice.
constexpr Base64Form kGrpcJson{Base64Alphabet::Either, Base64Padding::Optional, Base64LastBits::Any};

TEST(Base64, RoundTripsEveryTailLengthInEveryForm) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (const Base64Form form : {kBase64, kBase64Url, kGrpcMetadata, kGrpcJson}) {
    // Lengths 0 to 7 reach each remainder modulo 3 at least twice, so empty input and both short
    // tails are covered.
    for (std::size_t n = 0; n <= 7; ++n) {
      const auto part = bytes.substr(bytes.size() - n);
      EXPECT_EQ(base64_decode(base64_encode(part, form), form), part) << n;
    }
    EXPECT_EQ(base64_decode(base64_encode(bytes, form), form), bytes);
  }
  // The bits of FB FF split into 62, 63 and 60. The first two are the symbols on which the
  // alphabets differ, and the third is "8" in both.
  EXPECT_EQ(base64_encode("\xfb\xff", kBase64), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", kBase64Url), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff", kGrpcJson), "+/8=");
}

TEST(Base64, EachFormTakesAndRefuses) {
  struct Case {
    const char* form_name;
    Base64Form form;
    std::string_view text;
    // Holds the decoded bytes or the whole error message, so one comparison serves both outcomes.
    std::expected<std::string, std::string> decoded;
  };
  const auto fault = [](const char* text) { return std::unexpected(std::string(text)); };
  // Last-bits cases turn on what is left over after whole bytes. In "aB==" the B is 000001: two
  // bits finish the byte and the remaining 0001 is not zero, so the strict form refuses it, naming
  // 66, the character code of B. With any last bits allowed, "AR==" drops the same remainder and
  // gives 01. A lone "A" has only six bits, too few for a byte in any form.
  const Case cases[] = {
      {"strict", kBase64, "aGk=", "hi"},
      {"strict", kBase64, "", ""},
      {"strict", kBase64, "aGk", fault("Invalid input length.")},
      {"strict", kBase64, "aG-_", fault("Invalid symbol 45, offset 2.")},
      {"strict", kBase64, "aA=A", fault("Invalid padding.")},
      {"strict", kBase64, "aB==", fault("Invalid last symbol 66, offset 1.")},
      {"url", kBase64Url, "aGk", "hi"},
      {"url", kBase64Url, "-_8", "\xfb\xff"},
      {"url", kBase64Url, "aGk=", fault("Invalid padding.")},
      {"url", kBase64Url, "+/8", fault("Invalid symbol 43, offset 0.")},
      {"url", kBase64Url, "aGkha", fault("Invalid input length.")},
      {"url", kBase64Url, "aGl", fault("Invalid last symbol 108, offset 2.")},
      {"optional padding", kGrpcMetadata, "aGk=", "hi"},
      {"optional padding", kGrpcMetadata, "aGk", "hi"},
      {"optional padding", kGrpcMetadata, "aA==", "h"},
      {"optional padding", kGrpcMetadata, "aA", "h"},
      {"optional padding", kGrpcMetadata, "aGk==", fault("Invalid input length.")},
      {"optional padding", kGrpcMetadata, "-_8=", fault("Invalid symbol 45, offset 0.")},
      {"either alphabet", kGrpcJson, "-_8=", "\xfb\xff"},
      {"either alphabet", kGrpcJson, "+/8", "\xfb\xff"},
      {"any last bits", kGrpcJson, "-_", "\xfb"},
      {"any last bits", kGrpcJson, "AR==", "\x01"},
      {"any last bits", kGrpcJson, "A", fault("Invalid input length.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form_name) + " " + std::string(c.text));
    EXPECT_EQ(base64_decode(c.text, c.form), c.decoded);
  }
}

}  // namespace
}  // namespace quib::codec
