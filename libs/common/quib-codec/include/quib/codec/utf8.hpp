// UTF-8 and Unicode white space: the one decoder, encoder and validator of the tree.
// Well-formed means what Unicode says: no overlong forms, no encoded surrogates, nothing past
// U+10FFFF, no truncated sequences and no stray continuation bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quib::codec {

// The character at `text[i]` (i < text.size()): its length in bytes, with its code point in
// `cp`; 0 when the bytes there are not well-formed UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);

// Appends the UTF-8 form of a code point (a scalar value: no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The offset of the first byte that does not start a well-formed character, or npos. Runs of
// ASCII are skipped a word at a time.
std::size_t find_invalid_utf8(std::string_view text);
inline bool is_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

// The bytes at the end of the text that begin a character it stops inside: the first bytes of a
// multi-byte sequence, fewer than its lead byte announces; 0 when it ends between characters.
// What a decoder that takes text in pieces keeps for the next piece.
std::size_t unfinished_character_bytes(std::string_view text);
// Whether the text stops inside a character: the end-of-text check of a validator that saw every
// byte as it came (in pieces) but not where the text ends.
inline bool ends_inside_character(std::string_view text) { return unfinished_character_bytes(text) != 0; }

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD: a truncated
// sequence is one replacement, a stray byte is one. Valid text comes back unchanged, and only
// valid text does.
std::string lossy_utf8(std::string_view bytes);
// `text` made what lossy_utf8 gives, in place; valid text (the usual case) is only scanned.
inline void repair_utf8(std::string& text) {
  if (!is_utf8(text)) text = lossy_utf8(text);
}

// The Unicode White_Space characters (the ASCII ones included).
bool is_unicode_space(char32_t c);
// The length of the white-space character at `text[i]`, or 0 (also for bytes that are not
// well-formed UTF-8).
std::size_t unicode_space_length(std::string_view text, std::size_t i);

}  // namespace quib::codec
