// The sync file format: exact bytes of both forms, round trips of every kind, the quoting of
// texts that would read back as something else, the envelope's choice of kind, the reading
// rules and their error paths, and the limits on outside YAML.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "quib/codec/codec.hpp"
#include "quib/sync/sync_file.hpp"
#include "record_forms.hpp"
#include "sync_db_fixture.hpp"
#include "sync_fixtures.hpp"
#include "value_tree.hpp"

namespace quib::sync {
namespace {

using test_support::environment_example;
using test_support::every_kind;

// The YAML expected for environment_example(). Null members are written out, list items stand at
// their key's own indentation, '8080' is quoted because a plain 8080 would read as an integer, and
// the two-line value uses |- because it has no final line break.
constexpr std::string_view kEnvironmentYaml = R"(type: environment
model: environment
id: ev_AbCdEfGhJk
workspaceId: wk_AbCdEfGhJk
createdAt: 2025-01-02T03:04:05
updatedAt: 2025-01-02T03:04:05.250
name: Staging
public: false
base: false
parentModel: environment
parentId: null
variables:
- enabled: true
  name: port
  value: '8080'
  id: null
- enabled: false
  name: note
  value: |-
    first line
    second line
  id: null
color: null
sortPriority: 1.0
)";

// The same record as JSON: the same members in the same order, with no blanks between them and no
// line break at the end. The \n in the note is a backslash and a letter here, since the literals
// are raw.
constexpr std::string_view kEnvironmentJson =
    R"({"type":"environment","model":"environment","id":"ev_AbCdEfGhJk",)"
    R"("workspaceId":"wk_AbCdEfGhJk","createdAt":"2025-01-02T03:04:05",)"
    R"("updatedAt":"2025-01-02T03:04:05.250","name":"Staging","public":false,"base":false,)"
    R"("parentModel":"environment","parentId":null,"variables":[{"enabled":true,"name":"port",)"
    R"("value":"8080","id":null},{"enabled":false,"name":"note",)"
    R"("value":"first line\nsecond line","id":null}],"color":null,"sortPriority":1.0})";

// Folds the three outcomes of a read into one text that tables can compare: "read" for a record,
// "not a sync file" for a success without a value, and otherwise the error message. The default
// name selects the YAML reader.
std::string read_error(std::string_view text, std::string_view name = "quib.x.yaml") {
  auto read = sync_model_from_file_bytes(text, name);
  if (read) return read->has_value() ? "read" : "not a sync file";
  return read.error().message();
}

TEST(SyncFile, EnvironmentExampleIsWrittenByteForByte) {
  const SyncModel model{environment_example()};
  auto yaml = sync_model_to_file_bytes(model, "quib.ev_AbCdEfGhJk.yaml");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->bytes, kEnvironmentYaml);
  // The checksum covers the file's bytes, not the record, so the YAML and JSON files of one record
  // have different checksums.
  EXPECT_EQ(yaml->checksum, sync_checksum(kEnvironmentYaml));
  EXPECT_EQ(yaml->checksum.size(), 40u);

  auto json = sync_model_to_file_bytes(model, "quib.ev_AbCdEfGhJk.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->bytes, kEnvironmentJson);

  // Any other extension, or none, writes JSON; and such a file is never read as a sync file.
  for (std::string_view name : {"quib.ev_AbCdEfGhJk.YAML", "notes.txt", "quib", ".yaml"}) {
    // The names probe the edges of the extension rule: the match is case-sensitive, so .YAML does
    // not count, and a bare .yaml is a file name without an extension.
    SCOPED_TRACE(name);
    auto other = sync_model_to_file_bytes(model, std::string(name));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->bytes, kEnvironmentJson);
    EXPECT_EQ(read_error(kEnvironmentYaml, name), "not a sync file");
  }
}

// These are the standard SHA-1 digests of the empty text and of "abc". They pin the algorithm and
// the lowercase hex form, which comparing the function with itself could not do.
TEST(SyncFile, KnownChecksum) {
  EXPECT_EQ(sync_checksum(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sync_checksum("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// For each kind and extension, a record is written, read, compared and written again. The second
// write catches output that depends on something the comparison of records does not see, such as
// key order.
TEST(SyncFile, EveryKindRoundTripsThroughEachExtension) {
  for (const SyncModel& model : every_kind()) {
    for (std::string_view name : {"quib.x.yaml", "quib.x.yml", "quib.x.json"}) {
      SCOPED_TRACE(std::string(model.kind_name()) + " " + std::string(name));
      auto written = sync_model_to_file_bytes(model, std::string(name));
      ASSERT_TRUE(written) << written.error().message();
      auto read = sync_model_from_file_bytes(written->bytes, std::string(name));
      ASSERT_TRUE(read) << read.error().message() << "\n" << written->bytes;
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->model, model) << written->bytes;
      // Reader and writer must agree on the checksum of identical bytes, or an untouched file
      // would look changed.
      EXPECT_EQ((*read)->checksum, written->checksum);
      // The same record always gives the same bytes.
      EXPECT_EQ(sync_model_to_file_bytes((*read)->model, std::string(name))->bytes,
                written->bytes);
    }
    // And through the front end's JSON value.
    auto back = sync_model_from_json_value(sync_model_to_json_value(model));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, model);
  }
}

// Covers the six kinds that the envelope accepts. A kind added there needs its line here as well.
TEST(SyncFile, EveryMemberOfTheSyncedRecordsHasASyncForm) {
  EXPECT_TRUE(detail::has_sync_forms(codec::schema_of<models::Workspace>()));
  EXPECT_TRUE(detail::has_sync_forms(codec::schema_of<models::Environment>()));
  EXPECT_TRUE(detail::has_sync_forms(codec::schema_of<models::Folder>()));
  EXPECT_TRUE(detail::has_sync_forms(codec::schema_of<models::HttpRequest>()));
  EXPECT_TRUE(detail::has_sync_forms(codec::schema_of<models::GrpcRequest>()));
  EXPECT_TRUE(detail::has_sync_forms(codec::schema_of<models::WebsocketRequest>()));
}

// Texts that would read back as something else are quoted; every text reads back unchanged.
TEST(SyncFile, TextsAreQuotedWhereAPlainScalarWouldChangeThem) {
  struct Row {
    std::string text;
    std::string written;  // the value as it stands after "description: "
  };
  // Single quotes are the usual choice, with inner quotes doubled. Double quotes appear where an
  // escape is needed, as for the bell or a carriage return. Text with line breaks becomes a
  // literal block whose mark tells the final breaks: |- for none, | for one, |+ for more. A block
  // is not used when the first line starts with a blank, a line ends in one, or the text is only
  // breaks; those fall back to double quotes.
  const Row rows[] = {
      {"", "''"},
      {"0123", "'0123'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"-12", "'-12'"},
      {"1.5", "'1.5'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {"-.Inf", "'-.Inf'"},
      {".NaN", "'.NaN'"},
      {"8080", "'8080'"},
      {"yes", "'yes'"},
      {"plain words", "plain words"},
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"héllo wörld ✓", "héllo wörld ✓"},
      {"- item", "'- item'"},
      {"key: value", "'key: value'"},
      {"a # comment", "'a # comment'"},
      {" padded ", "' padded '"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"{braces}", "'{braces}'"},
      {"tab\there", "'tab\there'"},
      {"bell\a", "\"bell\\a\""},
      {"two\nlines", "|-\n  two\n  lines"},
      {"ends\n", "|\n  ends"},
      {"keeps\n\n", "|+\n  keeps\n"},
      {"\nleading", "|-\n\n  leading"},
      {"blank \nbefore break", "\"blank \\nbefore break\""},
      {" indented\nfirst", "\" indented\\nfirst\""},
      {"\n\n", "\"\\n\\n\""},
      {"cr\r\nlf", "\"cr\\r\\nlf\""},
      {"---", "'---'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    models::Folder folder;
    folder.id = "fl_1";
    folder.description = row.text;
    const SyncModel model{folder};
    auto written = sync_model_to_file_bytes(model, "quib.fl_1.yaml");
    ASSERT_TRUE(written);
    // Anchoring at both line breaks makes the match cover the whole value, so extra quotes or
    // trailing characters fail. For "ends\n" the closing break of the needle is the text's own
    // final break, which is why the table shows only "|\n  ends".
    const std::string needle = "\ndescription: " + row.written + "\n";
    EXPECT_NE(written->bytes.find(needle), std::string::npos) << written->bytes;
    auto read = sync_model_from_file_bytes(written->bytes, "quib.fl_1.yaml");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::get<models::Folder>((*read)->model.record).description, row.text);
  }
}

// Texts that a YAML 1.1 reader takes for a date, a number or a special key are quoted for it
// (date-time members stay plain: they are timestamps); their near misses stay plain. Every one
// reads back unchanged here.
TEST(SyncFile, TextsAYaml11ReaderWouldTakeForAnotherTypeAreQuoted) {
  // The flag says whether quotes are expected. The near misses mark the borders: 1:20 is a base-60
  // number but 12:60 is not, as 60 is no base-60 digit. A date alone needs two-digit months and
  // days, so 2001-1-2 stays plain, while the form with a time allows single digits, so 2001-1-2
  // 3:04:05 is quoted.
  const std::pair<std::string, bool> rows[] = {
      {"2001-12-14", true},
      {"2001-12-14t21:59:43.10-05:00", true},
      {"2025-01-02T03:04:05.250", true},
      {"2001-12-14 21:59:43.10 Z", true},
      {"2001-1-2 3:04:05", true},
      {"2001-12-14T21:59:43+5", true},
      {"1_000", true},
      {"-1_000.5e+3", true},
      {"1,000", true},
      {"0_7", true},
      {"-0x_1F", true},
      {"+0b1_0", true},
      {"1:20", true},
      {"190:20:30.15", true},
      {".5_0", true},
      {"=", true},
      {"<<", true},
      {"Off", true},
      {"2001-1-2", false},
      {"2001-12-14x", false},
      {"2001-12-14 noon", false},
      {"1.2.3", false},
      {"127.0.0.1", false},
      {"12:60", false},
      {"_1", false},
      {"._5", false},
      {"1_000 items", false},
      {"a=b", false},
      {"<<<", false},
  };
  for (const auto& [text, quoted] : rows) {
    SCOPED_TRACE(text);
    models::HttpRequest request;
    request.id = "rq_1";
    request.description = text;
    // The text is both key and value of the body, because a key is resolved to a type just as a
    // value is. A plain << as a key, for example, would mean a merge to a YAML 1.1 reader.
    request.body = {{text, text}};
    auto written = sync_model_to_file_bytes(SyncModel{request}, "quib.rq_1.yaml");
    ASSERT_TRUE(written);
    // Wrapping is enough to build the expected form, since no text in the table contains a single
    // quote that would have to be doubled.
    const std::string shown = quoted ? "'" + text + "'" : text;
    EXPECT_NE(written->bytes.find("\ndescription: " + shown + "\n"), std::string::npos)
        << written->bytes;
    EXPECT_NE(written->bytes.find("\n  " + shown + ": " + shown + "\n"), std::string::npos)
        << written->bytes;
    auto read = sync_model_from_file_bytes(written->bytes, "quib.rq_1.yaml");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::get<models::HttpRequest>((*read)->model.record), request);
  }
}

// Texts built from the characters that matter to YAML read back unchanged, as values, as list
// items and as keys.
TEST(SyncFile, ArbitraryTextsReadBackUnchanged) {
  static const std::string_view kPieces[] = {" ", "\n", "\t", ":", "#", "-", "'", "\"", "\\",
                                             "a", "0", ".", "|", ">", "\r", "é", "\x01", "[",
                                             "{", "~", "!", "&", "*", "?", "%", "@", ",", "\u2028",
                                             "\xc2\x85", "e", "1", "true", "null", "---"};
  // A fixed seed makes every run produce the same texts, so a failure can be repeated. The
  // unsigned arithmetic wraps at 32 bits by design.
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 3002; ++round) {
    std::string text;
    // Long texts too: a YAML reader may cap a plain key's length.
    if (round >= 3000) text = std::string(3000, round == 3000 ? 'k' : ' ');
    // The top four bits give a length of 0 to 15 pieces, so the empty text comes up too. Both
    // draws use high bits because the low bits of such a generator repeat after short cycles.
    const int length = static_cast<int>(next() >> 28);
    for (int i = 0; i < length; ++i) text += kPieces[(next() >> 16) % std::size(kPieces)];
    SCOPED_TRACE(text);
    models::HttpRequest request;
    request.id = "rq_1";
    request.name = text;
    // Places the text as a top-level key, a list item, a nested key and a nested value. Each
    // position has its own indentation and its own limits; a key, for instance, cannot be written
    // as a plain block.
    request.body = {{text, codec::Json::array({text, codec::Json::object({{text, text}})})}};
    auto written = sync_model_to_file_bytes(SyncModel{request}, "quib.rq_1.yaml");
    ASSERT_TRUE(written);
    auto read = sync_model_from_file_bytes(written->bytes, "quib.rq_1.yaml");
    ASSERT_TRUE(read) << read.error().message() << "\n" << written->bytes;
    // ASSERT stops at the first text that fails, which the trace shows, instead of reporting
    // thousands of rounds.
    ASSERT_EQ((*read)->model, SyncModel{request}) << written->bytes;
  }
}

// Maps of JSON values are written in ascending byte order at every depth, as they were read in
// any order, and their values of every kind survive.
TEST(SyncFile, JsonMapsAreSortedAtEveryDepthAndKeepTheirValues) {
  models::HttpRequest request;
  request.id = "rq_1";
  // The input is deliberately out of order. The value of "big" is the largest unsigned 64-bit
  // integer, which a reader going through double or a signed type would change.
  request.body = codec::Json::parse(
      R"({"z":1,"B":{"y":[1,2.5,"3",null,true,{"b":1,"a":[]}],"a":{}},"a":"x","":"empty key",
          "1":"numeric key","multi":"l1\nl2","deep":[[1,[2]],[]],"neg":-7,"big":18446744073709551615})")
                     .get<std::map<std::string, codec::Json>>();
  const SyncModel model{request};
  auto yaml = sync_model_to_file_bytes(model, "quib.rq_1.yaml");
  ASSERT_TRUE(yaml);
  // Cuts the body out of the file. The colon in the search text keeps it from matching bodyType,
  // the member that follows and ends the cut.
  const auto body = yaml->bytes.substr(yaml->bytes.find("\nbody:"));
  // Byte order puts '' first, then '1', then B before a, since capitals come before small letters.
  // The keys '1' and 'y' are quoted because they would otherwise read as a number and, in YAML
  // 1.1, a boolean. A map inside a list starts on the line of its dash.
  EXPECT_EQ(body.substr(0, body.find("\nbodyType")),
            "\nbody:\n"
            "  '': empty key\n"
            "  '1': numeric key\n"
            "  B:\n"
            "    a: {}\n"
            "    'y':\n"
            "    - 1\n"
            "    - 2.5\n"
            "    - '3'\n"
            "    - null\n"
            "    - true\n"
            "    - a: []\n"
            "      b: 1\n"
            "  a: x\n"
            "  big: 18446744073709551615\n"
            "  deep:\n"
            "  - - 1\n"
            "    - - 2\n"
            "  - []\n"
            "  multi: |-\n"
            "    l1\n"
            "    l2\n"
            "  neg: -7\n"
            "  z: 1");
  for (std::string_view name : {"quib.rq_1.yaml", "quib.rq_1.json"}) {
    auto bytes = sync_model_to_file_bytes(model, std::string(name));
    auto read = sync_model_from_file_bytes(bytes->bytes, std::string(name));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ((*read)->model, model);
  }
  // JSON follows the same order, so "a" comes before "y" inside "B" although the input had them
  // the other way round.
  auto json = sync_model_to_file_bytes(model, "quib.rq_1.json");
  EXPECT_NE(json->bytes.find(R"("body":{"":"empty key","1":"numeric key","B":{"a":{},"y":)"),
            std::string::npos);
}

TEST(SyncFile, FloatsTakeTheShortestFormThatReadsBack) {
  // Whole values keep a .0 in the fixed form. The rows fix where the exponent form takes over:
  // 1e15 is still written out in full while 1e16 is not, and 0.00001 is written out while -2.5e-6
  // is not.
  const std::pair<double, std::string_view> rows[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {1.0, "1.0"},          {1.5, "1.5"},
      {3.0, "3.0"},       {0.1, "0.1"},       {1e21, "1e21"},        {1e16, "1e16"},
      {1e15, "1000000000000000.0"},           {1.5e-7, "1.5e-7"},    {0.00001, "0.00001"},
      {-2.5e-6, "-2.5e-6"},                   {123.456, "123.456"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(text);
    std::string out;
    detail::append_float(out, value);
    EXPECT_EQ(out, text);
    models::Folder folder;
    folder.id = "fl_1";
    folder.sort_priority = value;
    for (std::string_view name : {"quib.fl_1.yaml", "quib.fl_1.json"}) {
      auto bytes = sync_model_to_file_bytes(SyncModel{folder}, std::string(name));
      auto read = sync_model_from_file_bytes(bytes->bytes, std::string(name));
      ASSERT_TRUE(read);
      const double back = std::get<models::Folder>((*read)->model.record).sort_priority;
      EXPECT_EQ(back, value);
      // 0.0 and -0.0 compare equal, so only the sign bit shows whether the minus of -0.0 survived.
      EXPECT_EQ(std::signbit(back), std::signbit(value));
    }
  }
}

// A float that is not finite reads back from YAML; JSON cannot hold one, so the writer refuses it
// rather than write a null that would not read back as a number.
TEST(SyncFile, NonFiniteFloatsAreNeverWrittenWhereTheyCannotBeReadBack) {
  models::Folder folder;
  folder.id = "fl_1";
  for (double value : {std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    folder.sort_priority = value;
    auto yaml = sync_model_to_file_bytes(SyncModel{folder}, "quib.fl_1.yaml");
    ASSERT_TRUE(yaml);
    auto read = sync_model_from_file_bytes(yaml->bytes, "quib.fl_1.yaml");
    ASSERT_TRUE(read);
    const double back = std::get<models::Folder>((*read)->model.record).sort_priority;
    // NaN is not equal to itself, so the comparison alone would fail for the third value.
    EXPECT_TRUE(back == value || (std::isnan(back) && std::isnan(value)));

    auto json = sync_model_to_file_bytes(SyncModel{folder}, "quib.fl_1.json");
    ASSERT_FALSE(json);
    // The message is checked at both ends only, leaving open how the value between the backticks
    // is spelled. Its end must name the member by its file key, sortPriority, not by the C++
    // field.
    EXPECT_TRUE(json.error().message().starts_with("JSON error: floating point `"))
        << json.error().message();
    EXPECT_TRUE(json.error().message().ends_with("` cannot be written in JSON at sortPriority"));
  }
  // A finite value again, so that the error below can come only from the name.
  folder.sort_priority = 0;
  // The byte \xff occurs in no valid UTF-8 text. The writer has to refuse it, as YAML has no way
  // to hold it in a string.
  folder.name = "not \xff utf-8";
  auto bad = sync_model_to_file_bytes(SyncModel{folder}, "quib.fl_1.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Yaml error: text is not valid UTF-8 at name");
}

TEST(SyncFile, TheEnvelopeChoosesTheKindByModelAlone) {
  struct Row {
    std::string_view name;
    std::string_view text;
    // What read_error() must return. An empty outcome accepts any YAML error, for a syntax error
    // whose wording comes from the parser.
    std::string_view outcome;
  };
  // A text without the letters "model" is passed over before it is parsed, so the unclosed list in
  // "no model letters" gives no error. That is why "type without model" carries the word in a
  // comment: it gets the row as far as the envelope. Paths in the messages use file keys and
  // zero-based indexes, with ? for a key that is not text. An integer one past the i32 maximum,
  // 2147483648, is an invalid value, while 1.5 is an invalid type.
  const Row rows[] = {
      {"type disagrees", "type: folder\nmodel: workspace\nid: wk_1\n", "read"},
      {"type without model", "type: folder\nid: fl_1\n# model\n",
       "Yaml error: unknown variant ``, expected one of `workspace`, `environment`, `folder`, "
       "`http_request`, `grpc_request`, `websocket_request`"},
      {"kind not synced", "model: http_response\nid: rs_1\n",
       "Yaml error: unknown variant `http_response`, expected one of `workspace`, "
       "`environment`, `folder`, `http_request`, `grpc_request`, `websocket_request`"},
      {"list at the top", "- model\n- id\n", "Yaml error: expected object for SyncModel"},
      {"comment only", "# model id\n", "Yaml error: no YAML document"},
      {"no model letters", "id: [unclosed\n", "not a sync file"},
      {"two documents", "model: folder\nid: a\n---\nmodel: folder\n",
       "Yaml error: more than one document at line 3 column 1"},
      {"repeated key", "model: folder\nid: a\nname: x\nname: y\n",
       "Yaml error: duplicate key `name` at line 4 column 7"},
      {"syntax error", "model: folder\nid: [a\n", ""},
      {"text key must be text", "model: folder\nid: a\n1: x\n",
       "Yaml error: invalid type: integer `1`, expected field identifier"},
      {"name as a number", "model: folder\nid: a\nname: 123\n",
       "Yaml error: name: invalid type: integer `123`, expected a string"},
      {"name left empty", "model: folder\nid: a\nname:\n",
       "Yaml error: name: invalid type: null, expected a string"},
      {"header enabled as text", "model: http_request\nid: a\nheaders:\n- enabled: 'yes'\n",
       "Yaml error: headers[0].enabled: invalid type: string \"yes\", expected a boolean"},
      {"variables[1]", "model: environment\nid: a\nvariables:\n- {}\n- enabled: 3\n",
       "Yaml error: variables[1].enabled: invalid type: integer `3`, expected a boolean"},
      {"dns ipv4", "model: workspace\nid: a\nsettingDnsOverrides:\n- ipv4: [1.2.3.4, 5]\n",
       "Yaml error: settingDnsOverrides[0].ipv4[1]: invalid type: integer `5`, expected a "
       "string"},
      {"nested non-text key", "model: http_request\nid: a\nheaders:\n- 7: x\n",
       "Yaml error: headers[0].?: invalid type: integer `7`, expected field identifier"},
      {"timeout out of range", "model: workspace\nid: a\nsettingRequestTimeout: 2147483648\n",
       "Yaml error: settingRequestTimeout: invalid value: integer `2147483648`, expected i32"},
      {"timeout float", "model: workspace\nid: a\nsettingRequestTimeout: 1.5\n",
       "Yaml error: settingRequestTimeout: invalid type: floating point `1.5`, expected i32"},
      {"inherited int too big",
       "model: folder\nid: a\nsettingRequestTimeout: {enabled: true, value: 3000000000}\n",
       "Yaml error: settingRequestTimeout.value: invalid value: integer `3000000000`, expected "
       "i32"},
      {"folder wants a setting", "model: folder\nid: a\nsettingSendCookies: false\n",
       "Yaml error: settingSendCookies: invalid type: boolean `false`, expected struct "
       "InheritedBoolSetting"},
      {"workspace wants a boolean",
       "model: workspace\nid: a\nsettingSendCookies: {enabled: true, value: false}\n",
       "Yaml error: settingSendCookies: invalid type: map, expected a boolean"},
      {"public: yes", "model: environment\nid: a\npublic: yes\n",
       "Yaml error: public: invalid type: string \"yes\", expected a boolean"},
      {"http version", "model: workspace\nid: a\nsettingHttpVersion: HTTP2\n",
       "Yaml error: settingHttpVersion: unknown variant `HTTP2`, expected one of `auto`, "
       "`http1`, `http2`"},
      {"tagged version with content", "model: workspace\nid: a\nsettingHttpVersion: !http1 yes\n",
       "Yaml error: settingHttpVersion: invalid type: string \"yes\", expected unit variant"},
      {"sort priority as text", "model: folder\nid: a\nsortPriority: '3'\n",
       "Yaml error: sortPriority: invalid type: string \"3\", expected f64"},
      {"bad date", "model: folder\nid: a\ncreatedAt: yesterday\n",
       "Yaml error: createdAt: input contains invalid characters"},
      {"row as a list", "model: http_request\nid: a\nheaders:\n- [true, a, b]\n",
       "Yaml error: headers[0]: invalid type: sequence, expected struct HttpRequestHeader"},
      {"json trailing blanks", "", ""},
  };
  for (const Row& row : rows) {
    if (row.text.empty()) continue;
    SCOPED_TRACE(row.name);
    const std::string got = read_error(row.text);
    if (row.outcome.empty()) {
      EXPECT_TRUE(got.starts_with("Yaml error: ")) << got;
    } else {
      EXPECT_EQ(got, row.outcome);
    }
  }
  // Bytes that are not UTF-8 count as some other file rather than as a broken sync file, even
  // though the letters "model" are present.
  EXPECT_EQ(read_error("\xff model id", "quib.x.yaml"), "not a sync file");
  // Blanks, tabs and line ends may follow the JSON value; the next check shows that anything else
  // is an error.
  EXPECT_EQ(read_error("{\"model\":\"folder\",\"id\":\"a\"} \t\r\n", "quib.x.json"), "read");
  EXPECT_TRUE(read_error("{\"model\":\"folder\",\"id\":\"a\"} x", "quib.x.json")
                  .starts_with("JSON error: trailing characters at line 1 column"));
  // Column 31 is the closing quote of the second "id", where the repeat becomes known.
  EXPECT_EQ(read_error(R"({"model":"folder","id":"a","id":"b"})", "quib.x.json"),
            "JSON error: duplicate field `id` at line 1 column 31");
  EXPECT_EQ(read_error(R"({"model":"folder","id":"a","headers":[{"enabled":1}]})", "quib.x.json"),
            "JSON error: headers[0].enabled: invalid type: integer `1`, expected a boolean");
}

TEST(SyncFile, MissingKeysTakeEachKindsDefaults) {
  // Returns the model of a text that must read. The expectation does not stop the test, so it
  // prints the error before the value is used.
  auto read = [](std::string_view text) {
    auto r = sync_model_from_file_bytes(text, "quib.x.yaml");
    EXPECT_TRUE(r && r->has_value()) << (r ? "" : r.error().message());
    return (*r)->model;
  };
  auto request = std::get<models::HttpRequest>(read("type: http_request\nmodel: http_request\nid: rq_1\n").record);
  // The method default depends on the kind: an HTTP request without one gets GET, while a gRPC
  // request below is left with none.
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.setting_request_timeout, models::InheritedIntSetting{});
  auto grpc = std::get<models::GrpcRequest>(read("model: grpc_request\nid: gr_1\n").record);
  EXPECT_FALSE(grpc.method);
  EXPECT_EQ(grpc.setting_request_message_size.value, models::kDefaultMessageSize);
  auto workspace = std::get<models::Workspace>(read("model: workspace\nid: wk_1\n").record);
  EXPECT_TRUE(workspace.setting_validate_certificates);
  EXPECT_EQ(workspace.setting_request_message_size, models::kDefaultMessageSize);
  auto environment = std::get<models::Environment>(read("model: environment\nid: ev_1\n").record);
  // With neither base nor parentModel in the file, the parent kind stays empty. Only a base key
  // makes the reader fill it in, as the legacy test below shows.
  EXPECT_EQ(environment.parent_model, "");
  EXPECT_FALSE(environment.is_public);

  // Null reads as empty lists, maps and default settings; rows read leniently.
  auto lenient = std::get<models::HttpRequest>(
      read("model: http_request\nid: a\nfolderId: ~\nheaders:\n- name: Accept\n- ~\n"
           "authentication:\nurlParameters:\nsettingFollowRedirects: null\n"
           "settingHttpVersion: {value: http1}\nsortPriority: 3\nextra: [1, {a: b}]\n")
          .record);
  EXPECT_FALSE(lenient.folder_id);
  // The null item is not dropped; it becomes a row of defaults, so the list keeps its length and
  // the positions of its rows.
  ASSERT_EQ(lenient.headers.size(), 2u);
  // A header row without an enabled key is switched on.
  EXPECT_EQ(lenient.headers[0], (models::HttpRequestHeader{true, "Accept", "", std::nullopt}));
  EXPECT_EQ(lenient.headers[1], models::HttpRequestHeader{});
  EXPECT_TRUE(lenient.authentication.empty());
  // An inherited setting works the other way from a header row: with a value but no enabled key it
  // stays disabled, so the Http1 given is stored but not switched on.
  EXPECT_EQ(lenient.setting_http_version,
            (models::InheritedHttpVersionSetting{false, models::HttpVersion::Http1}));
  // An integer is accepted where a float is expected, while the quoted '3' in the envelope table
  // is refused. The unknown key "extra" is skipped whatever it holds.
  EXPECT_EQ(lenient.sort_priority, 3.0);
  // A variant may also be given as a bare tag. The same form with content after the tag is an
  // error in the envelope table.
  auto tagged = std::get<models::Workspace>(
      read("model: workspace\nid: a\nsettingHttpVersion: !http2\n").record);
  EXPECT_EQ(tagged.setting_http_version, models::HttpVersion::Http2);
}

TEST(SyncFile, LegacyEnvironmentsGainTheirParentKind) {
  // Reads a minimal environment with the extra lines added and returns the parent kind it ended up
  // with.
  auto parent_model = [](std::string_view extra) {
    const std::string text = "model: environment\nid: ev_1\n" + std::string(extra);
    auto r = sync_model_from_file_bytes(text, "quib.ev_1.yaml");
    EXPECT_TRUE(r && r->has_value()) << extra << (r ? "" : r.error().message());
    return std::get<models::Environment>((*r)->model.record).parent_model;
  };
  // The flag decides only when parentModel is absent: true gives workspace and false gives
  // environment. The two checks after these show that a parentModel in the file wins, even where
  // it disagrees with the flag.
  EXPECT_EQ(parent_model("base: true\n"), "workspace");
  EXPECT_EQ(parent_model("base: false\n"), "environment");
  EXPECT_EQ(parent_model("base: true\nparentModel: folder\n"), "folder");
  EXPECT_EQ(parent_model("base: true\nparentModel: environment\n"), "environment");
  // A text `base` is no legacy flag: nothing is added, and the flag itself fails.
  EXPECT_EQ(read_error("model: environment\nid: ev_1\nbase: 'true'\n"),
            "Yaml error: base: invalid type: string \"true\", expected a boolean");
  // A parentModel key with a null value counts as present, so nothing is filled in and the null
  // fails as a text.
  EXPECT_TRUE(read_error("model: environment\nid: ev_1\nbase: true\nparentModel:\n")
                  .starts_with("Yaml error: parentModel: invalid type: null"));
}

// Outside YAML cannot grow without end: aliases copy a bounded number of nodes, nesting is
// bounded, and neither costs the stack.
TEST(SyncFile, OutsideYamlIsBounded) {
  // Each list holds ten aliases of the one before it, so the size grows tenfold per step: a0 has
  // 10 items, a1 stands for 100, and a9 would stand for 10 to the power of 10. The text itself
  // stays small, so only a limit on copied nodes can stop it.
  std::string laughs = "model: folder\nid: a\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // For i = 1 this writes a1: &a1 [*a0, *a0, ...] with ten aliases and a comma before each but
    // the first.
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  EXPECT_TRUE(read_error(laughs).starts_with("Yaml error: aliases copy more than 10000 nodes"))
      << read_error(laughs);
  // The brackets are balanced, so the depth of 200 is the only thing wrong with this text.
  const std::string deep = "model: folder\nid: a\nx: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_TRUE(read_error(deep).starts_with("Yaml error: nested deeper than 127 levels"))
      << read_error(deep);
  // Brackets left open at a depth that would exhaust the stack of a reader that recursed without a
  // limit. Whether depth or syntax is reported is left open; what counts is that an error comes
  // back.
  const std::string very_deep = "model: folder\nid: a\nx: " + std::string(100000, '[') + "\n";
  EXPECT_TRUE(read_error(very_deep).starts_with("Yaml error: ")) << read_error(very_deep);
  // The JSON reader has its own depth limit and its own message, so it is checked separately.
  const std::string deep_json =
      R"({"model":"folder","id":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(read_error(deep_json, "quib.x.json").starts_with("JSON error: recursion limit"))
      << read_error(deep_json, "quib.x.json");
  // A few aliases are fine.
  EXPECT_EQ(read_error("model: folder\nid: &i a\nname: *i\n"), "read");
}

// Files read by name (the git status's working tree): only regular files, never through a link,
// never waiting on a FIFO, and bounded; a file whose name cannot hold a record is not opened.
TEST(SyncFile, ReadingAFileTakesOnlyBoundedRegularFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = test_support::make_temp_dir();
  auto written = sync_model_to_file_bytes(every_kind()[2], "quib.f.yaml");
  ASSERT_TRUE(written);
  test_support::spill(dir / "quib.f.yaml", written->bytes);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that waited would hang the test. notes.txt is a FIFO too: its "none" shows that the
  // name is judged before the file is opened.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "quib.fifo.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "notes.txt").c_str(), 0600), 0);
  // The target is a good sync file, so the refusal can come only from the link itself. The other
  // links lead to a FIFO and to a device that has no end.
  fs::create_symlink(dir / "quib.f.yaml", dir / "quib.link.yaml");
  fs::create_symlink(dir / "fifo", dir / "quib.to-fifo.yaml");
  fs::create_symlink("/dev/zero", dir / "quib.zero.json");
  fs::create_directory(dir / "quib.dir.yaml");
  // Begins like a real record and is then extended with zero bytes to one byte over the limit, so
  // the size is what gets it refused.
  test_support::spill(dir / "quib.big.yaml", "model: folder\nid: a\nname: ");
  fs::resize_file(dir / "quib.big.yaml", kMaxSyncFileBytes + 1);

  const struct {
    std::string_view name;
    std::string_view read;  // "record", "none" or the error
  } rows[] = {
      {"quib.f.yaml", "record"},
      {"quib.link.yaml", "I/o error: Too many levels of symbolic links"},
      {"quib.to-fifo.yaml", "I/o error: Too many levels of symbolic links"},
      {"quib.zero.json", "I/o error: Too many levels of symbolic links"},
      {"quib.fifo.yaml", "I/o error: Invalid argument"},
      {"quib.dir.yaml", "I/o error: Invalid argument"},
      {"quib.big.yaml", "I/o error: File too large"},
      {"quib.gone.yaml", "I/o error: No such file or directory"},
      {"notes.txt", "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = sync_model_from_file(dir / row.name);
    // Three outcomes again: an error's message, a record, or a success without a value for a name
    // that cannot hold one.
    const std::string got = !read ? read.error().message() : *read ? "record" : "none";
    EXPECT_EQ(got, row.read);
  }
  // Only the extension counts: any.json passes without the quib prefix, while quib.x.yaml.bak
  // fails on its last extension.
  EXPECT_TRUE(can_hold_record("quib.x.yml"));
  EXPECT_TRUE(can_hold_record("any.json"));
  EXPECT_FALSE(can_hold_record("quib.x.yaml.bak"));
  EXPECT_FALSE(can_hold_record(".yaml"));
  fs::remove_all(dir);
}

TEST(SyncFile, ModelAccessors) {
  const auto kinds = every_kind();
  for (const SyncModel& model : kinds) {
    SCOPED_TRACE(model.kind_name());
    // A workspace belongs to itself, so its workspace id is its own id; the other kinds name the
    // workspace they are stored in.
    if (model.kind_name() == "workspace") {
      EXPECT_EQ(model.workspace_id(), model.id());
    } else {
      EXPECT_EQ(model.workspace_id(), "wk_AbCdEfGhJk");
    }
  }
  EXPECT_EQ(sync_model_to_json_value(kinds[0])["type"], "workspace");
  EXPECT_EQ(Error(ErrorKind::InvalidSyncDirectory, "/x").message(), "Invalid sync directory: /x");
  // debug() shows the kind and the quoted detail, whereas message() puts the kind's readable
  // prefix before the bare detail.
  EXPECT_EQ(Error(ErrorKind::IoError, "gone").debug(), R"(IoError("gone"))");
}

}  // namespace
}  // namespace quib::sync
