// Compact JSON text writing.
#include "quib/codec/text_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bytes.hpp"
#include "quib/codec/number_text.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::codec {
namespace {

// 0: copy as is; otherwise the escape letter, or 'u' for \u00xx.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr auto kEscape = make_escape_table();

}  // namespace

namespace {

// The offset of the first byte from `i` on that needs an escape, or text.size(); sixteen bytes
// at a time where SSE2 is (every x86-64), then eight.
std::size_t next_escape(std::string_view text, std::size_t i) {
  using bytes::kHighs;
  using bytes::kOnes;
  const char* data = text.data();
#if defined(__SSE2__)
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i control16 = _mm_set1_epi8(0x1f);
  while (i + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // A byte at most 0x1f (unsigned) is its own minimum with 0x1f.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, control16), v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Bytes below 0x20 among bytes below 0x80 (the high bit is masked off by ~w).
    const std::uint64_t stops = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                 ((w - kOnes * 0x20) & ~w)) &
                                kHighs;
    if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    i += 8;
  }
  while (i < text.size() && kEscape[static_cast<unsigned char>(text[i])] == 0) ++i;
  return i;
}

// Strings from this size on are measured before they are written.
constexpr std::size_t kMeasureFirstBytes = 64 * 1024;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t first_escape = next_escape(text, 0);
  if (first_escape == text.size()) {
    // Nothing to escape, the common case: quotes and text in one step.
    // (The length given to the callback is not used: libstdc++ 12 passes the grown capacity.)
    const std::size_t at = out.size();
    const std::size_t size = at + text.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      bytes::copy(p + at + 1, text.data(), text.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  // A long text is measured first and written into room made once: appended piece by piece, a
  // string of tens of megabytes is regrown (copied and faulted in again) several times.
  if (text.size() >= kMeasureFirstBytes) {
    std::size_t escaped = text.size() + 2;
    for (std::size_t i = first_escape; i < text.size(); i = next_escape(text, i + 1)) {
      escaped += kEscape[static_cast<unsigned char>(text[i])] == 'u' ? 5 : 1;
    }
    out.reserve(out.size() + escaped);
  }
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = first_escape; i < text.size(); i = next_escape(text, i + 1)) {
    const char escape = kEscape[static_cast<unsigned char>(text[i])];
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (escape == 'u') {
      const auto c = static_cast<unsigned char>(text[i]);
      const char unit[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(unit, 6);
    } else {
      const char pair[] = {'\\', escape};
      out.append(pair, 2);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_unsigned: append_u64(out, value.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: append_i64(out, value.get<std::int64_t>()); return;
    case Json::value_t::number_float: append_f64(out, value.get<double>()); return;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, member);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

std::string ascii_escape_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    i += length;
  }
  return out;
}

namespace {

// Sized so a block stays cheap to hold while a long text is written, and few enough for a
// reply of hundreds of megabytes.
constexpr std::size_t kTextBlock = std::size_t{1} << 20;

// What a byte of the inner text becomes in the outer string: 0 as it is, '"' and '\\' their
// escapes, 'c' a control character, 'h' the start of a character beyond ASCII.
constexpr std::array<char, 256> make_inner_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'c';
  table['"'] = '"';
  table['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) table[c] = 'h';
  return table;
}
constexpr auto kInner = make_inner_table();

// The outer string's form of a \uXXXX escape of the inner text: its backslash escaped too.
std::size_t outer_u_escape(char* out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = '\\';
  out[2] = 'u';
  for (int i = 0; i < 4; ++i) out[3 + i] = kHex[(unit >> (12 - 4 * i)) & 0xF];
  return 7;
}

}  // namespace

JsonTextInString::JsonTextInString() { put("\"", 1); }

void JsonTextInString::put(const char* data, std::size_t size) {
  while (size > 0) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      blocks_.emplace_back().reserve(kTextBlock);
    }
    std::string& block = blocks_.back();
    const std::size_t n = std::min(size, block.capacity() - block.size());
    block.append(data, n);
    size_ += n;
    data += n;
    size -= n;
  }
}

void JsonTextInString::append(std::string_view text) {
  // Escaped into a scratch buffer first, written through a plain pointer: the inner text has a
  // quotation mark every few characters, and appending each short run on its own cost more
  // than the escaping. No byte grows past seven.
  scratch_.resize(text.size() * 7);
  char* out = scratch_.data();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char kind = kInner[c];
    if (kind == 0) {
      *out++ = static_cast<char>(c);
      ++i;
    } else if (kind == '"' || kind == '\\') {
      // The inner text's own character, escaped once for the outer string.
      *out++ = '\\';
      *out++ = static_cast<char>(c);
      ++i;
    } else if (kind == 'c') {
      // What the outer string writes for a control character: its short escape or \u00xx.
      std::string one;
      append_json_string(one, text.substr(i, 1));
      out = std::copy(one.begin() + 1, one.end() - 1, out);
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t consumed = decode_utf8(text, i, cp);
      if (consumed == 0) {
        out += outer_u_escape(out, 0xFFFD);
        ++i;
      } else if (cp < 0x10000) {
        out += outer_u_escape(out, cp);
        i += consumed;
      } else {
        out += outer_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        out += outer_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        i += consumed;
      }
    }
  }
  put(scratch_.data(), static_cast<std::size_t>(out - scratch_.data()));
}

std::string JsonTextInString::take() {
  put("\"", 1);
  std::string out;
  out.reserve(size_);
  for (std::string& block : blocks_) {
    out.append(block);
    std::string().swap(block);
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

}  // namespace quib::codec
