// The library's fixed rules, with no server: pool keys, URLs, metadata out and in, the import
// order of reflection answers and the error texts.
#include <gtest/gtest.h>

#include "quib/grpc/error.hpp"
#include "quib/grpc/handle.hpp"
#include "quib/grpc/import_order.hpp"
#include "quib/grpc/metadata.hpp"
#include "quib/grpc/uri.hpp"

namespace quib::grpc {
namespace {

// The id is the same in each case, and cases two to four differ in one respect: the third swaps
// the two files, the fourth changes http to https. Comparing with whole digests, and not just
// checking that the keys differ, also pins down how the parts are joined.
TEST(PoolKey, IsTheMd5OfIdUriAndFilesInTheirOrder) {
  // Digests computed apart from the library (Python's hashlib).
  struct Case {
    std::string uri;
    // Hashed in the order given, without sorting, so the same files listed differently make
    // another pool.
    std::vector<std::filesystem::path> files;
    std::string key;
  };
  const Case cases[] = {
      {"http://127.0.0.1:50051", {}, "37ce989b1614d6057108cbece042df7f"},
      {"http://127.0.0.1:50051", {"a.proto", "dir/b.proto"}, "0624d82434e95088ba9e4f7e18889ab8"},
      {"http://127.0.0.1:50051", {"dir/b.proto", "a.proto"}, "2a2f41c009224ea44a5988ebbf81ed29"},
      {"https://127.0.0.1:50051", {"a.proto", "dir/b.proto"}, "506b5c0aec7aa11ea2914b25a0c8a372"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(make_pool_key("req_1", c.uri, c.files), c.key);
  }
}

TEST(MessageSize, ZeroOrLessMeansNoLimit) {
  EXPECT_EQ(max_message_size(0), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(max_message_size(-5), std::numeric_limits<std::size_t>::max());
  // A positive size passes through unchanged.
  EXPECT_EQ(max_message_size(67108864), 67108864u);
}

TEST(ParseUri, TakesHttpAndHttpsWithDefaultPorts) {
  auto plain = parse_uri("http://localhost:50051/ignored");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->tls);
  // The target is host and port alone; the path is dropped.
  EXPECT_EQ(plain->target(), "localhost:50051");
  auto secure = parse_uri("https://[::1]");
  ASSERT_TRUE(secure) << secure.error().message();
  EXPECT_TRUE(secure->tls);
  // An IPv6 host keeps its brackets, without which the port could not be told from the address. No
  // port was written, so https gives 443.
  EXPECT_EQ(secure->target(), "[::1]:443");
  EXPECT_EQ(parse_uri("http://example.com")->port, 80);

  // A scheme of another kind is named, as a send over HTTP names it.
  for (const char* scheme : {"grpc", "grpcs", "ftp", "HTTP"}) {
    // "HTTP" is among the refused ones: the scheme is compared as written, capitals included.
    auto other = parse_uri(std::string(scheme) + "://127.0.0.1:50051");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "GRPC error: Failed to parse URL, its scheme \"" + std::string(scheme) +
                                           "\" is not http:// or https://");
  }
  // Causes of different kinds, from no URL at all to a missing host, share one error kind and one
  // prefix; what follows the prefix is left open here.
  for (const char* bad : {"not a url", "ftp://host/file", "http://"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_uri(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::GenericError);
    EXPECT_TRUE(parsed.error().message().starts_with("GRPC error: Failed to parse URL, ")) << parsed.error().message();
  }
  // A NUL would cut the address short and reach another host than the one written.
  using namespace std::string_literals;
  // The s suffix matters: it makes a std::string of the literal's full length, where a plain const
  // char* would end at the NUL and the test would pass a good URL.
  auto cut = parse_uri("http://127.0.0.1:50051\0.invalid/"s);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "GRPC error: Failed to parse URL, invalid URL http://127.0.0.1:50051%00.invalid/: "
                                   "its scheme, host or port holds a NUL byte");
  // A NUL in the path is accepted, since the path takes no part in the address connected to. The
  // kept text shows it as %00.
  auto in_path = parse_uri("http://127.0.0.1:50051/a\0b"s);
  ASSERT_TRUE(in_path) << in_path.error().message();
  EXPECT_EQ(in_path->target(), "127.0.0.1:50051");
  EXPECT_EQ(in_path->text, "http://127.0.0.1:50051/a%00b");
}

TEST(OutgoingMetadata, LowerCasesKeysAndTheLaterOfTwoSpellingsWins) {
  // Byte order puts capitals first, so the lower-case spelling is walked last and sent.
  auto upper_row = outgoing_metadata({{"Authorization", "a"}, {"authorization", "b"}});
  ASSERT_TRUE(upper_row);
  EXPECT_EQ(*upper_row, (MetadataEntries{{"authorization", "b"}}));
  // The values are swapped against the case above and the lower-case spelling still wins, so the
  // outcome depends on the spelling and not on the order of writing.
  auto lower_row = outgoing_metadata({{"authorization", "a"}, {"Authorization", "b"}});
  ASSERT_TRUE(lower_row);
  EXPECT_EQ(*lower_row, (MetadataEntries{{"authorization", "a"}}));
  auto several = outgoing_metadata({{"X-Trace", "1"}, {"a.b_c-d", "v w"}});
  ASSERT_TRUE(several);
  // Sorted by the lower-cased key: "X-Trace" comes before "a.b_c-d" in byte order, but "x-trace"
  // comes after it.
  EXPECT_EQ(*several, (MetadataEntries{{"a.b_c-d", "v w"}, {"x-trace", "1"}}));
}

// The checks have to run before anything is handed to gRPC, so a bad entry comes back as an error
// value. "Trace-Bin" is refused like "trace-bin", which means that the suffix is looked at without
// regard to case.
TEST(OutgoingMetadata, RefusesWhatTheGrpcLibraryWouldStopTheProgramFor) {
  struct Case {
    std::string key;
    std::string value;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"", "value", ErrorKind::GrpcInvalidMetadataKeyError},
      {"trace-bin", "AAAA", ErrorKind::GrpcInvalidMetadataKeyError},
      {"Trace-Bin", "AAAA", ErrorKind::GrpcInvalidMetadataKeyError},
      {"x!y", "v", ErrorKind::GrpcInvalidMetadataKeyError},
      {"two words", "v", ErrorKind::GrpcInvalidMetadataKeyError},
      {"x", "line\nbreak", ErrorKind::GrpcInvalidMetadataValueError},
      {"x", "del\x7f", ErrorKind::GrpcInvalidMetadataValueError},
      {"x", "tab\there", ErrorKind::GrpcInvalidMetadataValueError},
      {"x", "caf\xc3\xa9", ErrorKind::GrpcInvalidMetadataValueError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // A good entry goes along each time, to show that one bad entry fails the whole set. It isn't
    // quietly dropped while the rest is sent.
    auto entries = outgoing_metadata({{"fine", "ok"}, {c.key, c.value}});
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), c.kind);
  }
  // The key is refused even with an empty value, and the message doesn't repeat the key; the debug
  // text of the error does, as the last test shows.
  EXPECT_EQ(outgoing_metadata({{"x-bin", ""}}).error().message(), "invalid gRPC metadata key name");
  EXPECT_EQ(outgoing_metadata({{"x", "\x01"}}).error().message(), "failed to parse metadata value");
}

TEST(ReceivedMetadata, BinaryValuesAreDecodedAndEscaped) {
  const MetadataEntries received = {
      {"plain", "as is"},
      {"hi-bin", "aGk"},               // "hi" without padding
      {"padded-bin", "aGk="},          // the same with it
      {"bytes-bin", "/wo="},           // 0xFF 0x0A
      {"escapes-bin", "ACIJXA=="},     // NUL, quote, tab, backslash
      {"bad-bin", "not\"base64\x01"},  // does not decode
      {"leftover-bin", "aGl="},        // leftover bits that are not zero
      {"repeated", "first"},
      {"repeated", "last"},
  };
  // The "-bin" suffix decides the treatment: other values are copied as they are, while these are
  // decoded and written as a quoted byte string.
  const MetadataMap map = metadata_to_map(received);
  EXPECT_EQ(map.at("plain"), "as is");
  EXPECT_EQ(map.at("hi-bin"), "b\"hi\"");
  EXPECT_EQ(map.at("padded-bin"), "b\"hi\"");
  // 0x0A has a short escape and 0xFF has none, so the latter is written in hex.
  EXPECT_EQ(map.at("bytes-bin"), "b\"\\xff\\n\"");
  EXPECT_EQ(map.at("escapes-bin"), "b\"\\0\\\"\\t\\\\\"");
  // A value that doesn't decode is kept as received, marked [invalid] and escaped the same way.
  // Hex escapes aren't padded: byte 0x01 becomes \x1.
  EXPECT_EQ(map.at("bad-bin"), "b[invalid]\"not\\\"base64\\x1\"");
  // "aGk=" and "aGl=" carry the same two bytes, but k ends in the bits 00 and l in 01. Those two
  // bits belong to no byte, and decoding is strict about them.
  EXPECT_EQ(map.at("leftover-bin"), "b[invalid]\"aGl=\"");
  // The map has one value per key, so a later entry replaces an earlier one.
  EXPECT_EQ(map.at("repeated"), "last");
}

// The names of an ordering until it ends, with the error text last when there is one.
std::vector<std::string> drain(ImportOrder& order) {
  std::vector<std::string> out;
  while (true) {
    // Three outcomes: an error, an empty optional at the end of the order, or a name.
    auto next = order.next();
    if (!next) {
      out.push_back("error: " + next.error());
      return out;
    }
    // Tests the optional and not the string, so a file whose name is empty doesn't pass for the
    // end.
    if (!*next) return out;
    out.push_back(**next);
  }
}

// A name that isn't there gives names.size(), beyond any real index, so EXPECT_LT fails if the
// file that should come first is missing.
std::size_t position(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::ranges::find(names, name) - names.begin());
}

TEST(ImportOrder, EveryFileComesAfterItsImportsLeftOutOnesIncluded) {
  ImportOrder order;
  // Files are added with the dependent one first, so handing them back in the order of adding
  // would fail the checks below.
  order.add("app.proto", {"types.proto", "google/protobuf/any.proto"});
  order.add("types.proto", {"common.proto"});
  order.add("common.proto", {});
  const auto names = drain(order);
  // Three files were added; the fourth name is any.proto, known just as an import.
  ASSERT_EQ(names.size(), 4u);
  // The import the answer did not carry is named (to be fetched) before the file that needs it.
  EXPECT_LT(position(names, "google/protobuf/any.proto"), position(names, "app.proto"));
  EXPECT_LT(position(names, "common.proto"), position(names, "types.proto"));
  EXPECT_LT(position(names, "types.proto"), position(names, "app.proto"));
}

TEST(ImportOrder, ACycleEndsTheOrderOnceEveryOtherFileIsOut) {
  ImportOrder self;
  self.add("free.proto", {});
  self.add("loop.proto", {"loop.proto"});
  // user.proto is not part of the cycle but waits for a file that is, so it is held back too and
  // does not appear before the error.
  self.add("user.proto", {"loop.proto"});
  EXPECT_EQ(drain(self), (std::vector<std::string>{"free.proto", "error: Cycle detected"}));

  ImportOrder pair;
  pair.add("a.proto", {"b.proto"});
  pair.add("b.proto", {"a.proto"});
  // Each file waits for the other, so the error comes first, with no name before it.
  EXPECT_EQ(drain(pair), (std::vector<std::string>{"error: Cycle detected"}));

  // An empty name is a file like any other: it comes out once and the order then ends normally.
  ImportOrder unnamed;
  unnamed.add("", {});
  EXPECT_EQ(drain(unnamed), (std::vector<std::string>{""}));
}

// message() is the text for users, debug() names the kind and quotes its content with escapes, so
// a newline shows as a backslash and an n. A stream error with a status puts that status in
// brackets before its own message; without one, the message stands alone.
TEST(Error, DisplayAndDebugTexts) {
  const GrpcStatus not_found{5, "gone", {}};
  struct Case {
    Error error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {Error::generic("Failed to get pool"), "GRPC error: Failed to get pool", "GenericError(\"Failed to get pool\")"},
      {Error::status(not_found), "NotFound (5): gone", "GrpcStatusError(5, \"gone\")"},
      {Error::stream({"gone", not_found}), "[NotFound (5): gone] gone",
       "GrpcStreamError(GrpcStreamError { message: \"gone\", status: Some(5, \"gone\") })"},
      {Error::stream({"no status", std::nullopt}), "no status",
       "GrpcStreamError(GrpcStreamError { message: \"no status\", status: None })"},
      {Error::descriptor("x.proto: refused"), "descriptor pool error: x.proto: refused",
       "DescriptorError(\"x.proto: refused\")"},
      {Error::deserializer("trailing characters at line 1 column 4"), "trailing characters at line 1 column 4",
       "DeserializerError(\"trailing characters at line 1 column 4\")"},
      {Error::invalid_metadata_key("x-bin"), "invalid gRPC metadata key name", "GrpcInvalidMetadataKeyError(\"x-bin\")"},
      {Error::invalid_metadata_value("\n"), "failed to parse metadata value", "GrpcInvalidMetadataValueError(\"\\n\")"},
      {Error::io("out.desc: No such file or directory"), "out.desc: No such file or directory",
       "IOError(\"out.desc: No such file or directory\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // With an empty message the colon goes too, leaving just name and code.
  EXPECT_EQ((GrpcStatus{14, "", {}}.text()), "Unavailable (14)");
}

}  // namespace
}  // namespace quib::grpc
