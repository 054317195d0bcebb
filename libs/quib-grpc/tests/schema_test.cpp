// The JSON Schema of input messages, over pools compiled from test files.
#include <gtest/gtest.h>

#include "quib/codec/json.hpp"
#include "quib/grpc/compile.hpp"
#include "support/grpc_test_server.hpp"

namespace quib::grpc {
namespace {

using codec::Json;

// Letter is declared out of numeric order (0, 2, 1), so the order of an enum's names in the schema
// can be told from declaration order. Kinds holds 26 fields that cover the scalar types, an enum,
// a list, maps, well-known types, a oneof and a reference to itself. A and B form a cycle through
// two messages, and no field uses WithNested.Unused.
constexpr std::string_view kSchemaProto = R"(syntax = "proto3";
package pkg;
import "google/protobuf/empty.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
import "google/protobuf/wrappers.proto";

enum Letter { ZED = 0; BEE = 2; AYE = 1; }
message Inner { string x = 1; }
message Kinds {
  double d = 1; float f = 2; int32 i32 = 3; int64 i64 = 4; uint32 u32 = 5; uint64 u64 = 6;
  sint32 s32 = 7; sint64 s64 = 8; fixed32 f32 = 9; fixed64 f64 = 10; sfixed32 sf32 = 11;
  sfixed64 sf64 = 12; bool b = 13; string s = 14; bytes by = 15; Letter letter = 16;
  repeated int64 list = 17;
  map<string, Inner> by_name = 18;
  map<string, int32> counts = 19;
  google.protobuf.Timestamp at = 20;
  google.protobuf.UInt32Value wrapped_u32 = 21;
  google.protobuf.Value value = 22;
  oneof pick { string text = 23; Inner inner = 24; }
  Kinds self = 25;
  google.protobuf.Empty nothing = 26;
}
message Nothing {}
message A { B b = 1; }
message B { A a = 1; }
message WithNested { message Unused { int32 z = 1; } int32 y = 1; }
)";

// Required fields exist only in proto2, so they need a file of their own. The optional n sits
// between the two required fields, by position and by number.
constexpr std::string_view kProto2 = R"(syntax = "proto2";
package old;
message Form { required string name = 1; optional int32 n = 2; required int32 f = 3; }
)";

// The tests share one pool, compiled once before the first of them runs, and only read from it.
class Schema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    // Both files go through one compile call, so messages of package pkg and package old are found
    // in the same pool.
    auto compiled = compile_proto_files(
        test_support::test_protoc(),
        {dir_->write("schema.proto", std::string(kSchemaProto)), dir_->write("old.proto", std::string(kProto2))},
        std::chrono::seconds(30));
    // On failure ASSERT_TRUE returns from this function, so the line below never dereferences a
    // result that holds an error.
    ASSERT_TRUE(compiled) << compiled.error().message();
    pool_ = new DescriptorPool(std::move(*compiled));
  }
  static void TearDownTestSuite() {
    // If the compile failed, pool_ is still null, and deleting null does nothing. Deleting dir_
    // removes the written files from disk.
    delete pool_;
    delete dir_;
  }
  // The raw schema text, for checks on layout. A failed lookup is recorded as a test failure and
  // gives an empty string, because EXPECT_TRUE does not leave the function.
  static std::string text(std::string_view message) {
    auto schema = pool_->json_schema(message);
    EXPECT_TRUE(schema) << schema.error().message();
    return schema ? *schema : "";
  }
  static Json schema(std::string_view message) { return Json::parse(text(message)); }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline DescriptorPool* pool_ = nullptr;
};

TEST_F(Schema, EveryFieldKindHasItsNode) {
  // Held by value: the Json that schema() returns is a temporary that dies at the end of this
  // statement.
  const Json properties = schema("pkg.Kinds").at("properties");
  struct Case {
    const char* field;
    Json node;
  };
  // 64-bit integers are expected as strings and 32-bit ones as numbers. The unsigned u32 and f32
  // stay numbers but carry the format int64. Letter's names come in the order of their numbers:
  // ZED 0, AYE 1, BEE 2. The field self points at the root, "#", while other messages are reached
  // through $defs.
  const Case cases[] = {
      {"d", {{"type", "number"}, {"format", "double"}}},
      {"f", {{"type", "number"}, {"format", "float"}}},
      {"i32", {{"type", "number"}, {"format", "int32"}}},
      {"i64", {{"type", "string"}, {"format", "int64"}}},
      {"u32", {{"type", "number"}, {"format", "int64"}}},
      {"u64", {{"type", "string"}, {"format", "uint64"}}},
      {"s32", {{"type", "number"}, {"format", "sint32"}}},
      {"s64", {{"type", "string"}, {"format", "sint64"}}},
      {"f32", {{"type", "number"}, {"format", "int64"}}},
      {"f64", {{"type", "string"}, {"format", "fixed64"}}},
      {"sf32", {{"type", "number"}, {"format", "sfixed32"}}},
      {"sf64", {{"type", "string"}, {"format", "sfixed64"}}},
      {"b", {{"type", "boolean"}}},
      {"s", {{"type", "string"}}},
      {"by", {{"type", "string"}, {"format", "byte"}}},
      {"letter", {{"type", "string"}, {"enum", {"ZED", "AYE", "BEE"}}}},
      {"list", {{"type", "array"}, {"items", {{"type", "string"}, {"format", "int64"}}}}},
      {"by_name", {{"type", "object"}, {"additionalProperties", {{"$ref", "#/$defs/pkg.Inner"}}}}},
      {"counts", {{"type", "object"}, {"additionalProperties", {{"type", "number"}, {"format", "int32"}}}}},
      {"at", {{"type", "string"}, {"format", "date-time"}}},
      {"wrapped_u32", {{"type", "string"}, {"format", "int64"}}},
      {"value", {{"$ref", "#/$defs/google.protobuf.Value"}}},
      {"text", {{"type", "string"}}},
      {"inner", {{"$ref", "#/$defs/pkg.Inner"}}},
      {"self", {{"$ref", "#"}}},
      {"nothing", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(properties.at(c.field), c.node);
  }
  // Catches a property that has no case above: a field added to Kinds needs an entry in the table
  // too.
  EXPECT_EQ(properties.size(), std::size(cases));
}

TEST_F(Schema, DefinitionsDescribeEachReachedMessageOnce) {
  const Json root = schema("pkg.Kinds");
  EXPECT_FALSE(root.contains("required"));  // oneof members never are
  const Json& defs = root.at("$defs");
  // The root is not repeated among its own definitions, since references to it are written "#".
  EXPECT_FALSE(defs.contains("pkg.Kinds"));
  // ByNameEntry is the message protoc generates for the map field by_name. The map is expressed
  // through additionalProperties, so its entry type must not show up.
  EXPECT_FALSE(defs.contains("pkg.Kinds.ByNameEntry"));
  EXPECT_EQ(defs.at("pkg.Inner"), Json::parse(R"({"type": "object", "properties": {"x": {"type": "string"}}})"));
  // The field at is written inline as a date-time string, yet Timestamp still gets a definition
  // that lists its real fields.
  EXPECT_EQ(defs.at("google.protobuf.Timestamp").at("properties"),
            Json::parse(R"({"seconds": {"type": "string", "format": "int64"},
                            "nanos": {"type": "number", "format": "int32"}})"));
  // Value's oneof members stand as plain properties.
  const Json& value = defs.at("google.protobuf.Value").at("properties");
  for (const char* member : {"null_value", "number_value", "string_value", "bool_value", "struct_value", "list_value"}) {
    EXPECT_TRUE(value.contains(member)) << member;
  }
  // NullValue is an enum, so the enum kind applies before the table of message names.
  EXPECT_EQ(value.at("null_value"), (Json{{"type", "string"}, {"enum", {"NULL_VALUE"}}}));
  // Inside its own definition the wrapper's value is a plain uint32, a number, whereas the field
  // wrapped_u32 in Kinds is a string.
  EXPECT_EQ(defs.at("google.protobuf.UInt32Value").at("properties").at("value"),
            (Json{{"type", "number"}, {"format", "int64"}}));

  // Two messages that refer to each other end in a reference to the root.
  const Json a = schema("pkg.A");
  // Seen from A, B is a definition and B's field a leads back to "#", so the cycle ends after one
  // step.
  EXPECT_EQ(a.at("properties").at("b"), (Json{{"$ref", "#/$defs/pkg.B"}}));
  EXPECT_EQ(a.at("$defs").at("pkg.B").at("properties").at("a"), (Json{{"$ref", "#"}}));
  // A nested declaration no field uses stays a placeholder.
  EXPECT_EQ(schema("pkg.WithNested").at("$defs").at("pkg.WithNested.Unused"), (Json{{"type", "object"}}));
}

TEST_F(Schema, TextLayoutAndMemberOrder) {
  // With no fields, "properties" is left out rather than written as an empty object, and the
  // indent is two spaces.
  EXPECT_EQ(text("pkg.Nothing"), "{\n  \"type\": \"object\"\n}");
  EXPECT_EQ(text("google.protobuf.Empty"), "{\n  \"type\": \"object\"\n}");
  const std::string kinds = text("pkg.Kinds");
  // Pins the start of the text: "type" comes first and "properties" follows it directly.
  EXPECT_TRUE(kinds.starts_with("{\n  \"type\": \"object\",\n  \"properties\": {\n")) << kinds.substr(0, 80);
  EXPECT_LT(kinds.find("\"properties\""), kinds.find("\"$defs\""));
  // A message that refers only to itself has no definitions.
  EXPECT_FALSE(Json::parse(text("google.protobuf.Empty")).contains("$defs"));
}

TEST_F(Schema, RequiredFieldsOfProto2InFieldNumberOrder) {
  const Json form = schema("old.Form");
  // Field n, number 2, is optional and so is missing between name (1) and f (3).
  EXPECT_EQ(form.at("required"), (Json{"name", "f"}));
}

}  // namespace
}  // namespace quib::grpc
