/*
 * Checks how records, enums and tagged, external and untagged unions are read and written in three
 * dialects: JSON text, a parsed JSON value and buffered content. Most cases feed one JSON string
 * through `read` or `outcome` for each dialect in `kAll`, so a difference between the reading
 * paths shows up as a failed comparison. The writers are tested by exact output and by reading
 * that output back into an equal object. Expected error strings are compared whole, so their
 * wording is part of the contract. Successful reads are asserted before the result is
 * dereferenced, and the tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "quib/codec/testing/dialects.hpp"
#include "quib/codec/unions.hpp"
#include "test_records.hpp"

namespace quib::codec::test_support {
namespace {

// An array gives members by position, so `[]` means that no member was given, just as `{}` does.
// This works for Request because each of its members has a default; `Origin` further down refuses
// both forms.
TEST(Record, EmptyObjectAndArrayGiveTheDefaults) {
  for (Dialect d : kAll) {
    for (std::string_view text : {"{}", "[]", " { } "}) {
      auto request = read<Request>(d, text);
      ASSERT_TRUE(request) << text << ": " << request.error().text;
      EXPECT_EQ(*request, Request{});
      // Pinned as a number because the comparison with `Request{}` above would still pass if the
      // default itself changed.
      EXPECT_EQ(request->message_size.value, 67108864);
      auto row = read<NameValue>(d, text);
      ASSERT_TRUE(row);
      EXPECT_TRUE(row->enabled);
    }
  }
}

// A default can come from two places. When the key is absent, the member keeps what Request sets
// for it, 67108864. When the key is present, the nested record is filled from its own type's
// defaults.
TEST(Record, PresentButIncompleteMemberTakesItsOwnDefaults) {
  for (Dialect d : kAll) {
    auto request = read<Request>(d, R"({"settingRequestMessageSize":{"enabled":true}})");
    ASSERT_TRUE(request);
    // `value` is 0 here and not 67108864: giving `enabled` alone discards the default that Request
    // holds for the whole member.
    EXPECT_EQ(request->message_size, (InheritedIntSetting{true, 0}));
  }
}

// One input covers many rules. `Name` differs from `name` in case, so it is an unknown key and not
// a duplicate, and `extra` is skipped whole with its nesting. The second header uses the array
// form, `version` uses the single-key form of an enum, and `ratio` takes an integer for a double.
TEST(Record, ObjectFormReadsMembersSkipsUnknownKeysAndMatchesCaseExactly) {
  const std::string_view text =
      R"({"Name":"x","name":"get","extra":[1,{"a":[null]}],"headers":[{"name":"a","value":"b"},
          ["false","c"]],"count":-3,"ratio":3,"scale":1.1,"createdAt":"2024-1-5T3:4:5.5",
          "version":{"http2":null},"authentication":{"b":1,"a":[true]},"folderId":null})";
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    // ["false","c"] fails: a string is not a boolean.
    EXPECT_EQ(outcome<Request>(d, text), "invalid type: string \"false\", expected a boolean");
  }
  // Swaps the 8 characters `["false"` for `[false`, turning the quoted word into a real boolean.
  // The rest of the input stays the same, which shows that the string was the sole reason for the
  // failure above.
  std::string good(text);
  good.replace(good.find("[\"false\""), 8, "[false");
  for (Dialect d : kAll) {
    auto r = read<Request>(d, good);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->name, "get");
    EXPECT_EQ(r->count, -3);
    EXPECT_EQ(r->ratio, 3.0);
    EXPECT_EQ(r->scale, 1.1f);
    // Single-digit date and time parts are accepted, and the fraction is scaled to nanoseconds:
    // `.5` becomes 500,000,000.
    EXPECT_EQ(r->created_at, (DateTime{2024, 1, 5, 3, 4, 5, 500'000'000}));
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0], (NameValue{true, "a", "b", std::nullopt}));
    // `[false,"c"]` fills `enabled` and `name` in declaration order. The two members past the end
    // of the array take their defaults, an empty string and no id.
    EXPECT_EQ(r->headers[1], (NameValue{false, "c", "", std::nullopt}));
    EXPECT_EQ(r->version, HttpVersion::Http2);
    EXPECT_EQ(r->authentication.size(), 2u);
    EXPECT_FALSE(r->folder_id);
  }
}

// Covers both writers with one record. The text writer follows the declaration order of the
// fields, while a JSON value orders its keys, so the two texts differ although they must read back
// to the same record.
TEST(Record, TextWriterKeepsDeclarationOrderAndValueWriterSortsKeys) {
  Request r;
  r.name = "get \"x\"";
  r.ratio = 100;
  r.scale = 1.1f;
  // 1,500,000 nanoseconds are 0.0015 seconds, written below with six fraction digits as `.001500`.
  r.created_at = DateTime{2024, 1, 5, 3, 4, 5, 1'500'000};
  r.headers = {{false, "a", "b", "h1"}};
  r.version = HttpVersion::Http1;
  // Entered with `token` first but expected with `n` first: the entries of this map come out
  // sorted by key even in the text writer, unlike record members.
  r.authentication = {{"token", "t"}, {"n", 1.5}};
  const std::string text = to_json_text(r);
  // JSON output carries the password member as it is, since the text has to read back to an equal
  // record. Masking applies to the debug form, tested further down.
  EXPECT_EQ(text,
            R"({"name":"get \"x\"","count":0,"ratio":100.0,"scale":1.1,)"
            R"("createdAt":"2024-01-05T03:04:05.001500","headers":[{"enabled":false,"name":"a",)"
            R"("value":"b","id":"h1"}],"settingRequestMessageSize":{"enabled":false,)"
            R"("value":67108864},"version":"http1","authentication":{"n":1.5,"token":"t"},)"
            R"("folderId":null,"password":""})");
  const std::string sorted = to_json_text(to_json_value(r));
  EXPECT_TRUE(sorted.starts_with(R"({"authentication":{"n":1.5,"token":"t"},"count":0,)"));
  for (Dialect d : kAll) {
    auto back = read<Request>(d, text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    auto from_sorted = read<Request>(d, sorted);
    ASSERT_TRUE(from_sorted);
    EXPECT_EQ(*from_sorted, r);
  }
}

// JSON has no notation for NaN or infinity, so both writers must put `null` in their place;
// printing them as words would make the text unparsable.
TEST(Record, NonFiniteFloatsAreWrittenAsNull) {
  Request r;
  r.ratio = std::numeric_limits<double>::quiet_NaN();
  r.scale = std::numeric_limits<float>::infinity();
  const std::string text = to_json_text(r);
  EXPECT_NE(text.find(R"("ratio":null,"scale":null,)"), std::string::npos);
  const Json value = to_json_value(r);
  EXPECT_TRUE(value["ratio"].is_null());
  EXPECT_TRUE(value["scale"].is_null());
  // A float member is widened in a JSON value and keeps its own shortest text in JSON text.
  r.scale = 1.1f;
  // 1.1f widened to double is about 1.1000000238, so a comparison with the double 1.1 would fail
  // here.
  EXPECT_EQ(to_json_value(r)["scale"].get<double>(), static_cast<double>(1.1f));
  EXPECT_NE(to_json_text(r).find(R"("scale":1.1,)"), std::string::npos);
}

// The expected type in an error comes from the codec and not from the C++ type. The same
// `std::uint64_t` is called `usize` when read through `UsizeCodec` and `u64` when read through its
// default codec.
TEST(Record, CountsNameTheirOwnType) {
  // Takes the error without checking for success first, so this helper and the next one must be
  // given input that is refused.
  auto usize_text = [](std::string_view text) {
    return from_json_text<std::uint64_t, UsizeCodec>(text).error().text;
  };
  auto usize_content = [](Content c) {
    return from_content<std::uint64_t, UsizeCodec>(std::move(c)).error().text;
  };
  EXPECT_EQ(usize_text("-1"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(usize_content(Content::f64(5)), "invalid type: floating point `5.0`, expected usize");
  EXPECT_EQ(usize_content(Content()), "invalid type: unit value, expected usize");
  EXPECT_EQ(from_json_value<std::uint64_t>(Json(-1)).error().text,
            "invalid value: integer `-1`, expected u64");
  // 18446744073709551615 is 2^64 - 1, the largest value the type holds. It must arrive exactly,
  // which a detour through a double would not allow.
  EXPECT_EQ(*from_json_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(from_json_value<std::uint8_t>(Json(256)).error().text,
            "invalid value: integer `256`, expected u8");
}

// The duplicate check has to run as soon as the key is known. If the second value were read first,
// the text case would report the stray `@` and the content case a type error for 5.
TEST(Record, DuplicateMemberFailsBeforeItsSecondValueIsRead) {
  // The second value is not even well-formed: the duplicate is found first.
  EXPECT_EQ(outcome<NameValue>(Dialect::Text, R"({"name":"a","name":@)"),
            "duplicate field `name`");
  // Buffered content is built from complete input, so the second value here is well-formed but of
  // the wrong type instead of broken.
  EXPECT_EQ(outcome<NameValue>(Dialect::Content, R"({"name":"a","name":5})"),
            "duplicate field `name`");
  // A JSON value cannot hold a key twice: the last one wins.
  auto v = read<NameValue>(Dialect::Value, R"({"name":"a","name":"b"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "b");
}

// Each row gives one input and the error expected from each dialect. The i32 rows sit on the
// limits: -2147483648 is accepted, while -2147483649 and 2147483648 are one step outside. `1.0` is
// refused although it is a whole number, because a floating point number is not converted to an
// integer.
TEST(Record, MemberErrorsOnEachDialect) {
  // Three error columns are needed because the dialects name some input differently. Buffered
  // content calls null a `unit value` and writes 1e20 out as `100000000000000000000.0`, where the
  // other two keep `null` and `1e20`.
  struct Case {
    std::string_view text;
    std::string_view text_error, value_error, content_error;
  } cases[] = {
      {R"({"count":1.0})", "invalid type: floating point `1.0`, expected i32",
       "invalid type: floating point `1.0`, expected i32",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"count":2147483648})", "invalid value: integer `2147483648`, expected i32",
       "invalid value: integer `2147483648`, expected i32",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"count":-2147483649})", "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"count":-2147483648})", "ok", "ok", "ok"},
      {R"({"count":"5"})", "invalid type: string \"5\", expected i32",
       "invalid type: string \"5\", expected i32", "invalid type: string \"5\", expected i32"},
      {R"({"count":1e20})", "invalid type: floating point `1e20`, expected i32",
       "invalid type: floating point `1e20`, expected i32",
       "invalid type: floating point `100000000000000000000.0`, expected i32"},
      {R"({"name":null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string", "invalid type: unit value, expected a string"},
      {R"({"headers":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence", "invalid type: unit value, expected a sequence"},
      {R"({"authentication":[]})", "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map", "invalid type: sequence, expected a map"},
      {R"({"ratio":true})", "invalid type: boolean `true`, expected f64",
       "invalid type: boolean `true`, expected f64", "invalid type: boolean `true`, expected f64"},
      {R"({"createdAt":0})", "invalid type: integer `0`, expected a formatted date and time string",
       "invalid type: integer `0`, expected a formatted date and time string",
       "invalid type: integer `0`, expected a formatted date and time string"},
      {R"({"createdAt":"2024-01-05T10:20:30Z"})", "trailing input", "trailing input",
       "trailing input"},
      {R"({"headers":[{},{},{"enabled":1}]})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"version":"http3"})", "unknown variant `http3`, expected one of `auto`, `http1`, `http2`",
       "unknown variant `http3`, expected one of `auto`, `http1`, `http2`",
       "unknown variant `http3`, expected one of `auto`, `http1`, `http2`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Request>(Dialect::Text, c.text), c.text_error);
    EXPECT_EQ(outcome<Request>(Dialect::Value, c.text), c.value_error);
    EXPECT_EQ(outcome<Request>(Dialect::Content, c.text), c.content_error);
  }
}

// A number too large for a float has to fail instead of silently becoming infinity, which the
// writers would then turn into `null`.
TEST(Record, F32RefusesNumbersBeyondItsRange) {
  // Text and values describe the number by its JSON text, buffered content in plain decimal.
  auto plain = [](std::string_view sign, std::string_view digits, int zeros) {
    // Builds the expected decimal form from a sign, leading digits and a count of zeros. For
    // 3.4028236e38 it joins the 8 digits `34028236` and 31 zeros, giving the 39 digits that a
    // number of that size has, and then appends `.0`.
    return std::string(sign) + std::string(digits) + std::string(zeros, '0') + ".0";
  };
  struct Case {
    std::string_view number;
    std::string_view json_form;
    std::string plain_form;
  };
  const Case refused[] = {
      {"1e39", "1e39", plain("", "1", 39)},
      {"-1e39", "-1e39", plain("-", "1", 39)},
      {"1e300", "1e300", plain("", "1", 300)},
      {"-1e300", "-1e300", plain("-", "1", 300)},
      {"3.4028236e38", "3.4028236e38", plain("", "34028236", 31)},
      // The midpoint between the largest float and 2^128 rounds to infinity.
      {"3.4028235677973366e38", "3.4028235677973366e38", plain("", "34028235677973366", 22)},
  };
  // Each number is refused for the float member `scale` and then accepted for the double member
  // `ratio`, so the failure comes from the member's range and not from the number's syntax.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.number);
    const std::string text = R"({"scale":)" + std::string(c.number) + "}";
    const std::string expected = "invalid value: floating point `" + std::string(c.json_form) +
                                 "`, expected f32";
    EXPECT_EQ(outcome<Request>(Dialect::Text, text), expected);
    EXPECT_EQ(outcome<Request>(Dialect::Value, text), expected);
    EXPECT_EQ(outcome<Request>(Dialect::Content, text),
              "invalid value: floating point `" + c.plain_form + "`, expected f32");
    // A 64-bit member takes the same number.
    EXPECT_TRUE(from_json_text<Request>(R"({"ratio":)" + std::string(c.number) + "}"));
  }
  // The position is that of the number's last character: in `{"scale":1e300}` the number fills
  // columns 10 to 14.
  EXPECT_EQ(from_json_text<Request>(R"({"scale":1e300})").error().message(),
            "invalid value: floating point `1e300`, expected f32 at line 1 column 14");

  // The accepted side of the same limit. A number may exceed the exact largest float as long as it
  // rounds down to it, so the check has to look at the rounded result and not compare the decimal
  // with the maximum.
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::pair<std::string_view, float> accepted[] = {
      {"3.4028235e38", kMax},  // the largest float's own text
      {"-3.4028235e38", -kMax},
      {"3.4028235677973362e38", kMax},  // just below the midpoint
      {"1e-50", 0.0f},                  // too small underflows to zero, as before
  };
  for (const auto& [number, value] : accepted) {
    SCOPED_TRACE(number);
    for (Dialect d : kAll) {
      auto r = read<Request>(d, R"({"scale":)" + std::string(number) + "}");
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->scale, value);
    }
  }
  // The extremes are written so that they read back.
  Request r;
  // Ties the writer to the limit tested above. Text for the largest float that was rounded up to
  // 3.4028236e38 would be refused on reading, and too few digits for the smallest subnormal could
  // change its value.
  for (const float extreme : {kMax, -kMax, std::numeric_limits<float>::denorm_min()}) {
    r.scale = extreme;
    for (Dialect d : kAll) {
      auto back = read<Request>(d, to_json_text(r));
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(back->scale, extreme);
    }
  }
}

// Reading stops at the first bad member, so the order in which members are visited decides which
// error is seen. Both members are wrong here, each with its own message, which makes that order
// visible.
TEST(Record, ValuePathReportsTheKeyThatSortsFirst) {
  // Text and buffered content meet `value` first; a JSON value meets `enabled` first.
  const std::string_view text = R"({"value":"5","enabled":"yes"})";
  EXPECT_EQ(outcome<InheritedIntSetting>(Dialect::Value, text),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(outcome<InheritedIntSetting>(Dialect::Content, text),
            "invalid type: string \"5\", expected i32");
  EXPECT_EQ(outcome<InheritedIntSetting>(Dialect::Text, text),
            "invalid type: string \"5\", expected i32");
}

TEST(Record, NonRecordValuesNameTheStruct) {
  for (Dialect d : kAll) {
    EXPECT_EQ(outcome<Request>(d, "5"), "invalid type: integer `5`, expected struct Request");
    EXPECT_EQ(outcome<Request>(d, "\"x\""), "invalid type: string \"x\", expected struct Request");
  }
  // Null is kept out of the loop because its name depends on the dialect.
  EXPECT_EQ(outcome<Request>(Dialect::Value, "null"), "invalid type: null, expected struct Request");
  EXPECT_EQ(outcome<Request>(Dialect::Text, "null"), "invalid type: null, expected struct Request");
  EXPECT_EQ(outcome<Request>(Dialect::Content, "null"),
            "invalid type: unit value, expected struct Request");
}

// `Origin` has one member of each kind: `origin` is required, `label` is optional without a
// default, and `level` has a default. In object form the absent `label` reads as empty, but in
// array form its position has to be filled.
TEST(Record, RequiredAndOptionalMembers) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    EXPECT_EQ(outcome<Origin>(d, "{}"), "missing field `origin`");
    // `Origin` in capitals is an unknown key, so it is skipped and the required member still
    // counts as missing.
    EXPECT_EQ(outcome<Origin>(d, R"({"Origin":"x"})"), "missing field `origin`");
    auto o = read<Origin>(d, R"({"origin":"x"})");
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->label);
    // In the array form an optional member without a default must be given.
    EXPECT_EQ(outcome<Origin>(d, "[]"), "invalid length 0, expected struct Origin with 3 elements");
    EXPECT_EQ(outcome<Origin>(d, R"(["x"])"),
              "invalid length 1, expected struct Origin with 3 elements");
    // The explicit `null` fills the place of `label`. The third element may be left out because
    // `level` falls back to its default.
    EXPECT_EQ(outcome<Origin>(d, R"(["x",null])"), "ok");
    EXPECT_EQ(outcome<Single>(d, "[]"), "invalid length 0, expected struct Single with 1 element");
  }
}

// The dialects notice a surplus element in different ways. The text reader expects the array to
// close after the third member and stops at the next character, while the other two know the full
// length and report it.
TEST(Record, SurplusArrayElementsOnEachDialect) {
  const std::string_view text = R"(["x",null,"info",4])";
  // Column 18 is the `4`, the first character after the comma that follows the last member.
  EXPECT_EQ(read<Origin>(Dialect::Text, text).error().message(),
            "trailing characters at line 1 column 18");
  // A comma directly before the closing bracket gets its own error, so it is not mistaken for a
  // surplus element.
  EXPECT_EQ(outcome<Origin>(Dialect::Text, R"(["x",null,"info",])"), "trailing comma");
  EXPECT_EQ(outcome<Origin>(Dialect::Value, text), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(outcome<Origin>(Dialect::Content, text), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(outcome<Single>(Dialect::Content, R"(["a","b"])"),
            "invalid length 2, expected 1 element in sequence");
  // A record without members takes any object and only the empty array.
  for (Dialect d : kAll) {
    EXPECT_EQ(outcome<Empty>(d, R"({"a":[1]})"), "ok");
    EXPECT_EQ(outcome<Empty>(d, "[]"), "ok");
    EXPECT_EQ(outcome<Empty>(d, "7"), "invalid type: integer `7`, expected struct Empty");
  }
  EXPECT_EQ(outcome<Empty>(Dialect::Value, "[1]"), "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(outcome<Empty>(Dialect::Content, "[1]"), "invalid length 1, expected 0 elements in sequence");
}

// An unknown value must be skipped with a loop and not with a call per level, since 100,000 nested
// calls could exhaust the stack. The depth limit that applies to values which are kept, tested
// next, does not apply to skipped ones.
TEST(Record, UnknownMemberNestedVeryDeepIsSkippedWithoutRecursion) {
  constexpr int kDepth = 100'000;
  std::string text = R"({"name":"n","deep":)";
  // Opens an array at even levels and an object at odd ones, so the skipper has to remember which
  // kind each level is. The loop after it closes them from the innermost level outwards, using the
  // same parity.
  for (int i = 0; i < kDepth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (int i = kDepth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  text += "}";
  auto r = from_json_text<NameValue>(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n");
  // A broken skipped value still fails the record.
  text.insert(text.size() - 3, ",");
  // The text ends in `}]}`, and the comma was put before those three characters. The object at the
  // second skipped level therefore ends in `,}`, so skipping still has to check syntax all the way
  // out.
  EXPECT_FALSE(from_json_text<NameValue>(text));
}

TEST(Record, ListsAndMapsFromText) {
  // Builds `levels` nested arrays as the value of one map entry. With 125 arrays the total depth
  // is 127 and still passes; one more makes 128 and hits the recursion limit.
  auto deep_auth = [](int levels) {
    return R"({"authentication":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  EXPECT_TRUE(from_json_text<Request>(deep_auth(125)));  // the record and the map take two levels
  EXPECT_EQ(from_json_text<Request>(deep_auth(126)).error().kind, ErrorKind::RecursionLimit);
  // Whitespace after the closing bracket, including a line break, does not count as trailing
  // input.
  auto list = from_json_text<std::vector<NameValue>>("[] \n");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(from_json_text<std::vector<NameValue>>("null").error().text,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(from_json_text<std::vector<NameValue>>("[{},]").error().text, "trailing comma");
  EXPECT_EQ(from_json_text<std::vector<NameValue>>("").error().text, "EOF while parsing a value");
}

// An enum without payload is written as its name, or as an object whose single key is the name and
// whose value is null. Names match exactly, so other case or a trailing space makes an unknown
// variant. An empty object and one with two keys fail in the same way, because neither singles out
// a variant.
TEST(Enum, StringAndSingleKeyForms) {
  struct Case {
    std::string_view text;
    std::string_view error;  // the same on the value and buffered paths
  } cases[] = {
      {R"("http2")", "ok"},
      {R"({"http1":null})", "ok"},
      {R"("HTTP1")", "unknown variant `HTTP1`, expected one of `auto`, `http1`, `http2`"},
      {R"("http1 ")", "unknown variant `http1 `, expected one of `auto`, `http1`, `http2`"},
      {R"({"http1":true})", "invalid type: boolean `true`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"auto":null,"http1":null})", "invalid value: map, expected map with a single key"},
      {R"({"nope":1})", "unknown variant `nope`, expected one of `auto`, `http1`, `http2`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {R"(["auto"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<HttpVersion>(Dialect::Value, c.text), c.error);
    EXPECT_EQ(outcome<HttpVersion>(Dialect::Content, c.text), c.error);
  }
  EXPECT_EQ(outcome<HttpVersion>(Dialect::Value, "null"), "invalid type: null, expected string or map");
  EXPECT_EQ(outcome<HttpVersion>(Dialect::Content, "null"),
            "invalid type: unit value, expected string or map");
  // Buffered content also takes an empty map as the unit value.
  EXPECT_EQ(outcome<HttpVersion>(Dialect::Content, R"({"auto":{}})"), "ok");
  // The same input as above is refused here: a JSON value takes nothing but null as the unit
  // value.
  EXPECT_EQ(outcome<HttpVersion>(Dialect::Value, R"({"auto":{}})"), "invalid type: map, expected unit");
  // The list of expected names changes with its length: one name stands alone, two are joined by
  // `or`, and three or more follow `one of`, as in the HttpVersion rows.
  EXPECT_EQ(outcome<Level>(Dialect::Value, R"("Warning")"),
            "unknown variant `Warning`, expected `info` or `warning`");
  EXPECT_EQ(outcome<Reason>(Dialect::Value, R"("moved")"),
            "unknown variant `moved`, expected `moved_into_ignored_folder`");
}

// The text reader decides by the next character instead of by the type of a finished value. So `5`
// gives `expected value` here, where the other dialects say `invalid type`, and each message
// carries a position.
TEST(Enum, TextForms) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"( "http1" )", "ok"},
      {R"({ "http2" : null })", "ok"},
      {"5", "expected value at line 1 column 1"},
      {R"("http1"x)", "trailing characters at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "expected value at line 1 column 2"},
      {"{1}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"http1" null})", "expected `:` at line 1 column 10"},
      {R"({"http1":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"http1":nul})", "expected ident at line 1 column 13"},
      {R"({"http1":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"http1":null,})", "expected value at line 1 column 14"},
      {R"({"http1":null)", "EOF while parsing an object at line 1 column 13"},
      {R"("http3")", "unknown variant `http3`, expected one of `auto`, `http1`, `http2` at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = from_json_text<HttpVersion>(c.text);
    // The comparison uses `message()`, which adds line and column, while the tests based on `text`
    // leave the position out.
    EXPECT_EQ(v ? "ok" : v.error().message(), c.message);
  }
}

// The tag may come after the members it governs, so those read before it have to be held until the
// variant is known. In array form the tag must be the first element and the variant's members
// follow it.
TEST(TaggedUnion, TagAnywhereAndVariantMembers) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto w = read<Source>(d, R"({"label":"main_0","type":"window"})");
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_EQ(std::get<SourceWindow>(*w).label, "main_0");
    // The `background` variant has no members, so `label` is an unknown key and is ignored. The
    // array form has no such tolerance: `["sync",1]` below fails.
    EXPECT_TRUE(read<Source>(d, R"({"type":"background","label":"x"})"));
    EXPECT_EQ(outcome<Source>(d, R"({"type":"window"})"), "missing field `label`");
    EXPECT_EQ(outcome<Source>(d, R"({"label":"x"})"), "missing field `type`");
    EXPECT_EQ(outcome<Source>(d, "{}"), "missing field `type`");
    EXPECT_EQ(outcome<Source>(d, "[]"), "missing field `type`");
    EXPECT_EQ(outcome<Source>(d, R"({"type":"Window"})"),
              "unknown variant `Window`, expected one of `background`, `sync`, `window`, `origin`");
    // The tag is not counted in these lengths: `["window"]` has length 0, and `["window","a","b"]`
    // has length 2.
    EXPECT_EQ(outcome<Source>(d, R"(["window"])"),
              "invalid length 0, expected struct variant Source::Window with 1 element");
    EXPECT_EQ(outcome<Source>(d, R"(["window","a","b"])"),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(outcome<Source>(d, R"(["sync",1])"), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(outcome<Source>(d, R"(["window","a"])"), "ok");
    // The `origin` variant carries the members of an `Origin` record directly beside the tag, and
    // the record's own rules for required and optional members still hold.
    EXPECT_EQ(outcome<Source>(d, R"({"type":"origin","origin":"o","label":null})"), "ok");
    EXPECT_EQ(outcome<Source>(d, R"({"type":"origin"})"), "missing field `origin`");
    EXPECT_EQ(outcome<Source>(d, R"({"type":"window","label":1})"),
              "invalid type: integer `1`, expected a string");
  }
  EXPECT_EQ(outcome<Source>(Dialect::Text, R"("window")"),
            "invalid type: string \"window\", expected internally tagged enum Source");
  EXPECT_EQ(outcome<Source>(Dialect::Content, R"("window")"),
            "invalid type: string \"window\", expected internally tagged enum Source");
  // JSON text and values name a tag only by a string; buffered content also by position.
  EXPECT_EQ(outcome<Source>(Dialect::Text, R"({"type":1})"),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(outcome<Source>(Dialect::Value, R"({"type":1})"),
            "invalid type: integer `1`, expected variant identifier");
  // Positions count from 0 in the order the variants are listed, so 1 selects `sync`, which needs
  // no members. With four variants the highest position is 3, and 4 is out of range.
  EXPECT_EQ(outcome<Source>(Dialect::Content, R"({"type":1})"), "ok");
  EXPECT_EQ(outcome<Source>(Dialect::Content, R"({"type":4})"),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  // As with record members, a second tag is refused before its value is looked at, here a `@` that
  // would otherwise be a syntax error.
  EXPECT_EQ(outcome<Source>(Dialect::Text, R"({"type":"sync","type":@)"), "duplicate field `type`");
  EXPECT_EQ(outcome<Source>(Dialect::Content, R"({"type":"sync","type":5})"),
            "duplicate field `type`");
}

// Errors met after a union's value was read get a position only from a container around it.
template <class T>
std::string with_position(std::string_view text) {
  // The local `read` hides the helper function of the same name inside this template.
  auto read = from_json_text<T>(text);
  return read ? std::string("ok") : read.error().message();
}

// A variant's members are checked after the union's value has been consumed, so at top level there
// is no position to report. Inside `Event` the enclosing record supplies the place where the
// union's value ended: column 27 is the inner closing brace, and column 45 is the closing quote of
// `HostOnly`.
TEST(TaggedUnion, VariantErrorsArePlacedOnlyInsideAContainer) {
  EXPECT_EQ(with_position<Source>(R"({"type":"window"})"), "missing field `label`");
  EXPECT_EQ(with_position<Event>(R"({"source":{"type":"window"}})"),
            "missing field `label` at line 1 column 27");
  EXPECT_EQ(with_position<Domain>(R"("HostOnly")"),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(with_position<Event>(R"({"source":{"type":"sync"},"domain":"HostOnly"})"),
            "invalid type: unit variant, expected newtype variant at line 1 column 45");
  // The tag itself is read in place, so its errors keep their position.
  EXPECT_EQ(with_position<Source>(R"({"type":"tab"})"),
            "unknown variant `tab`, expected one of `background`, `sync`, `window`, `origin` "
            "at line 1 column 13");
}

// The text writer puts the tag before the variant's members. In a JSON value the tag is a key like
// the others, so `label` sorts ahead of `type`; the reader copes because it accepts the tag
// anywhere.
TEST(TaggedUnion, WritesTheTagFirst) {
  const Source window = SourceWindow{"main_0"};
  EXPECT_EQ(to_json_text(window), R"({"type":"window","label":"main_0"})");
  EXPECT_EQ(to_json_text(Source{SourceSync{}}), R"({"type":"sync"})");
  EXPECT_EQ(to_json_text(Source{SourceOrigin{Origin{"o", "l", Level::Warning}}}),
            R"({"type":"origin","origin":"o","label":"l","level":"warning"})");
  EXPECT_EQ(to_json_text(to_json_value(window)), R"({"label":"main_0","type":"window"})");
  // The debug form shows the variant's name without the union's name or its tag. A variant without
  // members is printed as the bare name, without braces.
  EXPECT_EQ(to_debug(window), R"(Window { label: "main_0" })");
  EXPECT_EQ(to_debug(Source{SourceBackground{}}), "Background");
}

// Here the variant's name is the key itself and the payload is its value. A variant without
// payload may be a bare string, but naming `HostOnly` that way fails because its value would be
// missing.
TEST(ExternalUnion, NewtypeAndUnitVariants) {
  for (Dialect d : kAll) {
    SCOPED_TRACE(static_cast<int>(d));
    auto host = read<Domain>(d, R"({"HostOnly":"example.com"})");
    ASSERT_TRUE(host);
    EXPECT_EQ(std::get<DomainHostOnly>(*host).value, "example.com");
    EXPECT_TRUE(read<Domain>(d, R"("NotPresent")"));
    EXPECT_TRUE(read<Domain>(d, R"({"NotPresent":null})"));
    EXPECT_EQ(outcome<Domain>(d, R"("HostOnly")"), "invalid type: unit variant, expected newtype variant");
    // JSON text is read in one pass: the object must close after the one member.
    EXPECT_EQ(outcome<Domain>(d, R"({"HostOnly":"a","NotPresent":null})"),
              d == Dialect::Text ? "expected value"
                                 : "invalid value: map, expected map with a single key");
    EXPECT_EQ(outcome<Domain>(d, R"({"HostOnly":1})"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(outcome<Domain>(d, R"("Suffix")"), "unknown variant `Suffix`, expected `HostOnly` or `NotPresent`");
  }
  EXPECT_EQ(to_json_text(Domain{DomainHostOnly{"a.b"}}), R"({"HostOnly":"a.b"})");
  EXPECT_EQ(to_json_text(Domain{DomainNotPresent{}}), R"("NotPresent")");
  EXPECT_EQ(to_debug(Domain{DomainHostOnly{"a.b"}}), R"(HostOnly("a.b"))");
}

// Forms are tried in the order of the alternatives, so that order is part of the behaviour. The
// first input suits both `Origin` and `Single`, since each skips the other's key, and `Origin`
// wins by coming first. When no form fits, one general error replaces those of the separate
// attempts.
TEST(UntaggedUnion, FirstFormThatReadsWins) {
  for (Dialect d : kAll) {
    auto origin = read<OriginOrSingle>(d, R"({"origin":"o","key":"k"})");
    ASSERT_TRUE(origin);
    EXPECT_TRUE(std::holds_alternative<Origin>(*origin));
    auto single = read<OriginOrSingle>(d, R"({"key":"k"})");
    ASSERT_TRUE(single);
    EXPECT_EQ(std::get<Single>(*single).key, "k");
    EXPECT_EQ(outcome<OriginOrSingle>(d, R"({"other":1})"),
              "data did not match any variant of untagged enum OriginOrSingle");
  }
}

// Puts a tagged and an external union inside one record, so each has to consume exactly its own
// value and leave the reader at the next member.
TEST(Record, NestedUnionsRoundTrip) {
  const Event e{SourceWindow{"w"}, Domain{DomainHostOnly{"h"}}};
  const std::string text = to_json_text(e);
  EXPECT_EQ(text, R"({"source":{"type":"window","label":"w"},"domain":{"HostOnly":"h"}})");
  for (Dialect d : kAll) {
    auto back = read<Event>(d, text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, e);
  }
}

// Debug output uses the C++ member names, such as `created_at`, and not the JSON keys, such as
// `createdAt`. Optional values show as `None` or `Some(...)`, and the time has no fraction when
// that is zero.
TEST(Debug, RecordsPrintTheirDeclaredNamesAndMaskSecrets) {
  Request r;
  r.name = "n\"";
  r.password = "hunter2";
  r.headers = {{true, "a", "b", std::nullopt}};
  r.folder_id = "f";
  const std::string debug = to_debug(r);
  EXPECT_EQ(debug,
            R"(Request { name: "n\"", count: 0, ratio: 0.0, scale: 0.0, created_at: 1970-01-01T00:00:00, )"
            R"(headers: [NameValue { enabled: true, name: "a", value: "b", id: None }], )"
            R"(setting_request_message_size: InheritedIntSetting { enabled: false, value: 67108864 }, )"
            R"(version: Auto, authentication: {}, folder_id: Some("f"), password: *** })");
  // States the rule on its own, so it still holds if the expected layout above is edited later.
  EXPECT_EQ(debug.find("hunter2"), std::string::npos);
}

// The debug form and the JSON form of a float are separate. 1e13f is spelled out in debug output
// but is `1e+13` in JSON; 1e16 is `1e16` in the one and `1e+16` in the other. Debug output also
// names NaN and infinity, which JSON writes as null.
TEST(Debug, FloatsPrintInTheirDebugFormNotTheirJsonText) {
  Request r;
  const std::pair<std::pair<double, float>, std::string_view> cases[] = {
      {{1e16, 1e13f}, "ratio: 1e16, scale: 10000000000000.0"},
      {{0.00005, 1.0f}, "ratio: 5e-5, scale: 1.0"},
      {{-0.0, -2.5e-5f}, "ratio: -0.0, scale: -2.5e-5"},
      {{std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<float>::infinity()},
       "ratio: NaN, scale: -inf"},
  };
  for (const auto& [values, expected] : cases) {
    SCOPED_TRACE(expected);
    r.ratio = values.first;
    r.scale = values.second;
    // A substring search is enough because `ratio` and `scale` are declared next to each other and
    // so print side by side.
    EXPECT_NE(to_debug(r).find(expected), std::string::npos) << to_debug(r);
  }
  // The JSON text keeps its own forms.
  r.ratio = 1e16;
  r.scale = 1e13f;
  EXPECT_NE(to_json_text(r).find(R"("ratio":1e+16,"scale":1e+13)"), std::string::npos);
  // The same number format has to apply inside lists and optionals, not just to record members.
  EXPECT_EQ(to_debug(std::vector<double>{1e16, 0.5}), "[1e16, 0.5]");
  EXPECT_EQ(to_debug(std::optional<float>(1e13f)), "Some(10000000000000.0)");
}

TEST(Record, OmittedIfNoneLeavesAbsentMembersOutOfBothWriters) {
  // This local struct hides the union of the same name, and its schema is built by hand below, so
  // the test depends on no shared record.
  struct Source {
    std::string name;
    std::optional<std::string> id;
  };
  // Without `omitted_if_none` an empty optional is written as null, as `folderId` is in the writer
  // test above. With it, neither the key nor the value appears.
  static const Field<Source> fields[] = {field<&Source::name>("name"),
                                         field<&Source::id>("id").omitted_if_none()};
  static const RecordSchema schema{"Source", fields};
  Source source{"n", std::nullopt};
  std::string text;
  write_record_text(text, schema, &source);
  EXPECT_EQ(text, R"({"name":"n"})");
  // The value writer is handed an object that already exists and adds the record's members to it,
  // so the object has to be created first.
  Json value = Json::object();
  write_record_members_value(value, schema, &source);
  EXPECT_EQ(to_json_text(value), R"({"name":"n"})");
  source.id = "x";
  // Emptied so that the next comparison sees just the output of the second write.
  text.clear();
  write_record_text(text, schema, &source);
  EXPECT_EQ(text, R"({"name":"n","id":"x"})");
}

// Masking hides the content but keeps the difference between unset and set, so a debug line can
// tell whether a passphrase was given without showing it.
TEST(Debug, MaskedOptionalShowsOnlyWhetherItIsSet) {
  struct Secret {
    std::optional<std::string> passphrase;
  };
  static const Field<Secret> fields[] = {field<&Secret::passphrase>("passphrase").masked()};
  static const RecordSchema schema{"Secret", fields};
  std::string out;
  Secret secret;
  write_record_debug(out, schema, &secret);
  EXPECT_EQ(out, "Secret { passphrase: None }");
  out.clear();
  secret.passphrase = "pw";
  write_record_debug(out, schema, &secret);
  EXPECT_EQ(out, "Secret { passphrase: Some(***) }");
}

// Help texts read each field's JSON type from the table the readers use.
TEST(Record, FieldsNameTheJsonTypesTheyRead) {
  auto types = [](const Schema& schema) {
    std::map<std::string, std::string, std::less<>> out;
    // Indexing the map creates an empty string under the field's key, and `write_type` then fills
    // that string in place.
    for (const FieldDesc& field : schema.fields) field.write_type(out[std::string(field.key)]);
    return out;
  };
  const auto request = types(schema_of<Request>());
  const std::pair<const char*, const char*> expected[] = {
      {"name", "string"},
      {"count", "integer"},
      {"ratio", "number"},
      {"createdAt", "string (date and time)"},
      {"headers", "array of object (NameValue)"},
      {"settingRequestMessageSize", "object (InheritedIntSetting)"},
      {"version", R"(string: "auto" | "http1" | "http2")"},
      {"authentication", "object of any JSON value"},
      {"folderId", "string or null"},
  };
  for (const auto& [key, type] : expected) {
    SCOPED_TRACE(key);
    // `at` throws on a missing key, so a renamed field fails the test instead of being compared
    // with an empty string.
    EXPECT_EQ(request.at(key), type);
  }
  // The records a member holds, alone or in a list, have their tables; other members none.
  for (const FieldDesc& field : schema_of<Request>().fields) {
    SCOPED_TRACE(field.key);
    // Stays null for members that hold no record. The comparison below is between addresses, so a
    // field has to point to the very table that `schema_of` returns; an equal copy would not pass.
    const Schema* nested = nullptr;
    if (field.key == "headers") nested = &schema_of<NameValue>();
    if (field.key == "settingRequestMessageSize") nested = &schema_of<InheritedIntSetting>();
    EXPECT_EQ(field.nested_schema(), nested);
  }
  // And a record's defaults are there to show.
  const Schema& header = schema_of<NameValue>();
  // Asserted and not just expected, because the loop below passes this pointer to `write_value` to
  // read each default.
  ASSERT_NE(header.defaults, nullptr);
  std::map<std::string, Json, std::less<>> defaults;
  for (const FieldDesc& field : header.fields) defaults[std::string(field.key)] = field.write_value(header.defaults);
  // Reading the defaults through the fields gives them as JSON values under their JSON keys, so
  // the unset optional `id` appears as null.
  EXPECT_EQ(defaults, (std::map<std::string, Json, std::less<>>{
                          {"enabled", true}, {"name", ""}, {"value", ""}, {"id", nullptr}}));

  // Unions describe their own shape: the tagged one names its tag and the allowed values, and the
  // external one names both of its forms. The closing `or null` belongs to the `domain` member,
  // which is optional.
  const auto event = types(schema_of<Event>());
  EXPECT_EQ(event.at("source"),
            R"(object (Source) whose "type" is one of "background" | "sync" | "window" | "origin")");
  EXPECT_EQ(event.at("domain"),
            R"(string or one-key object (Domain), named "HostOnly" | "NotPresent" or null)");
}

}  // namespace
}  // namespace quib::codec::test_support
