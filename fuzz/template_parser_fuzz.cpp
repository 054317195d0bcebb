// Feeds arbitrary bytes to the template parser. Whatever parses keeps the token list's promises
// (one Eof at the end, no empty Raw, no two Raw in a row). Written back, UTF-8 text whose raw
// pieces hold no "${[" (those are written unescaped and parse differently, by design) parses
// again to tokens that write the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quib/templates/parser.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "template_parser_fuzz: %s\n", what);
  std::abort();
}

void check_shape(const quib::templates::Tokens& tokens) {
  using namespace quib::templates;
  require(!tokens.tokens.empty() && std::holds_alternative<TokenEof>(tokens.tokens.back()),
          "the list ends with Eof");
  bool previous_raw = false;
  for (std::size_t i = 0; i < tokens.tokens.size(); ++i) {
    const Token& token = tokens.tokens[i];
    require(i + 1 == tokens.tokens.size() || !std::holds_alternative<TokenEof>(token),
            "Eof only at the end");
    const auto* raw = std::get_if<TokenRaw>(&token);
    require(!raw || !raw->text.empty(), "no empty Raw");
    require(!(raw && previous_raw), "no two Raw in a row");
    previous_raw = raw != nullptr;
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool raw_holds_opener(const quib::templates::Tokens& tokens) {
  for (const auto& token : tokens.tokens) {
    const auto* raw = std::get_if<quib::templates::TokenRaw>(&token);
    if (raw && raw->text.find("${[") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = quib::templates::parse_template(text);
  if (!tokens) {
    static_cast<void>(tokens.error().message());
    return 0;
  }
  check_shape(*tokens);
  const std::string written = tokens->to_string();
  if (!is_utf8(text) || raw_holds_opener(*tokens)) return 0;
  auto again = quib::templates::parse_template(written);
  require(again.has_value(), "written tokens parse again");
  check_shape(*again);
  require(again->to_string() == written, "written text is a fixed point");
  return 0;
}
