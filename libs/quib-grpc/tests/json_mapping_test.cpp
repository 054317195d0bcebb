// The proto3 JSON mapping, case by case, beside protobuf's own JSON utilities over the same
// message. A row where they differ says so: the installed protobuf (3.21) departs there from the
// mapping's published rules, which the row holds. Our own choices (defaults written, 64-bit
// integers as numbers) are allowed for in the comparison of written texts; comments and
// trailing commas are stripped before this reader, and its 127 levels are the codec test's.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "grpctest/json_mapping.pb.h"
#include "quib/codec/json.hpp"
#include "quib/grpc/compile.hpp"
#include "support/grpc_test_server.hpp"

namespace quib::grpc {
namespace {

using quib::jsonmap::Fields;

constexpr std::string_view kFields = "quib.jsonmap.Fields";

// How a row stands to protobuf's own utilities.
enum class Reference {
  Agrees,   // same outcome, same value
  Departs,  // protobuf 3.21 departs from the published rules; the row holds the published one
};

class JsonMapping : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto file = std::filesystem::path(QUIB_GRPC_TEST_PROTO_DIR) / "grpctest/json_mapping.proto";
    auto compiled = compile_proto_files(test_support::test_protoc(), {file}, std::chrono::seconds(30));
    ASSERT_TRUE(compiled) << compiled.error().message();
    pool_ = new DescriptorPool(std::move(*compiled));
  }
  static void TearDownTestSuite() { delete pool_; }

  // protobuf's reader; none when it refuses the text. Its own checks throw on some texts (an
  // Any without "@type"), and that counts as refused too.
  static std::optional<Fields> reference_read(const std::string& json) {
    Fields out;
    try {
      if (!google::protobuf::util::JsonStringToMessage(json, &out).ok()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return out;
  }

  static std::optional<Fields> our_read(const std::string& json) {
    auto bytes = pool_->json_to_binary(kFields, json, JsonInput::Whole);
    if (!bytes) return std::nullopt;
    Fields out;
    EXPECT_TRUE(out.ParseFromString(*bytes));
    return out;
  }

  static inline DescriptorPool* pool_ = nullptr;
};

// Text format names every field set, map entries in key order and floats by their shortest
// digits, so equal texts are equal messages (NaN included).
std::string shown(const std::optional<Fields>& m) { return m ? m->ShortDebugString() : "(refused)"; }

struct ReadCase {
  std::string json;
  bool read;
  Reference reference = Reference::Agrees;
  std::string same_as = {};  // for rows protobuf does not read alike: a text it reads to the value
};

TEST_F(JsonMapping, ReadsEveryScalarAndWellKnownTypeByTheStandardRules) {
  using enum Reference;
  const ReadCase cases[] = {
      // Integers: numbers or strings; exponent and decimal forms if the value is whole.
      {R"({"i32": 2147483647, "u32": 4294967295, "s32": -2147483648, "f32": 7, "sf32": -7})", true},
      {R"({"i32": "-2147483648", "u32": "4294967295"})", true},
      {R"({"i32": 1e5, "u32": 1.0, "s32": -2.5e1})", true},
      {R"({"i32": "1e5"})", true, Departs, R"({"i32": 100000})"},
      {R"({"i32": "1.0"})", true, Departs, R"({"i32": 1})"},
      {R"({"u64": "1.5e1", "i64": "-1E2"})", true, Departs, R"({"u64": 15, "i64": -100})"},
      {R"({"i64": "9007199254740993.0"})", true, Departs, R"({"i64": "9007199254740993"})"},
      {R"({"i32": 2147483648})", false},
      {R"({"i32": "2147483648"})", false},
      {R"({"u32": -1})", false},
      {R"({"i32": 1.5})", false},
      {R"({"i32": "1.5"})", false},
      {R"({"i32": "1e-1"})", false},
      {R"({"i32": ""})", false},
      {R"({"i32": " 1"})", false},
      {R"({"i32": "1 "})", false},
      {R"({"i32": "0x10"})", false},
      {R"({"i32": "+1"})", false, Departs},
      {R"({"i32": "007", "i64": "-007"})", true},
      {R"({"i32": true})", false},
      {R"({"i32": "2\u0031"})", true},
      {R"({"i64": 9223372036854775807, "u64": 18446744073709551615, "s64": -9223372036854775808})", true},
      {R"({"i64": "9223372036854775807", "u64": "18446744073709551615", "f64": "1", "sf64": "-1"})", true},
      {R"({"i64": 9223372036854775808})", false},
      {R"({"u64": "18446744073709551616"})", false},
      {R"({"u64": -1})", false},
      // Floats: numbers, the three names, or a number as a string.
      {R"({"fl": 1.5, "db": -2.25e-3})", true},
      {R"({"fl": "NaN", "db": "-Infinity"})", true},
      {R"({"db": "Infinity"})", true},
      {R"({"db": "1.5", "fl": "-3e2"})", true},
      {R"({"fl": 3.4028234663852886e38})", true},
      {R"({"fl": 3.5e38})", false},
      {R"({"fl": "-3.5e38"})", false},
      {R"({"db": "nan"})", false},
      {R"({"db": "inf"})", false},
      {R"({"db": "infinity"})", false},
      {R"({"db": ""})", false},
      {R"({"db": "1.5x"})", false},
      {R"({"db": true})", false},
      // Booleans are the two literals only.
      {R"({"b": true})", true},
      {R"({"b": "true"})", false, Departs},
      {R"({"b": 1})", false},
      // Strings and bytes: standard or URL-safe base64, padded or not, with any unused bits.
      {R"({"s": "h\u00e9llo \ud83d\ude00"})", true},
      {R"({"s": 5})", false},
      {R"({"by": "AAEC/w=="})", true},
      {R"({"by": "AAEC_w"})", true},
      {R"({"by": "-_"})", true, Departs, R"({"by": "+w=="})"},
      {R"({"by": "AR"})", true, Departs, R"({"by": "AQ=="})"},
      {R"({"by": "AR=="})", true, Departs, R"({"by": "AQ=="})"},
      {R"({"by": "A"})", false},
      {R"({"by": "AB=C"})", false},
      {R"({"by": "AB CD"})", false},
      // Enums: by name or number; an unknown name is refused.
      {R"({"color": "GREEN"})", true},
      {R"({"color": 1})", true},
      {R"({"color": 7})", true},
      {R"({"color": "green"})", false},
      {R"({"color": "BLUE"})", false},
      // Names: the JSON name or the declared one, not both, nor an unknown one.
      {R"({"byName": {"a": 1}, "by_i64": {"-5": "x"}, "byBool": {"true": 1}})", true},
      {R"({"oneS": "x", "i32": 1})", true},
      {R"({"one_s": "x", "oneS": "y"})", false},
      {R"({"oneS": "x", "oneI": 1})", false},
      {R"({"oneS": null, "oneI": 1})", true},
      {R"({"nope": 1})", false},
      {R"({"byI64": {"x": "y"}})", false},
      {R"({"byBool": {"1": 1}})", false, Departs},
      {R"({"byName": {"a": null}})", false, Departs},
      // Null is the default, except where null is the value.
      {R"({"i32": null, "inner": null, "ints": null, "at": null, "wI32": null})", true},
      {R"({"ints": [1, null]})", false, Departs},
      {R"({"inners": [{"n": 1}, null]})", false, Departs},
      {R"({"nul": null, "val": null, "vals": [null], "valMap": {"k": null}})", true},
      // Timestamps: RFC 3339 with an upper-case T and Z, years 1 to 9999.
      {R"({"at": "1970-01-01T00:00:00Z"})", true},
      {R"({"at": "2024-02-29T23:30:00.123456789+01:00"})", true},
      {R"({"at": "0001-01-01T00:00:00Z", "took": "315576000000.999999999s"})", true},
      {R"({"at": "9999-12-31T23:59:59.999999999Z"})", true},
      {R"({"at": "1970-01-01t00:00:00Z"})", false},
      {R"({"at": "1970-01-01T00:00:00z"})", false},
      {R"({"at": "1970-01-01 00:00:00Z"})", false},
      {R"({"at": "1970-01-01T00:00:00"})", false},
      {R"({"at": "2023-02-29T00:00:00Z"})", false},
      {R"({"at": "1970-01-01T00:00:60Z"})", false},
      {R"({"at": "1970-01-01T00:00:00.Z"})", false},
      {R"({"at": "1970-01-01T00:00:00.1234567890Z"})", false, Departs},
      {R"({"at": "0001-01-01T00:00:00+00:01"})", false, Departs},
      {R"({"at": 0})", false},
      // Durations: seconds with up to nine digits of fraction and an "s".
      {R"({"took": "-1.5s"})", true},
      {R"({"took": "-0.000000001s"})", true},
      {R"({"took": "1"})", false},
      {R"({"took": ".5s"})", false},
      {R"({"took": "--1s"})", false},
      {R"({"took": "315576000001s"})", false},
      {R"({"took": "1.0000000001s"})", false},
      // Field masks: lowerCamelCase paths, comma-separated.
      {R"({"mask": "fooBar,baz.quxQuux"})", true},
      {R"({"mask": ""})", true},
      {R"({"mask": "foo_bar"})", false, Departs},
      {R"({"mask": "a,b_"})", false, Departs},
      // Struct, Value and ListValue take any JSON of their shape.
      {R"({"st": {"a": [1, "x", null, true, {"b": {}}]}, "lv": [1, [2]], "val": {"k": 1}})", true},
      {R"({"val": 1.5, "vals": ["s", false, [], {}]})", true},
      {R"({"st": [1]})", false},
      {R"({"lv": {}})", false, Departs},
      // Wrappers: the bare value; Empty: an empty object.
      {R"({"wI32": "5", "wI64": "-9223372036854775808", "wU64": 18446744073709551615, "wFl": "NaN"})", true},
      {R"({"wDb": 1.5, "wB": false, "wS": "", "wBy": "AQ=="})", true},
      {R"({"wI32": {"value": 5}})", false, Departs},
      {R"({"empty": {}})", true},
      {R"({"empty": {"x": 1}})", false},
      // Any: "@type" anywhere, the payload's fields beside it or a well-known payload under "value".
      {R"({"any": {"n": 3, "@type": "type.googleapis.com/quib.jsonmap.Inner"}})", true},
      {R"({"any": {"@type": "type.googleapis.com/google.protobuf.Duration", "value": "2s"}})", true},
      {R"({"any": {"@type": "type.googleapis.com/google.protobuf.Empty"}})", true},
      {R"({"any": {"@type": "type.googleapis.com/google.protobuf.Any",
                   "value": {"@type": "type.googleapis.com/quib.jsonmap.Inner", "n": 1}}})", true},
      {R"({"any": {}})", true},
      {R"({"any": {"n": 3}})", false},
      {R"({"any": {"@type": "type.googleapis.com/quib.jsonmap.Nope"}})", false},
      {R"({"any": {"@type": "type.googleapis.com/quib.jsonmap.Inner", "m": 3}})", false},
      {R"({"any": {"@type": "type.googleapis.com/google.protobuf.Duration", "value": "2s", "x": 1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::optional<Fields> ours = our_read(c.json);
    const std::optional<Fields> theirs = reference_read(c.json);
    EXPECT_EQ(ours.has_value(), c.read)
        << (ours ? "" : pool_->json_to_binary(kFields, c.json, JsonInput::Whole).error().message());
    if (c.reference == Reference::Agrees) {
      EXPECT_EQ(shown(ours), shown(theirs));
      continue;
    }
    if (c.reference == Reference::Departs) {
      EXPECT_NE(theirs.has_value(), c.read) << "protobuf now follows the rules";
    }
    if (!c.read || !ours) continue;
    const std::optional<Fields> expected = reference_read(c.same_as);
    ASSERT_TRUE(expected) << c.same_as;
    EXPECT_EQ(shown(ours), shown(expected));
  }
}

struct WriteCase {
  std::string message;  // text format
  bool written;
  Reference reference = Reference::Agrees;
};

// Equal JSON, but for our own choice of 64-bit integers as numbers where protobuf writes strings,
// and for a NullValue field, which protobuf 3.21 writes by its name when defaults are written.
bool same_json(const codec::Json& ours, const codec::Json& theirs) {
  if (ours.is_null() && theirs == "NULL_VALUE") return true;
  if (theirs.is_string() && (ours.is_number_integer() || ours.is_number_unsigned())) {
    return theirs.get<std::string>() == ours.dump();
  }
  if (ours.type() != theirs.type() && !(ours.is_number() && theirs.is_number())) return false;
  if (ours.is_object()) {
    if (ours.size() != theirs.size()) return false;
    for (const auto& [key, item] : ours.items()) {
      if (!theirs.contains(key) || !same_json(item, theirs.at(key))) return false;
    }
    return true;
  }
  if (ours.is_array()) {
    if (ours.size() != theirs.size()) return false;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (!same_json(ours[i], theirs[i])) return false;
    }
    return true;
  }
  return ours == theirs;
}

TEST_F(JsonMapping, WritesEveryScalarAndWellKnownTypeByTheStandardRules) {
  using enum Reference;
  const WriteCase cases[] = {
      {"", true},
      {"i32: -1 u32: 4294967295 s32: -5 f32: 1 sf32: -1 i64: -9007199254740993 u64: 18446744073709551615 "
       "s64: -1 f64: 2 sf64: -2",
       true},
      {"fl: 0.1 db: 1e300", true},
      {"fl: nan db: -inf", true},
      {"db: -0", true},
      {"b: true s: \"h\\303\\251\" by: \"\\000\\001\\377\"", true},
      {"color: GREEN ints: [1, 2] inners { n: 1 } inner {}", true},
      {"color: 7", true},
      {"by_name { key: \"a\" value: 1 } by_i64 { key: -5 value: \"x\" } by_bool { key: true value: 2 }", true},
      {"one_i: 0", true},
      {"at { seconds: 0 }", true},
      {"at { seconds: -62135596800 nanos: 10000000 }", true},
      {"at { seconds: 253402300799 nanos: 999999999 }", true},
      {"at { seconds: 253402300800 }", false},
      {"at { seconds: 0 nanos: -1 }", false},
      {"took { seconds: -1 nanos: -500000000 }", true},
      {"took { seconds: 0 nanos: -1000 }", true},
      {"took { seconds: 1 nanos: -1 }", false, Departs},
      {"took { seconds: 315576000001 }", false},
      {"mask { paths: \"foo_bar\" paths: \"baz.qux_quux\" }", true},
      {"mask { paths: \"fooBar\" }", false, Departs},
      {"mask { paths: \"foo_3_bar\" }", false, Departs},
      {"mask { paths: \"foo__bar\" }", false, Departs},
      {"mask { paths: \"foo_\" }", false, Departs},
      {"st { fields { key: \"a\" value { list_value { values { number_value: 1 } values { null_value: NULL_VALUE } } } } }",
       true},
      {"val { number_value: 1.5 } vals { string_value: \"x\" } vals { bool_value: false }", true},
      {"val { number_value: nan }", false, Departs},
      {"val { number_value: inf }", false, Departs},
      {"st { fields { key: \"a\" value { number_value: -inf } } }", false, Departs},
      {"lv { values { number_value: 2 } }", true},
      {"nul: NULL_VALUE", true},
      {"w_i32 { value: 0 } w_i64 { value: 9007199254740993 } w_u64 {} w_fl { value: nan } w_db { value: 2 }", true},
      {"w_b { value: true } w_s { value: \"\" } w_by { value: \"\\001\" }", true},
      {"empty {}", true},
      {"any { type_url: \"type.googleapis.com/quib.jsonmap.Inner\" value: \"\\010\\003\" }", true},
      {"any { type_url: \"type.googleapis.com/google.protobuf.Duration\" value: \"\\010\\002\" }", true},
      {"any { type_url: \"type.googleapis.com/google.protobuf.Empty\" }", true},
      {"any { type_url: \"type.googleapis.com/quib.jsonmap.Nope\" }", false, Departs},
      {"any { type_url: \"type.googleapis.com/quib.jsonmap.Inner\" value: \"\\377\" }", false, Departs},
  };
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fields message;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.message, &message));
    auto ours = pool_->binary_to_json(kFields, message.SerializeAsString());
    std::string theirs;
    const bool reference_wrote = google::protobuf::util::MessageToJsonString(message, &theirs, options).ok();
    EXPECT_EQ(ours.has_value(), c.written) << (ours ? *ours : ours.error().message());
    if (c.reference == Reference::Departs) {
      EXPECT_NE(reference_wrote, c.written) << "protobuf now follows the rules";
      continue;
    }
    EXPECT_EQ(ours.has_value(), reference_wrote) << theirs;
    if (!ours || !reference_wrote) continue;
    EXPECT_TRUE(same_json(codec::Json::parse(*ours), codec::Json::parse(theirs))) << *ours << "\n" << theirs;
    // What we write reads back as the same message.
    EXPECT_EQ(shown(our_read(*ours)), shown(message));
  }
}

// A server's reflection (or a proto file) may give a well-known type's name to another shape: such
// a type is written and read as the message it is. Taken by its name, its writer used fields it
// lacks: protobuf aborted on the reflection misuse, or a missing field crashed the process.
TEST(JsonMappingNames, ATypeNamedAsAWellKnownOneButShapedOtherwiseIsAPlainMessage) {
  test_support::TempDir dir;
  dir.write("fake/names.proto", R"(syntax = "proto3";
package google.protobuf;
message Timestamp { string seconds = 1; }
message Duration { }
message Any { repeated string type_url = 1; }
message Struct { map<string, string> fields = 1; }
)");
  const auto holder = dir.write("fake/holder.proto", R"(syntax = "proto3";
package fake;
import "fake/names.proto";
message Holder {
  google.protobuf.Timestamp at = 1;
  google.protobuf.Duration took = 2;
  google.protobuf.Any any = 3;
  google.protobuf.Struct fields = 4;
}
)");
  auto pool = compile_proto_files(test_support::test_protoc(), {holder}, std::chrono::seconds(30));
  ASSERT_TRUE(pool) << pool.error().message();
  const std::string json =
      R"({"at": {"seconds": "x"}, "took": {}, "any": {"typeUrl": ["a"]}, "fields": {"fields": {"k": "v"}}})";
  auto bytes = pool->json_to_binary("fake.Holder", json, JsonInput::Whole);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto written = pool->binary_to_json("fake.Holder", *bytes);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(nlohmann::json::parse(*written), nlohmann::json::parse(json));
}

// A weak field, which protobuf's dynamic messages do not take (reading one aborted the process),
// refuses its file with a reason.
TEST(JsonMappingNames, AFileWithAWeakFieldIsRefused) {
  test_support::TempDir dir;
  const auto file = dir.write("weak/weak.proto", R"(syntax = "proto2";
package weak;
message Node { optional Node next = 1 [weak = true]; }
)");
  auto pool = compile_proto_files(test_support::test_protoc(), {file}, std::chrono::seconds(30));
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message().find("weak.proto: weak fields are not supported"), std::string::npos)
      << pool.error().message();
}

}  // namespace
}  // namespace quib::grpc
