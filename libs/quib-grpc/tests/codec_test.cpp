// Messages between JSON text and their encoding, over a pool compiled from a test file.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "quib/codec/json.hpp"
#include "quib/grpc/compile.hpp"
#include "support/grpc_test_server.hpp"

namespace quib::grpc {
namespace {

using codec::Json;

// Gives the tests one schema to convert both ways between JSON text and protobuf bytes. All holds
// the scalar, repeated, map, oneof, optional and well-known field kinds, Small is little enough to
// compare whole outputs and error texts, and Node contains itself so that nesting can go to any
// depth. The expected texts below depend on the names, types and order of these fields, so an edit
// here can change several tests.
constexpr std::string_view kCodecProto = R"(syntax = "proto3";
package codec;
import "google/protobuf/any.proto";
import "google/protobuf/duration.proto";
import "google/protobuf/field_mask.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
import "google/protobuf/wrappers.proto";

enum Color { RED = 0; GREEN = 1; }
message Node { Node child = 1; }
message Small { int64 id = 1; string name = 2; repeated int32 xs = 3; }
message All {
  int64 i64 = 1;
  uint64 u64 = 2;
  int32 i32 = 3;
  string s = 4;
  bool b = 5;
  bytes data = 6;
  double d = 7;
  float f = 8;
  Color color = 9;
  repeated int64 list = 10;
  map<string, int64> counts = 11;
  Node node = 12;
  optional int32 maybe = 13;
  oneof choice { string a = 14; int32 n = 15; }
  google.protobuf.Timestamp at = 16;
  google.protobuf.Duration took = 17;
  google.protobuf.Struct meta = 18;
  google.protobuf.Value value = 19;
  google.protobuf.Int64Value wrapped = 20;
  google.protobuf.Any extra = 21;
  google.protobuf.FieldMask mask = 22;
  sint64 neg = 23;
}
)";

// The pool is compiled once for the whole suite and shared by its tests through static pointers. A
// test that needs another message adds it to the schema rather than compiling its own pool.
class Codec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    auto compiled = compile_proto_files(test_support::test_protoc(), {dir_->write("codec.proto", std::string(kCodecProto))},
                                        std::chrono::seconds(30));
    // A failed compile returns from here, before the dereference below, and leaves pool_ null.
    ASSERT_TRUE(compiled) << compiled.error().message();
    pool_ = new DescriptorPool(std::move(*compiled));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the compile failed and pool_
    // was never set.
    delete pool_;
    delete dir_;
  }

  // JSON text to bytes and back to JSON text.
  static std::string round_trip(std::string_view type, std::string_view json) {
    auto bytes = pool_->json_to_binary(type, json, JsonInput::Whole);
    // The ASSERT macros return without a value and can't be used in a function returning a string.
    // The failure is recorded with EXPECT, and the early return keeps the empty result from being
    // dereferenced.
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return "";
    auto text = pool_->binary_to_json(type, *bytes);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : "";
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline DescriptorPool* pool_ = nullptr;
};

TEST_F(Codec, DefaultsAreWrittenWithTwoSpacesPerLevel) {
  // Zero bytes are a valid encoding of a proto3 message whose fields all have their defaults. The
  // comparison is on the exact text, so it also fixes field order, indentation and the empty
  // list's form.
  EXPECT_EQ(*pool_->binary_to_json("codec.Small", ""), "{\n  \"id\": 0,\n  \"name\": \"\",\n  \"xs\": []\n}");
  const Json all = Json::parse(*pool_->binary_to_json("codec.All", ""));
  EXPECT_EQ(all.at("i64"), 0);
  EXPECT_EQ(all.at("s"), "");
  EXPECT_EQ(all.at("b"), false);
  EXPECT_EQ(all.at("color"), "RED");
  EXPECT_EQ(all.at("counts"), Json::object());
  // Unset messages, an unset optional and an unset oneof are left out.
  for (const char* absent : {"node", "maybe", "a", "n", "at", "extra"}) EXPECT_FALSE(all.contains(absent)) << absent;
}

TEST_F(Codec, SixtyFourBitIntegersAreNumbers) {
  // 9007199254740993 is 2^53 + 1, the first positive integer a double can't hold: a detour through
  // double would give 9007199254740992. The u64 value is 2^64 - 1, the type's largest.
  const std::string text = round_trip(
      "codec.All",
      R"({"i64": 9007199254740993, "u64": "18446744073709551615", "list": [-9007199254740993], "counts": {"k": 7},
          "wrapped": "12", "neg": -1})");
  // The search is in the raw text because parsing would hide the layout. A digit straight after
  // the space and a comma straight after the last digit show that the number is written without
  // quotes.
  EXPECT_NE(text.find("\"i64\": 9007199254740993,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"u64\": 18446744073709551615,"), std::string::npos) << text;
  EXPECT_NE(text.find("-9007199254740993"), std::string::npos) << text;
  EXPECT_NE(text.find("\"k\": 7"), std::string::npos) << text;
  EXPECT_NE(text.find("\"wrapped\": 12,"), std::string::npos) << text;
}

// A quoted integer is read from its digits, however many there are and however long its exponent
// (past any integer's range), or refused; never a value the text does not have.
TEST_F(Codec, QuotedIntegersWithHugeExponentsAreReadExactlyOrRefused) {
  // Each power of ten below is set against this count of 100005 zeros.
  const std::string zeros(100005, '0');
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // none: refused
  };
  // The zeros and the exponent cancel to a small number. In the third case the 1 stands at decimal
  // place 100005, so 10^-100005 times 10^100006 is 10. One step lower than the first case,
  // e-100006, leaves 0.1, which is no integer and is refused. Zero stays 0 under any exponent.
  const Case cases[] = {
      {"1" + zeros + "e-100005", 1},
      {"-1" + zeros + "e-100005", -1},
      {"0." + zeros.substr(1) + "1e100006", 10},
      {"1" + zeros + "e-100004", 10},
      {"1" + zeros + "e-100006", std::nullopt},
      {"1e-99999999999999999999", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"0e99999999999999999999", 0},
      {"5" + zeros + "e-99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the first and last 20 characters of a long text are shown, since a failure would
    // otherwise print over 100000 digits.
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 20) + "..." + c.text.substr(c.text.size() - 20) : c.text);
    // The text goes in as a JSON string, so the field receives quoted digits and not a JSON
    // number.
    const std::string json = Json{{"i64", c.text}}.dump();
    auto bytes = pool_->json_to_binary("codec.All", json, JsonInput::Whole);
    ASSERT_EQ(bytes.has_value(), c.value.has_value());
    if (!bytes) continue;
    auto text = pool_->binary_to_json("codec.All", *bytes);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(Json::parse(*text).at("i64"), *c.value);
  }
}

TEST_F(Codec, WellKnownTypesAndScalarsKeepTheirJsonForms) {
  const Json all = Json::parse(round_trip("codec.All", R"({
    "i32": -5, "s": "héllo", "b": true, "data": "AAEC/w==", "d": 1.5, "f": 0.1, "color": "GREEN",
    "node": {"child": {}}, "maybe": 0, "n": 3,
    "at": "2024-02-29T23:30:00.250+01:00", "took": "-1.500s",
    "meta": {"list": [1, "two", null, {"deep": true}]}, "value": null,
    "mask": "fooBar,baz",
    "extra": {"@type": "type.googleapis.com/codec.Small", "id": "5", "name": "n"}
  })"));
  EXPECT_EQ(all.at("i32"), -5);
  EXPECT_EQ(all.at("s"), "héllo");
  EXPECT_EQ(all.at("data"), "AAEC/w==");
  EXPECT_EQ(all.at("d"), 1.5);
  EXPECT_EQ(all.at("f"), 0.1);  // the float's own digits, not its double widening
  EXPECT_EQ(all.at("color"), "GREEN");
  EXPECT_EQ(all.at("node"), (Json{{"child", Json::object()}}));
  // An optional field records that it was set, so an explicit 0 is written, while the unset one is
  // left out of the defaults above.
  EXPECT_EQ(all.at("maybe"), 0);
  EXPECT_EQ(all.at("n"), 3);
  // 23:30 at +01:00 is 22:30 UTC on the same day, and the fraction keeps its three digits.
  EXPECT_EQ(all.at("at"), "2024-02-29T22:30:00.250Z");
  EXPECT_EQ(all.at("took"), "-1.500s");
  EXPECT_EQ(all.at("meta"), Json::parse(R"({"list": [1.0, "two", null, {"deep": true}]})"));
  // A null given to a Value field is a value of its own: the key must be present, or at() would
  // fail.
  EXPECT_TRUE(all.at("value").is_null());
  EXPECT_EQ(all.at("mask"), "fooBar,baz");
  // The payload follows the same rules as a top-level message: the quoted id comes back as a
  // number, and the xs that was never given appears as an empty list.
  EXPECT_EQ(all.at("extra"), Json::parse(R"({"@type": "type.googleapis.com/codec.Small", "id": 5, "name": "n", "xs": []})"));

  // A well-known payload of an Any stands under "value".
  const Json wrapped = Json::parse(round_trip(
      "codec.All", R"({"extra": {"@type": "type.googleapis.com/google.protobuf.Duration", "value": "2s"}})"));
  EXPECT_EQ(wrapped.at("extra"), Json::parse(R"({"@type": "type.googleapis.com/google.protobuf.Duration", "value": "2s"})"));
}

TEST_F(Codec, TextsThatDoNotFitTheTypeAreRefused) {
  struct Case {
    std::string json;
    std::string words;
  };
  // Each row is one way to miss the type. 2147483648 is 2^31, one more than an int32 can hold. The
  // words are searched for inside the message, so text around them may differ.
  const Case cases[] = {
      {R"({"id": 1, "nope": 2})", "unknown field `nope`, expected one of `id`, `name`, `xs`"},
      {R"({"id": "x"})", "invalid value: string \"x\", expected i64"},
      {R"({"xs": [2147483648]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"id": 1,})", "trailing comma"},
      {R"([])", "invalid type: sequence, expected struct Small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto bytes = pool_->json_to_binary("codec.Small", c.json, JsonInput::Whole);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), ErrorKind::DeserializerError);
    EXPECT_NE(bytes.error().message().find(c.words), std::string::npos) << bytes.error().message();
  }
  // Both a and n belong to the same oneof, which can hold just one of them.
  auto oneof = pool_->json_to_binary("codec.All", R"({"a": "x", "n": 1})", JsonInput::Whole);
  ASSERT_FALSE(oneof);
  EXPECT_NE(oneof.error().message().find("oneof `choice`"), std::string::npos) << oneof.error().message();
  auto any = pool_->json_to_binary("codec.All", R"({"extra": {"@type": "type.googleapis.com/codec.Missing"}})",
                                   JsonInput::Whole);
  ASSERT_FALSE(any);
  EXPECT_NE(any.error().message().find("codec.Missing"), std::string::npos) << any.error().message();
}

TEST_F(Codec, NestingUpTo127LevelsIsRead) {
  // Puts levels - 1 wrappers around an innermost empty object, so nested(1) is {} and nested(3) is
  // {"child":{"child":{}}}.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += "{\"child\":";
    text += "{}";
    for (int i = 1; i < levels; ++i) text += "}";
    return text;
  };
  EXPECT_TRUE(pool_->json_to_binary("codec.Node", nested(127), JsonInput::Whole));
  // The limit is tested from both sides: 127 objects pass and one more is refused.
  auto deep = pool_->json_to_binary("codec.Node", nested(128), JsonInput::Whole);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos) << deep.error().message();
}

TEST_F(Codec, AUnaryTextIsOneValueWhileAStreamMessageIsItsFirstValue) {
  auto unary = pool_->json_to_binary("codec.Small", "{} {}", JsonInput::Whole);
  ASSERT_FALSE(unary);
  EXPECT_NE(unary.error().message().find("trailing characters"), std::string::npos) << unary.error().message();
  // Whitespace after the value is not counted as trailing characters.
  EXPECT_TRUE(pool_->json_to_binary("codec.Small", "{}  \r\n\t", JsonInput::Whole));
  auto streamed = pool_->json_to_binary("codec.Small", "{} {}", JsonInput::FirstValue);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(*streamed, "");  // "{}"
  EXPECT_TRUE(pool_->json_to_binary("codec.Small", R"({"id": 1} not even JSON)", JsonInput::FirstValue));
}

TEST_F(Codec, BytesThatDoNotDecodeOrAnUnknownAnyAreErrorsOfTheirOwn) {
  // Every 0xff byte has its continuation bit set, so the first tag's varint is still unfinished
  // when the input ends.
  auto garbage = pool_->binary_to_json("codec.Small", "\xff\xff\xff");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), ErrorKind::GrpcDecodeError);

  // An Any of a type the pool lacks: field 21, type_url "x/no.Such".
  const std::string url = "x/no.Such";
  std::string any;
  // 0x0A is field 1 with wire type 2, the Any's type_url. The length fits in one byte because it
  // is below 128: 9 for the url here, and 11 for the whole Any further down.
  any += static_cast<char>(0x0A);
  any += static_cast<char>(url.size());
  any += url;
  std::string bytes;
  // The tag is 170, too large for the 7 bits of one varint byte. The low bits, 42, go first with
  // the continuation bit and make 0xAA, then 170 >> 7 gives 0x01.
  constexpr int kTag = (21 << 3) | 2;
  bytes += static_cast<char>((kTag & 0x7F) | 0x80);
  bytes += static_cast<char>(kTag >> 7);
  bytes += static_cast<char>(any.size());
  bytes += any;
  auto unknown = pool_->binary_to_json("codec.All", bytes);
  ASSERT_FALSE(unknown);
  // The bytes themselves are well formed, so this must not be the decode error expected for the
  // garbage above.
  EXPECT_EQ(unknown.error().kind(), ErrorKind::GenericError);
  EXPECT_NE(unknown.error().message().find("x/no.Such"), std::string::npos) << unknown.error().message();

  EXPECT_EQ(pool_->json_schema("codec.Nope").error().message(), "GRPC error: Failed to find message codec.Nope");
}

}  // namespace
}  // namespace quib::grpc
