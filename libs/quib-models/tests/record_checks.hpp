// Checks every model record is held to: its defaults, its written forms read back, and the
// errors of each dialect, through the shared dialect readers.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "quib/codec/testing/dialects.hpp"

namespace quib::models {

// {} and [] read as the default on every dialect; the default writes as `default_text`.
template <class T>
void expect_defaults(std::string_view default_text) {
  using codec::test_support::Dialect;
  EXPECT_EQ(codec::to_json_text(T{}), default_text);
  for (Dialect d : codec::test_support::kAll) {
    for (std::string_view text : {"{}", "[]", " [ ] "}) {
      SCOPED_TRACE(::testing::Message() << text << " dialect " << static_cast<int>(d));
      auto record = codec::test_support::read<T>(d, text);
      ASSERT_TRUE(record) << record.error().text;
      EXPECT_EQ(*record, T{});
    }
  }
}

// Both sides printed as JSON text when they differ.
template <class T>
void expect_same(const T& actual, const T& expected) {
  EXPECT_TRUE(actual == expected) << "read:     " << codec::to_json_text(actual)
                                  << "\nexpected: " << codec::to_json_text(expected);
}

// The written text, the key-sorted value and the full-length array form all read back equal on
// every dialect.
template <class T>
void expect_reads_back(const T& record) {
  using codec::test_support::Dialect;
  const std::string text = codec::to_json_text(record);
  const std::string sorted = codec::to_json_text(codec::to_json_value(record));
  const std::string positional = codec::test_support::as_array(record).dump();
  for (Dialect d : codec::test_support::kAll) {
    for (const std::string_view form : {std::string_view(text), std::string_view(sorted),
                                        std::string_view(positional)}) {
      SCOPED_TRACE(::testing::Message() << form << " dialect " << static_cast<int>(d));
      auto back = codec::test_support::read<T>(d, form);
      ASSERT_TRUE(back) << back.error().text;
      expect_same(*back, record);
    }
  }
}

// The text writer gives `text` (declaration order); the value writer sorts the keys; every
// written form reads back.
template <class T>
void expect_round_trip(const T& record, std::string_view text, std::string_view sorted_prefix) {
  EXPECT_EQ(codec::to_json_text(record), text);
  const std::string sorted = codec::to_json_text(codec::to_json_value(record));
  EXPECT_TRUE(sorted.starts_with(sorted_prefix)) << sorted;
  expect_reads_back(record);
}

// The array form with one element more fails on every dialect, each in its own words.
template <class T>
void expect_surplus_fails(const T& record, std::string_view value_error,
                          std::string_view content_error) {
  using codec::test_support::Dialect;
  codec::Json array = codec::test_support::as_array(record);
  array.push_back(nullptr);
  const std::string surplus = array.dump();
  EXPECT_EQ(codec::test_support::outcome<T>(Dialect::Text, surplus), "trailing characters");
  EXPECT_EQ(codec::test_support::outcome<T>(Dialect::Value, surplus), value_error);
  EXPECT_EQ(codec::test_support::outcome<T>(Dialect::Content, surplus), content_error);
}

// The same for a record of `fields` fields, in the words the readers use for that count.
template <class T>
void expect_surplus_fails(const T& record, std::size_t fields) {
  ASSERT_EQ(codec::test_support::as_array(record).size(), fields);
  const std::string surplus = std::to_string(fields + 1);
  expect_surplus_fails(record, "invalid length " + surplus + ", expected fewer elements in array",
                       "invalid length " + surplus + ", expected " + std::to_string(fields) +
                           " elements in sequence");
}

// One text read as one record type (`read` is outcome<T>): what the text and value dialects
// give, and what buffered content gives where it differs.
struct ReadCase {
  std::string (*read)(codec::test_support::Dialect, std::string_view);
  std::string_view text;
  std::string_view error;          // text and value dialects
  std::string_view content_error;  // empty: the same
};

inline void expect_read_cases(std::span<const ReadCase> cases) {
  using codec::test_support::Dialect;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(Dialect::Text, c.text), c.error);
    EXPECT_EQ(c.read(Dialect::Value, c.text), c.error);
    EXPECT_EQ(c.read(Dialect::Content, c.text), c.content_error.empty() ? c.error : c.content_error);
  }
}

// Reads one stored text through a column codec; a text never fails these columns.
template <class Column, class E>
E read_column(std::string_view text) {
  E out{};
  EXPECT_TRUE(Column::from_column(std::string(text), out)) << text;
  return out;
}

template <class Column, class E>
std::string write_column(E value) {
  return std::get<std::string>(Column::to_column(value));
}

}  // namespace quib::models
