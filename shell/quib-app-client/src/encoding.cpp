// Body decoding. UTF-8, UTF-16, x-user-defined and "replacement" are decoded here; the legacy
// encodings go through ICU's converters. Single-byte encodings become a 256-entry table taken
// from ICU once and patched where ICU's mapping differs from the Encoding Standard's index (and
// ISO-8859-16, which ICU does not ship, is given whole). Multi-byte encodings use ICU's table
// that matches the standard's best, with the standard's few exceptions patched around it.
#include "quib/app_client/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "quib/codec/utf8.hpp"
#include "quib/commands/responses.hpp"
#include "quib/http/text.hpp"

namespace quib::app_client {
namespace {

enum class Kind : std::uint8_t {
  Utf8,
  Utf16Le,
  Utf16Be,
  SingleByte,  // a table built from `icu` (or given here)
  MultiByte,   // ICU's converter `icu`
  Replacement,
  UserDefined,
};

struct Encoding {
  std::string_view name;
  Kind kind;
  const char* icu = nullptr;
  char16_t lone_0x80 = 0;  // a multi-byte encoding's character for 0x80 alone, if it has one
};

constexpr Encoding kEncodings[] = {
    {"UTF-8", Kind::Utf8},
    {"IBM866", Kind::SingleByte, "ibm-866_P100-1995"},
    {"ISO-8859-2", Kind::SingleByte, "ibm-912_P100-1995"},
    {"ISO-8859-3", Kind::SingleByte, "ibm-913_P100-2000"},
    {"ISO-8859-4", Kind::SingleByte, "ibm-914_P100-1995"},
    {"ISO-8859-5", Kind::SingleByte, "ibm-915_P100-1995"},
    {"ISO-8859-6", Kind::SingleByte, "ibm-1089_P100-1995"},
    {"ISO-8859-7", Kind::SingleByte, "ibm-9005_X110-2007"},
    {"ISO-8859-8", Kind::SingleByte, "ibm-5012_P100-1999"},
    {"ISO-8859-8-I", Kind::SingleByte, "ibm-5012_P100-1999"},
    {"ISO-8859-10", Kind::SingleByte, "iso-8859_10-1998"},
    {"ISO-8859-13", Kind::SingleByte, "ibm-921_P100-1995"},
    {"ISO-8859-14", Kind::SingleByte, "iso-8859_14-1998"},
    {"ISO-8859-15", Kind::SingleByte, "ibm-923_P100-1998"},
    {"ISO-8859-16", Kind::SingleByte},
    {"KOI8-R", Kind::SingleByte, "ibm-878_P100-1996"},
    {"KOI8-U", Kind::SingleByte, "ibm-1168_P100-2002"},
    {"macintosh", Kind::SingleByte, "macos-0_2-10.2"},
    {"windows-874", Kind::SingleByte, "windows-874-2000"},
    {"windows-1250", Kind::SingleByte, "ibm-5346_P100-1998"},
    {"windows-1251", Kind::SingleByte, "ibm-5347_P100-1998"},
    {"windows-1252", Kind::SingleByte, "ibm-5348_P100-1997"},
    {"windows-1253", Kind::SingleByte, "ibm-5349_P100-1998"},
    {"windows-1254", Kind::SingleByte, "ibm-5350_P100-1998"},
    {"windows-1255", Kind::SingleByte, "ibm-9447_P100-2002"},
    {"windows-1256", Kind::SingleByte, "ibm-9448_X100-2005"},
    {"windows-1257", Kind::SingleByte, "ibm-9449_P100-2002"},
    {"windows-1258", Kind::SingleByte, "ibm-5354_P100-1998"},
    {"x-mac-cyrillic", Kind::SingleByte, "macos-7_3-10.2"},
    // GBK is decoded by the gb18030 decoder, as the standard defines it.
    {"GBK", Kind::MultiByte, "gb18030", 0x20AC},
    {"gb18030", Kind::MultiByte, "gb18030", 0x20AC},
    // The standard's Big5 is Big5 with the HKSCS extensions.
    {"Big5", Kind::MultiByte, "ibm-1375_P100-2008"},
    {"EUC-JP", Kind::MultiByte, "euc-jp-2007"},
    {"ISO-2022-JP", Kind::MultiByte, "ISO_2022,locale=ja,version=0"},
    {"Shift_JIS", Kind::MultiByte, "ibm-943_P15A-2003", 0x0080},
    // The standard's EUC-KR is Microsoft's extension of it.
    {"EUC-KR", Kind::MultiByte, "windows-949-2000"},
    {"replacement", Kind::Replacement},
    {"UTF-16BE", Kind::Utf16Be},
    {"UTF-16LE", Kind::Utf16Le},
    {"x-user-defined", Kind::UserDefined},
    // Not in the standard (RFC 2152); reached only through the extra labels.
    {"UTF-7", Kind::MultiByte, "UTF-7"},
};

struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The Encoding Standard's labels, then the extra ones servers are known to send.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"}, {"l1", "windows-1252"}, {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"}, {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"}, {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
    // Extra labels.
    {"ms950", "Big5"}, {"ms950_hkscs", "Big5"}, {"x-windows-950", "Big5"},
    {"ms874", "windows-874"}, {"x-windows-874", "windows-874"}, {"tis620", "windows-874"},
    {"ms936", "gb18030"}, {"euc_cn", "gb18030"},
    {"ms949", "EUC-KR"}, {"x-windows-949", "EUC-KR"}, {"euc_kr", "EUC-KR"},
    {"euc_jp", "EUC-JP"}, {"iso8859_1", "windows-1252"},
    {"iso8859_2", "ISO-8859-2"}, {"iso8859_3", "ISO-8859-3"}, {"iso8859_4", "ISO-8859-4"},
    {"iso8859_5", "ISO-8859-5"}, {"iso8859_6", "ISO-8859-6"}, {"iso8859_7", "ISO-8859-7"},
    {"iso8859_9", "windows-1254"}, {"iso8859_13", "ISO-8859-13"}, {"iso8859_15", "ISO-8859-15"},
    {"iso2022jp", "ISO-2022-JP"}, {"koi8_u", "KOI8-U"},
    {"utf-7", "UTF-7"}, {"csunicode11utf7", "UTF-7"}, {"unicode-1-1-utf-7", "UTF-7"},
    {"x-unicode-2-0-utf-7", "UTF-7"},
};

// Every label names an encoding of the table above.
constexpr bool labels_name_encodings() {
  for (const auto& label : kLabels) {
    if (std::none_of(std::begin(kEncodings), std::end(kEncodings),
                     [&](const Encoding& e) { return e.name == label.encoding; })) {
      return false;
    }
  }
  return true;
}
static_assert(labels_name_encodings());

constexpr char32_t kReplacement = 0xFFFD;

const Encoding* find_encoding(std::string_view label) {
  constexpr std::string_view kSpace = "\t\n\f\r ";
  const auto first = label.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return nullptr;
  label = label.substr(first, label.find_last_not_of(kSpace) - first + 1);
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto* entry = std::find_if(std::begin(kLabels), std::end(kLabels),
                                   [&](const Label& l) { return l.label == lower; });
  if (entry == std::end(kLabels)) return nullptr;
  return &*std::find_if(std::begin(kEncodings), std::end(kEncodings),
                        [&](const Encoding& e) { return e.name == entry->encoding; });
}

// ISO-8859-16's upper half (0xA0-0xFF); its lower half is ASCII and the C1 controls.
constexpr char16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218,
    0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D,
    0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
    0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6,
    0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1,
    0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
    0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

struct BytePatch {
  std::string_view encoding;
  unsigned char byte;
  char16_t code_point;
};

// Where the standard's index differs from ICU's table.
constexpr BytePatch kBytePatches[] = {
    {"windows-1253", 0xAA, 0xFFFD},  // unassigned in the standard
    {"windows-1255", 0xCA, 0x05BA},  // HEBREW POINT HOLAM HASER FOR VAV
    {"KOI8-U", 0xAE, 0x045E},        // the standard's KOI8-U carries KOI8-RU's two letters
    {"KOI8-U", 0xBE, 0x040E},
    {"macintosh", 0xF0, 0xF8FF},     // the Apple logo, private use in the standard too
};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Every malformed or unmapped sequence becomes one U+FFFD (ICU's own callback gives U+001A for
// some code pages).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *error = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

Converter open_converter(const char* name) {
  UErrorCode error = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &error));
  if (U_FAILURE(error)) return nullptr;
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
  return converter;
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
void append_utf16(std::string& out, std::span<const char16_t> units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      codec::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      codec::append_utf8(out, kReplacement);
    } else {
      codec::append_utf8(out, unit);
    }
  }
}

bool is_private_use(char16_t unit) { return unit >= 0xE000 && unit <= 0xF8FF; }

using ByteTable = std::array<char16_t, 256>;

ByteTable build_table(const Encoding& encoding) {
  ByteTable table{};
  for (unsigned b = 0; b < 0x80; ++b) table[b] = static_cast<char16_t>(b);  // always ASCII
  if (encoding.icu == nullptr) {  // ISO-8859-16
    for (unsigned b = 0x80; b < 0xA0; ++b) table[b] = static_cast<char16_t>(b);
    std::copy(std::begin(kIso8859_16High), std::end(kIso8859_16High), table.begin() + 0xA0);
    return table;
  }
  auto converter = open_converter(encoding.icu);
  for (unsigned b = 0x80; b < 0x100; ++b) {
    table[b] = kReplacement;
    if (!converter) continue;
    const char in = static_cast<char>(b);
    UChar out[2];
    UErrorCode error = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    if (ucnv_toUChars(converter.get(), out, 2, &in, 1, &error) == 1 && U_SUCCESS(error)) {
      table[b] = out[0];
    }
    // ICU fills some holes with private-use characters; the standard's indexes have none.
    if (is_private_use(table[b])) table[b] = kReplacement;
  }
  for (const auto& patch : kBytePatches) {
    if (patch.encoding == encoding.name) table[patch.byte] = patch.code_point;
  }
  return table;
}

const ByteTable& byte_table(const Encoding& encoding) {
  // Built once, before any thread can read them.
  static const auto tables = [] {
    std::map<std::string_view, ByteTable> built;
    for (const auto& e : kEncodings) {
      if (e.kind == Kind::SingleByte) built.emplace(e.name, build_table(e));
    }
    return built;
  }();
  return tables.at(encoding.name);
}

// `bytes` through the converter as it stands, its state ended when `flush` says so; false when
// ICU fails as a whole. The input goes in pieces: ICU refuses single calls of a gigabyte or more.
bool convert_icu(UConverter* converter, std::string_view bytes, bool flush, std::u16string& units) {
  constexpr std::size_t kPiece = 1 << 20;
  UChar buffer[8192];
  const char* source = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  while (true) {
    const char* const limit = source + std::min<std::size_t>(kPiece, end - source);
    const bool last = limit == end;
    UErrorCode error = U_ZERO_ERROR;
    UChar* target = buffer;
    ucnv_toUnicode(converter, &target, std::end(buffer), &source, limit, nullptr, last && flush,
                   &error);
    units.append(reinterpret_cast<const char16_t*>(buffer), target - buffer);
    if (error == U_BUFFER_OVERFLOW_ERROR) continue;  // the rest of this piece
    if (U_FAILURE(error)) return false;
    if (last) return true;
  }
}

// The length of the character that starts at bytes[i] in gb18030 or Shift_JIS: enough to tell
// where characters begin. An ASCII byte after a lead byte starts a character of its own.
std::size_t character_length(const Encoding& encoding, std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const auto b = at(i);
  const bool gb = encoding.icu == std::string_view("gb18030");
  const bool lead = gb ? (b >= 0x81 && b <= 0xFE) : ((b >= 0x81 && b <= 0x9F) || b >= 0xE0);
  if (!lead || i + 1 >= bytes.size()) return 1;
  const auto next = at(i + 1);
  if (gb && next >= 0x30 && next <= 0x39) return std::min<std::size_t>(4, bytes.size() - i);
  return next >= 0x80 || (next >= 0x40 && next < 0x7F) ? 2 : 1;
}

// Where ICU's tables give what the standard's decoders do not: Big5's four pairs of a letter
// and a combining mark, and private-use characters that the standard's Big5 and EUC-KR indexes
// do not have (nor EUC-KR's lone 0x80).
void patch_multi_byte(const Encoding& encoding, std::u16string& units) {
  if (encoding.name != "Big5" && encoding.name != "EUC-KR") return;
  std::u16string out;
  out.reserve(units.size());
  for (const char16_t unit : units) {
    if (encoding.name == "Big5") {
      switch (unit) {
        case 0xF325: out += u"\u00CA\u0304"; continue;
        case 0xF327: out += u"\u00CA\u030C"; continue;
        case 0xF344: out += u"\u00EA\u0304"; continue;
        case 0xF346: out += u"\u00EA\u030C"; continue;
        default: break;
      }
    }
    const bool error = is_private_use(unit) || (encoding.name == "EUC-KR" && unit == 0x80);
    out.push_back(error ? char16_t{0xFFFD} : unit);
  }
  units = std::move(out);
}

constexpr bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

// What the decoder holds between pieces. The encoding is chosen once the first bytes tell
// whether a byte order mark leads.
struct BodyDecoder::State {
  const Encoding* label = nullptr;  // the content type's; none: read as UTF-8, a mark and all
  bool chosen = false;
  Kind kind = Kind::Utf8;
  const Encoding* encoding = nullptr;  // a table's or ICU's, once chosen
  Converter converter;
  std::string held;      // bytes not decoded yet: the first ones, or a character cut short
  char16_t high = 0;     // a high surrogate whose low half may come with the next piece
  bool replaced = false; // "replacement": its one U+FFFD is written

  // Whether every byte from here makes a byte of text at the least: UTF-8's (a malformed byte is
  // three), a byte table's and x-user-defined's. Known once the first bytes have come.
  bool byte_of_text_per_byte() const {
    return chosen && (kind == Kind::Utf8 || kind == Kind::SingleByte || kind == Kind::UserDefined);
  }

  void choose(std::string_view& bytes) {
    chosen = true;
    if (label == nullptr) return;
    // A byte order mark wins over the label.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
      bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
      kind = Kind::Utf16Le;
      bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
      kind = Kind::Utf16Be;
      bytes.remove_prefix(2);
    } else {
      kind = label->kind;
      encoding = label;
    }
    if (kind == Kind::MultiByte) {
      converter = open_converter(encoding->icu);
      if (!converter) kind = Kind::Utf8;  // no converter: the bytes as UTF-8
    }
  }

  void take(std::string_view piece, bool last, std::string& out) {
    std::string joined;
    std::string_view bytes = piece;
    if (!held.empty()) {
      joined = std::exchange(held, {});
      joined.append(piece);
      bytes = joined;
    }
    if (!chosen) {
      // A mark is three bytes at most.
      if (!last && label != nullptr && bytes.size() < 3) {
        held.assign(bytes);
        return;
      }
      choose(bytes);
    }
    switch (kind) {
      case Kind::Utf8: return utf8(bytes, last, out);
      case Kind::Utf16Le: return utf16(bytes, last, true, out);
      case Kind::Utf16Be: return utf16(bytes, last, false, out);
      case Kind::Replacement:
        if (!bytes.empty() && !std::exchange(replaced, true)) codec::append_utf8(out, kReplacement);
        return;
      case Kind::UserDefined:
        out.reserve(out.size() + bytes.size());
        for (const char c : bytes) {
          const auto b = static_cast<unsigned char>(c);
          codec::append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + (b - 0x80));
        }
        return;
      case Kind::SingleByte: {
        const auto& table = byte_table(*encoding);
        out.reserve(out.size() + bytes.size());
        for (const char c : bytes) codec::append_utf8(out, table[static_cast<unsigned char>(c)]);
        return;
      }
      case Kind::MultiByte: return multi_byte(bytes, last, out);
    }
  }

  void utf8(std::string_view bytes, bool last, std::string& out) {
    const std::size_t keep = last ? 0 : codec::unfinished_character_bytes(bytes);
    const std::string_view done = bytes.substr(0, bytes.size() - keep);
    // Valid text, the usual body, is only scanned (a word at a time) and copied.
    if (codec::is_utf8(done)) {
      out.append(done);
    } else if (out.empty()) {
      out = codec::lossy_utf8(done);
    } else {
      out += codec::lossy_utf8(done);
    }
    held.assign(bytes.substr(bytes.size() - keep));
  }

  // The code units, the last one kept back when it is a high surrogate and more may come.
  void append_units(std::u16string& units, bool last, std::string& out) {
    if (!last && !units.empty() && is_high_surrogate(units.back())) {
      high = units.back();
      units.pop_back();
    }
    append_utf16(out, units);
  }

  void utf16(std::string_view bytes, bool last, bool little_endian, std::string& out) {
    const std::size_t whole = bytes.size() & ~std::size_t{1};
    std::u16string units;
    units.reserve(whole / 2 + 1);
    if (high != 0) units.push_back(std::exchange(high, 0));
    for (std::size_t i = 0; i < whole; i += 2) {
      const auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
      units.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    append_units(units, last, out);
    if (whole == bytes.size()) return;
    if (last) {
      codec::append_utf8(out, kReplacement);  // a lone last byte
    } else {
      held.assign(bytes.substr(whole));
    }
  }

  void multi_byte(std::string_view bytes, bool last, std::string& out) {
    std::u16string units;
    units.reserve(bytes.size() + 1);
    if (high != 0) units.push_back(std::exchange(high, 0));
    UConverter* const icu = converter.get();
    std::size_t end = bytes.size();  // what goes to ICU now; the rest waits for the next piece
    bool converted = true;
    if (encoding->lone_0x80 != 0) {
      // A lone 0x80 where a character starts means a character in the standard and an error in
      // ICU: the runs between such bytes are converted. Where a character starts is told from
      // four bytes at most, so the last three wait for more.
      std::size_t run = 0;
      std::size_t i = 0;
      while (converted && i < bytes.size() && (last || bytes.size() - i >= 4)) {
        if (bytes[i] != '\x80') {
          i += character_length(*encoding, bytes, i);
          continue;
        }
        converted = convert_icu(icu, bytes.substr(run, i - run), true, units);
        ucnv_resetToUnicode(icu);
        units.push_back(encoding->lone_0x80);
        run = ++i;
      }
      end = i;
      converted = converted && convert_icu(icu, bytes.substr(run, i - run), last, units);
    } else {
      converted = convert_icu(icu, bytes, last, units);
    }
    if (!converted) {
      // ICU failed as a whole: the bytes from here are read as UTF-8.
      kind = Kind::Utf8;
      return utf8(bytes, last, out);
    }
    held.assign(bytes.substr(end));
    patch_multi_byte(*encoding, units);
    append_units(units, last, out);
  }
};

namespace {

// The pieces of a media type (RFC 9110, section 8.3.1).
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skip_space(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const auto* encoding = find_encoding(label);
  if (encoding == nullptr) return std::nullopt;
  return encoding->name;
}

std::optional<std::string> content_type_charset(std::string_view text) {
  skip_space(text);
  if (take_token(text).empty() || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  if (take_token(text).empty()) return std::nullopt;
  std::optional<std::string> charset;
  while (true) {
    skip_space(text);
    if (text.empty()) return charset;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_space(text);
    if (text.empty()) return charset;
    auto name = take_token(text);
    if (name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      bool closed = false;
      while (!text.empty()) {
        char c = text.front();
        text.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && !text.empty()) {
          c = text.front();
          text.remove_prefix(1);
        }
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(take_token(text));
      if (value.empty()) return std::nullopt;
    }
    if (!charset && http::text::iequals(name, "charset")) charset = std::move(value);
  }
}

BodyDecoder::BodyDecoder(std::string_view content_type) : state_(std::make_unique<State>()) {
  // An unknown label reads as UTF-8.
  state_->label = find_encoding(content_type_charset(content_type).value_or("utf-8"));
}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::decode(std::string_view piece, std::string& text) { state_->take(piece, false, text); }

void BodyDecoder::finish(std::string& text) { state_->take({}, true, text); }

bool BodyDecoder::makes_a_byte_of_text_per_byte() const { return state_->byte_of_text_per_byte(); }

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  std::string text;
  BodyDecoder decoder(content_type);
  decoder.decode(bytes, text);
  decoder.finish(text);
  return text;
}

std::optional<std::string> read_body_as_text(const std::filesystem::path& body_path,
                                             std::string_view content_type) {
  // Any failure, a directory included, means no body.
  auto bytes = commands::read_whole_file(body_path);
  if (!bytes) return std::nullopt;
  return decode_body_text(*bytes, content_type);
}

std::expected<std::string, BodyTextFailure> read_body_as_text_within(const std::filesystem::path& body_path,
                                                                     std::string_view content_type,
                                                                     std::size_t max_text, TextCost cost) {
  const auto* label = find_encoding(content_type_charset(content_type).value_or("utf-8"));
  // Bytes that can make no text: escapes and shifts (ISO-2022-JP, UTF-7), or one U+FFFD for all.
  const bool text_of_every_two_bytes = label == nullptr || (label->kind != Kind::Replacement &&
                                                            label->name != "UTF-7" && label->name != "ISO-2022-JP");
  std::error_code unsized;
  const std::uintmax_t size = std::filesystem::file_size(body_path, unsized);
  if (!unsized && text_of_every_two_bytes && size / 2 > max_text) return std::unexpected(BodyTextFailure::bytes_too_many);

  BodyDecoder decoder(content_type);
  std::string text;
  std::size_t counted = 0;
  // Counts the text made since `from`; false once the whole passes the bound.
  const auto within = [&](std::size_t from) {
    const std::string_view made = std::string_view(text).substr(from);
    counted += cost != nullptr ? cost(made) : made.size();
    return counted <= max_text;
  };
  bool too_long = false;
  bool too_many = false;
  bool first = true;
  auto read = commands::read_file_pieces(body_path, std::size_t{1} << 20, [&](std::string_view piece) {
    const std::size_t from = text.size();
    decoder.decode(piece, text);
    // The first piece tells the encoding: one whose text is as long as its bytes at the least
    // (a byte order mark's three aside) is refused by its size then.
    if (std::exchange(first, false) && !unsized && size > max_text + 3 && decoder.makes_a_byte_of_text_per_byte()) {
      too_many = true;
      return false;
    }
    too_long = !within(from);
    return !too_long;
  });
  if (!read) return std::unexpected(BodyTextFailure::unreadable);
  if (too_many) return std::unexpected(BodyTextFailure::bytes_too_many);
  if (!too_long) {
    const std::size_t from = text.size();
    decoder.finish(text);
    too_long = !within(from);
  }
  if (too_long) return std::unexpected(BodyTextFailure::text_too_long);
  return text;
}

}  // namespace quib::app_client
