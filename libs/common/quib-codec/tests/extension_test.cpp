// Open enumerations, records with a flattened base, and untagged unions of named alternatives.
#include <gtest/gtest.h>

#include "quib/codec/flatten.hpp"
#include "quib/codec/open_enum.hpp"
#include "quib/codec/path_pair.hpp"
#include "quib/codec/testing/dialects.hpp"
#include "quib/codec/unions.hpp"

namespace quib::codec::test_support {
namespace {

enum class Shape { Circle, SquareBox };
// Names stand in the order of the enumerators: index 0 is "circle" for Circle, index 1 is
// "square_box" for SquareBox. A new enumerator needs its name at the same position, or the names
// after it shift to the wrong values.
Names enum_names(Shape) {
  static constexpr std::string_view names[] = {"circle", "square_box"};
  // The array has static storage, so a view of it stays valid after the function returns.
  return names;
}

struct Base {
  std::string name;
  std::optional<bool> hidden;
  bool operator==(const Base&) const = default;
};
// The pointer parameter is unnamed and never read; its type alone picks the overload for a record.
// Both statics are built on the first call, fields before the schema that takes them, and live to
// the end of the program, so the returned reference stays valid.
const RecordSchema<Base>& record_schema(const Base*) {
  // Neither field is marked required. An absent "name" leaves the empty string and an absent
  // "hidden" leaves nullopt, which is why "{}" reads as a default Bare below.
  static const Field<Base> fields[] = {field<&Base::name>("name"), field<&Base::hidden>("hidden")};
  static const RecordSchema schema{"Base", fields};
  return schema;
}

struct Input {
  Base base;
  std::optional<std::string> placeholder;
  bool operator==(const Input&) const = default;
};
// Only the record's own member is listed. The members of base join through the FlattenedBase
// specialization further down, so no JSON member is called "base".
const RecordSchema<Input>& record_schema(const Input*) {
  static const Field<Input> fields[] = {field<&Input::placeholder>("placeholder")};
  static const RecordSchema schema{"Input", fields};
  return schema;
}

struct Bare {
  Base base;
  bool operator==(const Bare&) const = default;
};
// With no fields of its own the schema is built from the name alone. The template argument is
// spelled out because there is no field array to deduce it from.
const RecordSchema<Bare>& record_schema(const Bare*) {
  static const RecordSchema<Bare> schema{"Bare"};
  return schema;
}

// In the untagged Scalar the tag name never reaches the JSON: Text{"a"} is written as "a".
struct Text {
  static constexpr std::string_view tag_name = "text";
  std::string value;
  bool operator==(const Text&) const = default;
};
struct Number {
  static constexpr std::string_view tag_name = "number";
  double value = 0;
  bool operator==(const Number&) const = default;
};
// It holds no data, so two of them always compare equal. In Scalar it stands for null; in Probed
// the tag alone selects it.
struct Nothing {
  static constexpr std::string_view tag_name = "nothing";
  bool operator==(const Nothing&) const = default;
};
using Scalar = std::variant<Text, Number, Nothing>;

// The record sits in value, but its members are written beside the tag, not under a "value"
// member: {"type":"input","name":"n",...}.
struct InputVariant {
  static constexpr std::string_view tag_name = "input";
  Input value;
  bool operator==(const InputVariant&) const = default;
};
struct BareVariant {
  static constexpr std::string_view tag_name = "bare";
  Bare value;
  bool operator==(const BareVariant&) const = default;
};
using Widget = std::variant<InputVariant, BareVariant>;

// A member that tells how it was read: from the text where it stands, or from a buffered copy.
struct ReadFrom {
  // Set by the codec below to "text", "value" or "buffered"; it is empty until one of the read
  // functions runs.
  std::string how;
  bool operator==(const ReadFrom&) const = default;
};
// Carries the path marker next to an ordinary string member, so a test can tell both which path
// filled the record and how its faults are reported.
struct Probe {
  ReadFrom seen;
  std::string name;
  bool operator==(const Probe&) const = default;
};
const RecordSchema<Probe>& record_schema(const Probe*) {
  // "name" is required, so leaving it out is a fault that can be provoked after "seen" has been
  // read. "seen" is not required, so the cases without it reach the fault they are about.
  static const Field<Probe> fields[] = {field<&Probe::seen>("seen"), field<&Probe::name>("name").required()};
  static const RecordSchema schema{"Probe", fields};
  return schema;
}
struct ProbeVariant {
  static constexpr std::string_view tag_name = "probe";
  Probe value;
  bool operator==(const ProbeVariant&) const = default;
};
// Puts the flattened Input next to the plain Probe in one union, so both kinds of record go
// through the same tag lookup. The tag "input" may repeat the one in Widget because tags are
// looked up per union.
struct InputProbeVariant {
  static constexpr std::string_view tag_name = "input";
  Input value;
  bool operator==(const InputProbeVariant&) const = default;
};
using Probed = std::variant<ProbeVariant, InputProbeVariant, Nothing>;

}  // namespace
}  // namespace quib::codec::test_support

// A specialization has to be declared in a namespace that encloses its template, so the test
// namespace is closed first. It must also come before the first use that would instantiate the
// template for this type.
template <>
struct quib::codec::Codec<quib::codec::test_support::ReadFrom> {
  using ReadFrom = quib::codec::test_support::ReadFrom;
  // The value itself is of no interest, but the reader has to move past it, or the record would
  // find the value where it expects a comma or closing brace. The returned status lets a malformed
  // value still fail.
  [[nodiscard]] static Status read_text(TextReader& r, ReadFrom& out) {
    out.how = "text";
    return r.skip_value();
  }
  [[nodiscard]] static Status read_value(Json&&, ReadFrom& out) {
    out.how = "value";
    return {};
  }
  // Buffered content is already separated from the text, so there is nothing to skip and this
  // cannot fail.
  [[nodiscard]] static Status read_content(Content&&, ReadFrom& out) {
    out.how = "buffered";
    return {};
  }
  // The path is not part of the JSON. A Probe that is written and read back reports the path of
  // the new read, not the old one.
  static void write_text(std::string& out, const ReadFrom&) { out += "null"; }
  static Json write_value(const ReadFrom&) { return nullptr; }
  static void write_debug(std::string& out, const ReadFrom& v) { out += v.how; }
  static void append_type_name(std::string& out) { out += "any"; }
};
// The member named by tag is compared with the tag_name of the alternatives: {"type":"probe",...}
// selects ProbeVariant.
template <>
struct quib::codec::TaggedUnion<quib::codec::test_support::Probed> {
  static constexpr std::string_view name = "Probed";
  static constexpr std::string_view tag = "type";
};

template <>
struct quib::codec::OpenEnumTraits<quib::codec::test_support::Shape> {
  // This name appears in the message for input that fits neither a known name nor free text.
  static constexpr std::string_view name = "Shape";
  // Used for debug output of unknown text, as in _Other("rocket"). JSON output holds only the text
  // itself.
  static constexpr std::string_view other = "_Other";
};
template <>
struct quib::codec::FlattenedBase<quib::codec::test_support::Input> {
  // A pointer to member tells the codec which part of the record shares the outer object. Its
  // type, Base, leads to the schema that names those members.
  static constexpr auto member = &quib::codec::test_support::Input::base;
};
template <>
struct quib::codec::FlattenedBase<quib::codec::test_support::Bare> {
  static constexpr auto member = &quib::codec::test_support::Bare::base;
};
// There is no tag here, since the alternatives are told apart by the value's own shape. The name
// serves the error when none fits.
template <>
struct quib::codec::UntaggedUnion<quib::codec::test_support::Scalar> {
  static constexpr std::string_view name = "Scalar";
};
template <>
struct quib::codec::TaggedUnion<quib::codec::test_support::Widget> {
  static constexpr std::string_view name = "Widget";
  static constexpr std::string_view tag = "type";
};

namespace quib::codec::test_support {
namespace {

using OpenShape = OpenEnum<Shape>;

// The same expectations run in all dialects, so the ways of reading must agree on values and on
// messages.
TEST(OpenEnum, KnownNamesReadAsVariantsAndOtherTextIsKeptUnchanged) {
  for (Dialect d : kAll) {
    EXPECT_EQ(read<OpenShape>(d, R"("square_box")").value(), OpenShape{Shape::SquareBox});
    // A known name may also be the single member of an object holding null. Unknown text gets no
    // such form: {"rocket":null} is refused below.
    EXPECT_EQ(read<OpenShape>(d, R"({"circle":null})").value(), OpenShape{Shape::Circle});
    EXPECT_EQ(read<OpenShape>(d, R"("rocket")").value(), OpenShape{std::string("rocket")});
    for (std::string_view bad : {"5", "null", R"({"rocket":null})", "[]"}) {
      EXPECT_EQ(outcome<OpenShape>(d, bad), "data did not match any variant of untagged enum Shape")
          << bad;
    }
  }
  // Unknown text keeps its capital letter, and its quotes are escaped again on writing.
  EXPECT_EQ(to_json_text(OpenShape{std::string("Rocket \"x\"")}), R"("Rocket \"x\"")");
  EXPECT_EQ(to_json_value(OpenShape{Shape::SquareBox}), Json("square_box"));
  EXPECT_EQ(to_debug(OpenShape{Shape::SquareBox}), "SquareBox");
  EXPECT_EQ(to_debug(OpenShape{std::string("rocket")}), R"(_Other("rocket"))");
  // The leading space checks that a mismatch found in text still carries a position. Only a
  // nonzero column is required, not an exact one.
  auto located = from_json_text<OpenShape>(" 7");
  ASSERT_FALSE(located);
  EXPECT_EQ(located.error().line, 1u);
  EXPECT_GT(located.error().column, 0u);
}

TEST(Flatten, BaseMembersAreWrittenFirstAndReadFromWhatTheRecordLeaves) {
  // The inner braces fill Base, so "city" is the name and nullopt is hidden; "Town" goes to the
  // record's own placeholder.
  const Input input{{"city", std::nullopt}, "Town"};
  EXPECT_EQ(to_json_text(input), R"({"name":"city","hidden":null,"placeholder":"Town"})");
  EXPECT_EQ(to_json_text(Bare{{"k", true}}), R"({"name":"k","hidden":true})");
  EXPECT_EQ(to_json_value(input),
            Json::parse(R"({"name":"city","hidden":null,"placeholder":"Town"})"));
  for (Dialect d : kAll) {
    // Members may come in another order than they are written, and the unknown "x" is passed over
    // with its whole array.
    EXPECT_EQ(read<Input>(d, R"({"placeholder":"Town","x":[1],"name":"city"})").value(), input);
    EXPECT_EQ(read<Bare>(d, "{}").value(), Bare{});
    // The record's own member fails first, though the base member stands before it.
    EXPECT_EQ(outcome<Input>(d, R"({"name":7,"placeholder":8})"),
              "invalid type: integer `8`, expected a string");
    // With no fault in the record's own members, the fault in the base member is the one reported.
    EXPECT_EQ(outcome<Input>(d, R"({"name":7})"), "invalid type: integer `7`, expected a string");
    // For Bare "placeholder" is an unknown member, so its type is not checked; the same member
    // fails in Input above.
    EXPECT_EQ(outcome<Bare>(d, R"({"placeholder":8})"), "ok");
    // A record with a flattened base must be an object. Only the first 29 characters are compared,
    // which leaves the wording of what was expected open.
    EXPECT_EQ(outcome<Input>(d, R"(["city"])").substr(0, 29), "invalid type: sequence, expec");
  }
  // One repeated base member and one repeated own member: splitting the object between two schemas
  // must not let either through.
  EXPECT_EQ(outcome<Input>(Dialect::Text, R"({"name":"a","name":"b"})"), "duplicate field `name`");
  EXPECT_EQ(outcome<Input>(Dialect::Text, R"({"placeholder":"a","placeholder":"b"})"),
            "duplicate field `placeholder`");
  EXPECT_EQ(to_debug(input),
            R"(Input { base: Base { name: "city", hidden: None }, placeholder: Some("Town") })");
  EXPECT_EQ(to_debug(Bare{}), R"(Bare { base: Base { name: "", hidden: None } })");
}

TEST(Flatten, TaggedUnionWritesTheBaseAfterTheTag) {
  // The outer braces build InputVariant, the next Input, the innermost Base. hidden is false
  // rather than absent, so the output shows a value and a null side by side.
  const Widget w{InputVariant{{{"n", false}, std::nullopt}}};
  EXPECT_EQ(to_json_text(w), R"({"type":"input","name":"n","hidden":false,"placeholder":null})");
  EXPECT_EQ(to_json_text(Widget{BareVariant{}}), R"({"type":"bare","name":"","hidden":null})");
  EXPECT_EQ(to_json_value(w)["name"], Json("n"));
  for (Dialect d : kAll) {
    EXPECT_EQ(read<Widget>(d, to_json_text(w)).value(), w);
  }
  // Bare appears twice because the variant's name wraps the record, which then prints its own
  // schema name.
  EXPECT_EQ(to_debug(Widget{BareVariant{}}), R"(Bare(Bare { base: Base { name: "", hidden: None } }))");
}

TEST(UntaggedUnion, NamedAlternativesReadBareValuesAndShowTheirNames) {
  for (Dialect d : kAll) {
    // Quotes decide the alternative: "5" in quotes is Text and a bare 5 is Number, although it has
    // no decimal point.
    EXPECT_EQ(read<Scalar>(d, R"("5")").value(), Scalar{Text{"5"}});
    EXPECT_EQ(read<Scalar>(d, "5").value(), Scalar{Number{5}});
    EXPECT_EQ(read<Scalar>(d, "null").value(), Scalar{Nothing{}});
    EXPECT_EQ(outcome<Scalar>(d, "[1]"), "data did not match any variant of untagged enum Scalar");
  }
  // The integer 5 was accepted on reading, but a double is written with its point, so the text
  // becomes 5.0.
  EXPECT_EQ(to_json_text(Scalar{Number{5}}), "5.0");
  EXPECT_EQ(to_json_text(Scalar{Nothing{}}), "null");
  EXPECT_EQ(to_json_value(Scalar{Text{"a"}}), Json("a"));
  EXPECT_EQ(to_debug(Scalar{Text{"a"}}), R"(Text("a"))");
  EXPECT_EQ(to_debug(Scalar{Number{1.5}}), "Number(1.5)");
  EXPECT_EQ(to_debug(Scalar{Nothing{}}), "Nothing");
}

}  // namespace
}  // namespace quib::codec::test_support

namespace quib::codec::test_support {
namespace {

TEST(PathAndPair, ReadAsCommandParametersWantThem) {
  for (Dialect d : kAll) {
    // A scoped enumeration cannot be streamed into the trace, so it is shown as its integer.
    SCOPED_TRACE(static_cast<int>(d));
    EXPECT_EQ(read<std::filesystem::path>(d, R"("")").value(), std::filesystem::path());
    EXPECT_EQ(read<std::filesystem::path>(d, R"("a/b")").value(), std::filesystem::path("a/b"));
    EXPECT_EQ(outcome<std::filesystem::path>(d, "7"), "invalid type: integer `7`, expected path string");

    using Size = std::pair<double, double>;
    EXPECT_EQ(read<Size>(d, "[800,600]").value(), (Size(800.0, 600.0)));
    EXPECT_EQ(read<Size>(d, "[640.5,-1]").value(), (Size(640.5, -1.0)));
    // The length in the message is the number of elements found, here 1.
    EXPECT_EQ(outcome<Size>(d, "[1]"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(outcome<Size>(d, "[]"), "invalid length 0, expected a tuple of size 2");
    EXPECT_EQ(outcome<Size>(d, R"([1,"x"])"), "invalid type: string \"x\", expected f64");
    // This array is both too short and of the wrong type. The element is read before its successor
    // is missed, so the type error wins.
    EXPECT_EQ(outcome<Size>(d, R"(["x"])"), "invalid type: string \"x\", expected f64");
  }
  // Surplus elements are told in each dialect's own words.
  using Size = std::pair<double, double>;
  EXPECT_EQ(outcome<Size>(Dialect::Value, "[1,2,3]"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(outcome<Size>(Dialect::Content, "[1,2,3]"),
            "invalid length 3, expected 2 elements in sequence");
  // The text reader wants the closing bracket after the second element and meets a comma, so it
  // reports that without counting the rest.
  EXPECT_EQ(outcome<Size>(Dialect::Text, "[1,2,3]"), "trailing characters");
  EXPECT_EQ(to_json_text(Size(1.5, 2)), "[1.5,2.0]");
  EXPECT_EQ(to_json_text(std::filesystem::path("a/\"b")), R"("a/\"b")");
}

// A large reply is read once: with its tag first, a record variant is read from the text where it
// stands. Any other shape, and any fault, reads buffered, which keeps its errors as they were.
TEST(TaggedUnion, TagFirstReadsTheVariantInPlaceAndFaultsReadBuffered) {
  // Returns the error message on failure and the recorded path on success. std::get throws for
  // another alternative, so successful texts passed here must be of type "probe".
  const auto how = [](std::string_view text) {
    auto read = from_json_text<Probed>(text);
    if (!read) return read.error().message();
    return std::get<ProbeVariant>(*read).value.seen.how;
  };
  EXPECT_EQ(how(R"({"type":"probe","seen":1,"name":"a"})"), "text");
  EXPECT_EQ(how(R"( { "type" : "probe" , "seen" : [1] , "name" : "a" } )"), "text");
  // By the time the tag is seen "seen" has already gone by, so the object has to be buffered
  // before a variant can be chosen.
  EXPECT_EQ(how(R"({"seen":1,"type":"probe","name":"a"})"), "buffered");
  EXPECT_EQ(how(R"({"type":"probe","seen":1})"), "missing field `name`");
  // Column 42 is the closing quote of the second "type" key. The repeat comes after a complete,
  // valid record, so reading in place must go on checking to the closing brace.
  EXPECT_EQ(how(R"({"type":"probe","seen":1,"name":"a","type":"probe"})"),
            "duplicate field `type` at line 1 column 42");
  EXPECT_EQ(how(R"({"type":"probe","name":"a","name":"b"})"), "duplicate field `name`");
  EXPECT_EQ(how(R"({"type":"probe","name":7})"), "invalid type: integer `7`, expected a string");
  // The text is 26 characters long, so the column is that of its last character.
  EXPECT_EQ(how(R"({"type":"probe","name":"a")"), "EOF while parsing an object at line 1 column 26");
  // Inside a container the variant's errors are placed, in place or not.
  auto listed = from_json_text<std::vector<Probed>>(R"([{"type":"probe","seen":1}])");
  ASSERT_FALSE(listed);
  // Column 26 is the closing brace of the element, the point where the missing member becomes
  // certain.
  EXPECT_EQ(listed.error().message(), "missing field `name` at line 1 column 26");
  // A flattened record and a unit variant read buffered.
  auto input = from_json_text<Probed>(R"({"type":"input","name":"n","placeholder":"p"})");
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(std::get<InputProbeVariant>(*input).value, (Input{{"n", std::nullopt}, "p"}));
  // A unit variant has no members to fill, so the extra "x" is ignored.
  EXPECT_TRUE(from_json_text<Probed>(R"({"type":"nothing","x":1})"));
}

}  // namespace
}  // namespace quib::codec::test_support
