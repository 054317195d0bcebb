/*
 * Checks how record members become database column values and come back, calling the conversions
 * through the field tables of small local records. Stored covers the ordinary kinds of member,
 * Deep the nesting limit of members kept as JSON text, and Counts integers that clamp instead of
 * failing. The two lookup helpers find a Stored field by key, while the Deep and Counts tests
 * index their tables directly, so there the order of the fields matters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quib/codec/column.hpp"
#include "test_records.hpp"

namespace quib::codec::test_support {
namespace {

struct Stored {
  std::string name;
  std::optional<std::string> folder_id;
  bool enabled = false;
  std::int32_t count = 0;
  double ratio = 0;
  float scale = 0;
  DateTime created_at;
  HttpVersion version = HttpVersion::Auto;
  std::vector<NameValue> headers;
  // The default differs from the value the fallback test sets, which lets that test tell a kept
  // value from a reset one.
  InheritedIntSetting message_size{false, 67108864};
  std::optional<Source> source;
};

const RecordSchema<Stored>& stored_schema() {
  static const Field<Stored> fields[] = {
      field<&Stored::name>("name"),
      field<&Stored::folder_id>("folderId"),
      field<&Stored::enabled>("enabled"),
      field<&Stored::count>("count"),
      field<&Stored::ratio>("ratio"),
      field<&Stored::scale>("scale"),
      field<&Stored::created_at>("createdAt"),
      field<&Stored::version>("version"),
      field<&Stored::headers>("headers"),
      field<&Stored::message_size>("settingRequestMessageSize"),
      field<&Stored::source>("source"),
  };
  // Static because callers receive a reference to it.
  static const RecordSchema schema{"Stored", fields};
  return schema;
}

// An error from the conversion makes value() throw, which fails the test. An unknown key gives an
// empty ColumnValue, equal to what a NULL column holds, so keys must match the table exactly.
ColumnValue to_column(const char* key, const Stored& s) {
  for (const auto& f : stored_schema().fields) {
    if (f.key == key) return f.to_column(&s).value();
  }
  return {};
}

Status from_column(const char* key, ColumnValue value, Stored& s) {
  for (const auto& f : stored_schema().fields) {
    if (f.key == key) return f.from_column(std::move(value), &s);
  }
  return std::unexpected(Error::custom("no such field"));
}

TEST(Column, MembersMapToStorageClasses) {
  Stored s;
  s.name = "n";
  s.enabled = true;
  s.count = -4;
  s.ratio = 0.5;
  // The fraction is in nanoseconds: 120'000'000 is written as .120, and the column text has a
  // space where the JSON form has a T.
  s.created_at = DateTime{2024, 5, 1, 12, 30, 5, 120'000'000};
  s.version = HttpVersion::Http2;
  s.headers = {{true, "a", "b", std::nullopt}};
  EXPECT_EQ(to_column("name", s), ColumnValue(std::string("n")));
  EXPECT_EQ(to_column("folderId", s), ColumnValue());
  EXPECT_EQ(to_column("enabled", s), ColumnValue(std::int64_t{1}));
  EXPECT_EQ(to_column("count", s), ColumnValue(std::int64_t{-4}));
  EXPECT_EQ(to_column("ratio", s), ColumnValue(0.5));
  EXPECT_EQ(to_column("createdAt", s), ColumnValue(std::string("2024-05-01 12:30:05.120")));
  EXPECT_EQ(to_column("version", s), ColumnValue(std::string("http2")));
  EXPECT_EQ(to_column("headers", s),
            ColumnValue(std::string(R"([{"enabled":true,"name":"a","value":"b","id":null}])")));
  EXPECT_EQ(to_column("settingRequestMessageSize", s),
            ColumnValue(std::string(R"({"enabled":false,"value":67108864})")));
  EXPECT_EQ(to_column("source", s), ColumnValue());
  // A writer may bind a plain text member itself instead of its column's copy; no other member
  // gives itself out, whether its column is text made from it (a date, an enum, JSON) or none.
  for (const auto& f : stored_schema().fields) {
    SCOPED_TRACE(f.key);
    // Compares addresses, not contents: a pointer to an equal copy of the name would fail.
    EXPECT_EQ(f.stored_text(&s), f.key == "name" ? &s.name : nullptr);
  }
}

TEST(Column, ReadingChecksStorageClassesAndFallsBackOnBadJson) {
  Stored s;
  EXPECT_TRUE(from_column("createdAt", std::string("2024-05-01 12:30:05"), s));
  EXPECT_EQ(s.created_at, (DateTime{2024, 5, 1, 12, 30, 5, 0}));
  // The T form is accepted on reading too, although the writer uses a space.
  EXPECT_TRUE(from_column("createdAt", std::string("2024-05-01T12:30:06"), s));
  EXPECT_EQ(s.created_at.second, 6);
  EXPECT_EQ(from_column("name", std::int64_t{5}, s).error().text, "invalid column type Integer");
  EXPECT_EQ(from_column("name", ColumnValue(), s).error().text, "invalid column type Null");
  // One more than the largest 32-bit signed integer, so it must be refused and not wrapped to a
  // negative count.
  EXPECT_EQ(from_column("count", std::int64_t{2147483648}, s).error().text,
            "integral value out of range: 2147483648");
  // A real member also accepts an Integer, as the stored 3 becomes 3.0.
  EXPECT_TRUE(from_column("ratio", std::int64_t{3}, s));
  EXPECT_EQ(s.ratio, 3.0);
  // An enum column holds the bare name, so the same name in JSON quotation marks is not
  // recognised.
  EXPECT_FALSE(from_column("version", std::string("\"http2\""), s));
  EXPECT_TRUE(from_column("folderId", ColumnValue(), s));
  EXPECT_FALSE(s.folder_id);

  // A JSON column whose text does not read keeps the member's default; the row still reads.
  s.message_size = {true, 5};
  EXPECT_TRUE(from_column("settingRequestMessageSize", std::string("{nope"), s));
  // The member still has the value set just above, not the one a new Stored starts with: a failed
  // read leaves it as it stood.
  EXPECT_EQ(s.message_size, (InheritedIntSetting{true, 5}));
  // Valid JSON of the wrong shape falls back in the same way as text that does not parse.
  EXPECT_TRUE(from_column("headers", std::string("null"), s));
  // An optional JSON column has no default to fall back on.
  EXPECT_FALSE(from_column("source", std::string("{\"type\":\"nope\"}"), s));
  EXPECT_TRUE(from_column("source", std::string(R"({"type":"window","label":"w"})"), s));
  ASSERT_TRUE(s.source);
  EXPECT_EQ(std::get<SourceWindow>(*s.source).label, "w");
}

// Both refused values are finite doubles, but the largest float is about 3.4e38, so neither fits.
// The limit itself must pass, and the double member takes 1e300 unchanged.
TEST(Column, F32RefusesAStoredRealBeyondItsRange) {
  Stored s;
  EXPECT_EQ(from_column("scale", 1e300, s).error().text,
            "invalid value: floating point `1e300`, expected f32");
  EXPECT_EQ(from_column("scale", -1e39, s).error().text,
            "invalid value: floating point `-1e39`, expected f32");
  EXPECT_TRUE(from_column("scale", static_cast<double>(std::numeric_limits<float>::max()), s));
  EXPECT_EQ(s.scale, std::numeric_limits<float>::max());
  EXPECT_TRUE(from_column("ratio", 1e300, s));
  EXPECT_EQ(s.ratio, 1e300);
}

// Members stored as JSON text, the column text nesting one level more than the member's
// contents for `named` and `listed`.
struct Deep {
  Json value;
  std::map<std::string, Json> named;
  std::optional<std::vector<Json>> listed;
};

const RecordSchema<Deep>& deep_schema() {
  static const Field<Deep> fields[] = {
      field<&Deep::value>("value"),
      field<&Deep::named>("named"),
      field<&Deep::listed>("listed"),
  };
  static const RecordSchema schema{"Deep", fields};
  return schema;
}

// `levels` arrays around `inner`.
Json nested(int levels, Json inner = 1) {
  // Wraps once per turn, so nested(2) is [[1]] and nested(0) is the inner value alone.
  for (int i = 0; i < levels; ++i) inner = Json::array({std::move(inner)});
  return inner;
}

// The writer must agree with the reader: a column is written exactly when the member's text
// reads back (and then it reads back equal), else refused with the nesting limit named.
template <auto Member>
void expect_written_as_read(std::size_t index, const Deep& deep) {
  using M = typename MemberTraits<Member>::MemberType;
  // The index must be the position of Member in the table of deep_schema, or the text of one
  // member would be compared with another.
  const FieldDesc& f = deep_schema().fields[index];
  // The real reader decides what is expected, so the writer is held to its behaviour and not to a
  // depth worked out here.
  const bool readable = from_json_text<M>(to_json_text(deep.*Member)).has_value();
  const ColumnResult written = f.to_column(&deep);
  // Stops this helper on a mismatch, since the lines below take the error or the value according
  // to readable.
  ASSERT_EQ(written.has_value(), readable);
  if (!readable) {
    EXPECT_EQ(written.error().text,
              "JSON nested deeper than 127 levels cannot be stored: it would not read back");
    return;
  }
  Deep back;
  ASSERT_TRUE(f.from_column(ColumnValue(*written), &back));
  EXPECT_EQ(back.*Member, deep.*Member);
}

TEST(Column, JsonColumnsWriteOnlyWhatTheReaderReadsBack) {
  constexpr int kDeepest = TextReader::kNestingBudget - 1;
  // Tests the last depth that fits and the first that does not.
  for (const int levels : {kDeepest, kDeepest + 1}) {
    SCOPED_TRACE(levels);
    const bool stored = levels == kDeepest;
    Deep deep;
    deep.value = nested(levels);
    // The map and the vector each add a level of their own, so their contents are one level
    // shallower and all three column texts reach the same depth.
    deep.named = {{"k", nested(levels - 1)}};
    deep.listed = std::vector<Json>{nested(levels - 1)};
    // A fixed expectation beside the comparison with the reader, which alone would still pass if
    // reader and writer moved their limit together.
    EXPECT_EQ(deep_schema().fields[0].to_column(&deep).has_value(), stored);
    expect_written_as_read<&Deep::value>(0, deep);
    expect_written_as_read<&Deep::named>(1, deep);
    expect_written_as_read<&Deep::listed>(2, deep);
  }
  // Brackets inside strings do not nest; an escaped quotation mark does not end a string, an
  // escaped backslash before one does.
  const std::string brackets(200, '[');
  Deep strings;
  // In JSON text the quotation mark after the a is escaped. A scan that took it for the end of the
  // string would count the 200 brackets as nesting and refuse a value only one level deep.
  strings.value = Json::array({"a\"" + brackets, "{" + brackets});
  expect_written_as_read<&Deep::value>(0, strings);
  EXPECT_TRUE(deep_schema().fields[0].to_column(&strings));
  // The string is x and one backslash, written as two, so the quotation mark after them does close
  // it. A scan that missed this would take the arrays for string contents; with the outer array
  // they are one level too deep and must be refused.
  strings.value = Json::array({"x\\", nested(kDeepest)});
  expect_written_as_read<&Deep::value>(0, strings);
  EXPECT_FALSE(deep_schema().fields[0].to_column(&strings));
  // None is NULL, whatever the limit.
  strings.listed.reset();
  EXPECT_EQ(deep_schema().fields[2].to_column(&strings).value(), ColumnValue());
}

// The clamp's bounds are the member type's, so the type's range must lie within a stored INTEGER.
template <class T>
concept HasClampedColumn = requires { typename ClampedIntegerColumn<T>; };
static_assert(HasClampedColumn<std::int32_t> && HasClampedColumn<std::uint32_t> &&
              HasClampedColumn<std::int64_t>);
// The upper half of the unsigned 64-bit range does not fit a signed 64-bit INTEGER.
static_assert(!HasClampedColumn<std::uint64_t> && !HasClampedColumn<bool>);

TEST(Column, ClampedIntegersReadWithinTheirTypesRange) {
  struct Counts {
    std::int32_t elapsed = 0;
    std::uint32_t size = 0;
  };
  static const Field<Counts> fields[] = {
      field<&Counts::elapsed, Codec<std::int32_t>, ClampedIntegerColumn<std::int32_t>>("elapsed"),
      field<&Counts::size, Codec<std::uint32_t>, ClampedIntegerColumn<std::uint32_t>>("size"),
  };
  static const RecordSchema schema{"Counts", fields};
  // Each stored value is read into both members: -1 fits the signed one and stays, but clamps to 0
  // in the unsigned one.
  const std::pair<std::int64_t, std::pair<std::int32_t, std::uint32_t>> cases[] = {
      {INT64_MAX, {INT32_MAX, UINT32_MAX}},
      {INT64_MIN, {INT32_MIN, 0}},
      {-1, {-1, 0}},
      {5, {5, 5}},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    // A new record for each case keeps an earlier result from passing for this one.
    Counts counts;
    ASSERT_TRUE(schema.fields[0].from_column(stored, &counts));
    ASSERT_TRUE(schema.fields[1].from_column(stored, &counts));
    EXPECT_EQ(counts.elapsed, expected.first);
    EXPECT_EQ(counts.size, expected.second);
  }
}

}  // namespace
}  // namespace quib::codec::test_support
