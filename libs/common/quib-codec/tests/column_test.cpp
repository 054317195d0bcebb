#include <gtest/gtest.h>

#include "quib/codec/column.hpp"
#include "test_records.hpp"

namespace quib::codec::testing {
namespace {

struct Stored {
  std::string name;
  std::optional<std::string> folder_id;
  bool enabled = false;
  std::int32_t count = 0;
  double ratio = 0;
  DateTime created_at;
  HttpVersion version = HttpVersion::Auto;
  std::vector<NameValue> headers;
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
      field<&Stored::created_at>("createdAt"),
      field<&Stored::version>("version"),
      field<&Stored::headers>("headers"),
      field<&Stored::message_size>("settingRequestMessageSize"),
      field<&Stored::source>("source"),
  };
  static const RecordSchema schema{"Stored", fields};
  return schema;
}

ColumnValue to_column(const char* key, const Stored& s) {
  for (const auto& f : stored_schema().fields) {
    if (f.key == key) return f.to_column(&s);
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
}

TEST(Column, ReadingChecksStorageClassesAndFallsBackOnBadJson) {
  Stored s;
  EXPECT_TRUE(from_column("createdAt", std::string("2024-05-01 12:30:05"), s));
  EXPECT_EQ(s.created_at, (DateTime{2024, 5, 1, 12, 30, 5, 0}));
  EXPECT_TRUE(from_column("createdAt", std::string("2024-05-01T12:30:06"), s));
  EXPECT_EQ(s.created_at.second, 6);
  EXPECT_EQ(from_column("name", std::int64_t{5}, s).error().text, "invalid column type Integer");
  EXPECT_EQ(from_column("name", ColumnValue(), s).error().text, "invalid column type Null");
  EXPECT_EQ(from_column("count", std::int64_t{2147483648}, s).error().text,
            "integral value out of range: 2147483648");
  EXPECT_TRUE(from_column("ratio", std::int64_t{3}, s));
  EXPECT_EQ(s.ratio, 3.0);
  EXPECT_FALSE(from_column("version", std::string("\"http2\""), s));
  EXPECT_TRUE(from_column("folderId", ColumnValue(), s));
  EXPECT_FALSE(s.folder_id);

  // A JSON column whose text does not read keeps the member's default; the row still reads.
  s.message_size = {true, 5};
  EXPECT_TRUE(from_column("settingRequestMessageSize", std::string("{nope"), s));
  EXPECT_EQ(s.message_size, (InheritedIntSetting{true, 5}));
  EXPECT_TRUE(from_column("headers", std::string("null"), s));
  // An optional JSON column has no default to fall back on.
  EXPECT_FALSE(from_column("source", std::string("{\"type\":\"nope\"}"), s));
  EXPECT_TRUE(from_column("source", std::string(R"({"type":"window","label":"w"})"), s));
  ASSERT_TRUE(s.source);
  EXPECT_EQ(std::get<SourceWindow>(*s.source).label, "w");
}

}  // namespace
}  // namespace quib::codec::testing
