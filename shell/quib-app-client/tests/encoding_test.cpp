// Body bytes to text: the charset parameter, label resolution, byte order marks, the decoders
// and where they differ from the platform converter's tables, and reading the body file.
#include "quib/app_client/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;

TEST(Encoding, LabelsResolveToTheirEncoding) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {" \tUnicode-1-1-UTF-8\r\n", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso8859_1", "windows-1252"},
      {"iso8859_9", "windows-1254"},
      {"iso-8859-9", "windows-1254"},
      {"GB2312", "GBK"},
      {"ms936", "gb18030"},
      {"euc_cn", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"ms950_hkscs", "Big5"},
      {"windows-949", "EUC-KR"},
      {"x-windows-949", "EUC-KR"},
      {"sjis", "Shift_JIS"},
      {"iso2022jp", "ISO-2022-JP"},
      {"tis-620", "windows-874"},
      {"tis620", "windows-874"},
      {"koi8_u", "KOI8-U"},
      {"koi8-ru", "KOI8-U"},
      {"logical", "ISO-8859-8-I"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"iso-8859-16", "ISO-8859-16"},
      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"UTF-7", "UTF-7"},
      {"csunicode11utf7", "UTF-7"},
      {"x-unicode-2-0-utf-7", "UTF-7"},
      {"utf-7 x", std::nullopt},
      {"utf-32", std::nullopt},
      {"iso8859_8", std::nullopt},  // not among the extra labels
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_for_label(c.label), c.encoding);
  }
}

TEST(Encoding, ContentTypeCharset) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/html; charset=utf-8", "utf-8"},
      {"text/html;CHARSET=\"ISO-8859-1\"", "ISO-8859-1"},
      {"application/json", std::nullopt},
      {"application/json; boundary=x", std::nullopt},
      {"not a media type", std::nullopt},
      {"text/", std::nullopt},
      {"text/html; charset", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(content_type_charset(in), out);
  }
}

struct Decoding {
  std::string_view name;
  std::string content_type;
  std::string bytes;
  std::string text;
};

const std::vector<Decoding>& decodings() {
  static const std::vector<Decoding> cases = {
      // The label iso-8859-1 means windows-1252.
      {"latin1", "text/plain; charset=iso-8859-1", "H\xE9", "H\u00E9"},
      {"no charset reads utf-8", "text/plain", "H\xE9", "H\uFFFD"},
      {"no content type", "", "H\xC3\xA9", "H\u00E9"},
      {"unparsable content type", "text/plain; charset", "\xE9", "\uFFFD"},
      {"quoted label with spaces", "text/html; charset=\" LATIN1 \"", "\xE9", "\u00E9"},
      {"windows-1252 C1 holes", "text/plain;charset=windows-1252", "\x80\x81\x8D\x9D\x9F",
       "\u20AC\u0081\u008D\u009D\u0178"},
      {"extra label iso8859_1", "text/plain; charset=iso8859_1", "\x80", "\u20AC"},
      {"extra label ms936", "text/plain; charset=ms936", "\xC4\xE3\xBA\xC3", "\u4F60\u597D"},
      {"gbk by the gb18030 decoder", "text/plain; charset=gbk", "\x81\x30\x81\x30", "\u0080"},
      // RFC 2152's examples, label in any case.
      {"utf-7", "text/plain; charset=UTF-7", "A+ImIDkQ.", "A\u2262\u0391."},
      {"utf-7 mixed case", "text/plain; charset=Utf-7", "Hi Mom -+Jjo--!", "Hi Mom -\u263A-!"},
      {"utf-7 plus minus", "text/plain; charset=utf-7", "1 +- 1", "1 + 1"},
      {"utf-7 malformed", "text/plain; charset=utf-7", "+!", "\uFFFD!"},
      // An unknown label reads as UTF-8 and keeps the byte order mark.
      {"unknown label", "text/plain; charset=x-nonsense", "\xEF\xBB\xBF" "a\xFF",
       "\uFEFF" "a\uFFFD"},
      // A byte order mark wins over the label.
      {"utf-8 mark over windows-1252", "text/plain; charset=windows-1252",
       "\xEF\xBB\xBF\xC3\xA9", "\u00E9"},
      {"utf-16le mark without charset", "application/octet-stream",
       std::string("\xFF\xFE" "A\0", 4), "A"},
      {"utf-16be mark alone", "text/plain", "\xFE\xFF", ""},
      {"utf-16be mark over shift_jis", "text/plain; charset=shift_jis", "\xFE\xFF\x30\x42",
       "\u3042"},
      {"short utf-8 mark is data", "text/plain; charset=windows-1252", "\xEF\xBB", "\u00EF\u00BB"},
      {"utf-8 truncated sequence", "text/plain; charset=utf-8", "a\xF0\x9F\x98", "a\uFFFD"},
      {"utf-16be pair", "text/plain; charset=utf-16be", std::string("\0A\xD8\x3D\xDE\x00", 6),
       "A\U0001F600"},
      {"utf-16le lone surrogate and odd byte", "text/plain; charset=utf-16",
       std::string("\x3D\xD8" "A\0" "B", 5), "\uFFFD" "A\uFFFD"},
      {"replacement", "text/plain; charset=iso-2022-kr", "abc", "\uFFFD"},
      {"replacement of nothing", "text/plain; charset=iso-2022-kr", "", ""},
      {"x-user-defined", "text/plain; charset=x-user-defined", "a\x80\xFF",
       "a\uF780\uF7FF"},
      // Single-byte tables: the low half is ASCII, and the standard's index where the
      // platform's table differs.
      {"ibm866 low half and cyrillic", "text/plain; charset=cp866", "\x1A\x1C\x7F\x80",
       "\x1A\x1C\x7F\u0410"},
      {"windows-874 holes", "text/plain; charset=windows-874", "\xA1\xDB\xFF\x81",
       "\u0E01\uFFFD\uFFFD\u0081"},
      {"windows-1253 unassigned", "text/plain; charset=windows-1253", "\xAA\xC1", "\uFFFD\u0391"},
      {"windows-1255 holam", "text/plain; charset=windows-1255", "\xCA", "\u05BA"},
      {"koi8-u", "text/plain; charset=koi8-u", "\xAE\xBE\xA4", "\u045E\u040E\u0454"},
      {"iso-8859-16", "text/plain; charset=iso-8859-16", "\xA4\xAA\xDE\x85",
       "\u20AC\u0218\u021A\u0085"},
      {"iso-8859-3 unassigned", "text/plain; charset=latin3", "\xA5\xA1", "\uFFFD\u0126"},
      {"iso-8859-7 euro", "text/plain; charset=greek", "\xA4\xC1", "\u20AC\u0391"},
      {"x-mac-cyrillic", "text/plain; charset=x-mac-cyrillic", "\x80\xFF", "\u0410\u20AC"},
      {"macintosh", "text/plain; charset=mac", "\x8E\xDB\xF0", "\u00E9\u20AC\uF8FF"},
      // Multi-byte encodings.
      {"shift_jis", "text/plain; charset=windows-31j", "\x82\xA0\xB1", "\u3042\uFF71"},
      {"shift_jis truncated", "text/plain; charset=sjis", "a\x82", "a\uFFFD"},
      {"euc-jp", "text/plain; charset=euc-jp", "\xA4\xA2", "\u3042"},
      {"iso-2022-jp", "text/plain; charset=iso-2022-jp", "\x1B$B0!\x1B(Ba", "\u4E9C" "a"},
      {"euc-kr", "text/plain; charset=korean", "\xB0\xA1", "\uAC00"},
      {"big5", "text/plain; charset=big5", "\xA4\x40\xF9\xFE", "\u4E00\uFFED"},
      // Where the standard's multi-byte decoders differ from the platform converter's.
      {"gbk lone 0x80", "text/plain; charset=gbk", "a\x80\x81\x80\x80\xC4\xE3",
       "a\u20AC\u4E90\u20AC\u4F60"},
      {"gb18030 four bytes then 0x80", "text/plain; charset=gb18030", "\x81\x30\x81\x30\x80",
       "\u0080\u20AC"},
      {"shift_jis lone 0x80", "text/plain; charset=shift_jis", "\x80\x81\x80\x80",
       "\u0080\u00F7\u0080"},
      {"shift_jis lead before ascii", "text/plain; charset=shift_jis", "\x81\x39\x80",
       "\uFFFD" "9\u0080"},
      {"big5 combining pairs", "text/plain; charset=big5", "\x88\x62\x88\xA5",
       "\u00CA\u0304\u00EA\u030C"},
      {"big5 below the index", "text/plain; charset=big5", "\x81\x40" "a", "\uFFFD" "a"},
      {"euc-kr outside the index", "text/plain; charset=euc-kr", "\x80\xFF" "a",
       "\uFFFD\uFFFD" "a"},
      // Characters of every length, so that a cut falls inside each.
      {"utf-8 of every length", "text/plain", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b\xE2\x82" "c",
       "a\u00E9\u20AC\U0001F600" "b\uFFFD" "c"},
      {"utf-16le pairs", "text/plain; charset=utf-16le", std::string("=\xD8\x00\xDE" "a\0=\xD8\x01\xDE", 10),
       "\U0001F600" "a\U0001F601"},
      {"utf-7 pair in base64", "text/plain; charset=utf-7", "x+2D3eAA-y", "x\U0001F600y"},
  };
  return cases;
}

TEST(Encoding, BodiesDecodeByCharsetAndByteOrderMark) {
  for (const auto& c : decodings()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text);
  }
}

// A body given in pieces decodes as it does whole, wherever the pieces are cut: inside a byte
// order mark, a character, a surrogate pair or a lone 0x80's look-ahead.
TEST(Encoding, PiecesDecodeAsTheWholeBodyDoes) {
  for (const auto& c : decodings()) {
    for (const std::size_t piece : {1, 2, 3, 5}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      BodyDecoder decoder(c.content_type);
      std::string text;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) decoder.decode(std::string_view(c.bytes).substr(at, piece), text);
      decoder.finish(text);
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(Encoding, LongMultiByteBodiesDecodeAcrossTheConverterPieces) {
  // Odd offset: a character straddles every megabyte boundary.
  std::string bytes = "a";
  std::string text = "a";
  for (int i = 0; i < 600000; ++i) {
    bytes += "\x82\xA0";
    text += "\u3042";
  }
  bytes += "\x80";
  text += "\u0080";
  EXPECT_TRUE(decode_body_text(bytes, "text/plain; charset=shift_jis") == text);
}

class BodyFile : public ::testing::Test {
 protected:
  BodyFile() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quib-encoding-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  ~BodyFile() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path write(std::string_view name, std::string_view bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(BodyFile, ReadsTheWholeFileOrNone) {
  std::string large(300000, 'x');
  large += "\xE9";
  EXPECT_EQ(read_body_as_text(write("large", large), "text/plain; charset=latin1"),
            std::string(300000, 'x') + "\u00E9");
  EXPECT_EQ(read_body_as_text(write("empty", ""), "text/plain"), "");
  EXPECT_EQ(read_body_as_text(dir_ / "missing", "text/plain"), std::nullopt);
  EXPECT_EQ(read_body_as_text(dir_, "text/plain"), std::nullopt);
}

// The file is read a MiB at a time: a UTF-7 piece ends inside a base64 run, between the two
// halves of U+1F600, and 13 bytes make "AAAA".
TEST_F(BodyFile, ABodyIsReadInPiecesAsItIsWhole) {
  constexpr std::size_t kPiece = 1 << 20;
  const std::string four = "+AEEAQQBBAEE-";
  std::string utf7;
  while (utf7.size() + four.size() < kPiece - 5) utf7 += four;
  utf7.append(kPiece - 5 - utf7.size(), 'x');
  utf7 += "+2D3eAA-";  // the piece ends after "+2D3e": the high surrogate and 14 bits of the low
  while (utf7.size() < 3 * kPiece) utf7 += four;
  const auto body = write("utf7", utf7);
  const auto whole = read_body_as_text(body, "text/plain; charset=utf-7");
  ASSERT_TRUE(whole);
  ASSERT_LT(whole->size(), kPiece);
  ASSERT_NE(whole->find("\U0001F600"), std::string::npos);
  EXPECT_EQ(read_body_as_text_within(body, "text/plain; charset=utf-7", kPiece), *whole);
  // Exactly the text's size fits; a byte less does not.
  EXPECT_EQ(read_body_as_text_within(body, "text/plain; charset=utf-7", whole->size()), *whole);
  EXPECT_EQ(read_body_as_text_within(body, "text/plain; charset=utf-7", whole->size() - 1).error(),
            BodyTextFailure::text_too_long);
}

// The bound is met as the text is made, counted as the caller counts it; a row per way a body
// fits or is refused.
TEST_F(BodyFile, TheTextIsBoundedAsItIsMade) {
  constexpr std::size_t kBound = 1000;
  // As a reply counts: a line break takes two bytes.
  const TextCost escaped = [](std::string_view text) { return text.size() + std::ranges::count(text, '\n'); };
  const auto times = [](std::string_view text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view content_type;
    TextCost cost;
    std::expected<std::string, BodyTextFailure> read;
  };
  const Case cases[] = {
      {"within the bound", times("x", kBound), "text/plain", nullptr, times("x", kBound)},
      {"text of twice its bytes", times("\xE9", 501), "text/plain; charset=latin1", nullptr,
       std::unexpected(BodyTextFailure::text_too_long)},
      {"escapes past the bound", times("\n", 501), "text/plain", escaped, std::unexpected(BodyTextFailure::text_too_long)},
      {"the same text counted bare", times("\n", 501), "text/plain", nullptr, times("\n", 501)},
      {"past twice the bound, by its size", times("x", 2 * kBound + 2), "text/plain", nullptr,
       std::unexpected(BodyTextFailure::bytes_too_many)},
      // UTF-8 and the byte tables make a byte of text of each byte: past the bound is too many,
      // once the first bytes show no mark of UTF-16 (whose text is half its bytes).
      {"utf-8 past the bound, by its size", times("x", kBound + 4), "text/plain", nullptr,
       std::unexpected(BodyTextFailure::bytes_too_many)},
      {"latin1 past the bound, by its size", times("\xE9", kBound + 4), "text/plain; charset=latin1", nullptr,
       std::unexpected(BodyTextFailure::bytes_too_many)},
      {"utf-8 mark and the bound's text", "\xEF\xBB\xBF" + times("x", kBound), "text/plain", nullptr, times("x", kBound)},
      {"utf-16 mark past the bound", "\xFF\xFE" + times(std::string("A\0", 2), 600), "text/plain", nullptr,
       times("A", 600)},
      // Encodings whose bytes can make no text are read, however long, until the text passes.
      {"utf-7 past twice the bound", times("+AEEAQQBBAEE-", 200), "text/plain; charset=utf-7", nullptr,
       times("AAAA", 200)},
      {"utf-7 whose text passes", times("+AEEAQQBBAEE-", 251), "text/plain; charset=utf-7", nullptr,
       std::unexpected(BodyTextFailure::text_too_long)},
      {"iso-2022-jp shifts", times("\x1B(Ba", 600), "text/plain; charset=iso-2022-jp", nullptr, times("a", 600)},
      {"replacement", times("abc", kBound), "text/plain; charset=iso-2022-kr", nullptr, "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_body_as_text_within(write("case", c.bytes), c.content_type, kBound, c.cost), c.read);
  }
  EXPECT_EQ(read_body_as_text_within(dir_ / "missing", "text/plain", 10).error(), BodyTextFailure::unreadable);
  EXPECT_EQ(read_body_as_text_within(dir_, "text/plain", 10).error(), BodyTextFailure::unreadable);
}

}  // namespace
}  // namespace quib::app_client
