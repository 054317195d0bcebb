/*
 * Escapes and unescapes bytes one at a time, and reads queries on top of that. Encoder and decoder
 * both ask escape_at what an escape is, so keep_escapes spares exactly what decode would resolve.
 * query_pairs splits the raw query before decoding, so an escaped "&" or "=" stays inside its
 * value.
 */
#include "quib/url/percent.hpp"

namespace quib::url {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool escape_at(std::string_view text, std::size_t i) {
  // The length test guards the two reads after it: for "%4" at index 0, 2 < 2 fails and nothing
  // past the end is read.
  return text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
}

std::string decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i)) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // The raw byte is tested, so "%2B" still gives a plus in a form.
      out.push_back(plus_as_space && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text, const KeptSet& kept, EncodeOptions options) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // This lets through the "%" alone; its two digits are judged by `kept` in the next rounds, so
    // the set must hold them.
    if (kept.contains(byte) || (options.keep_escapes && escape_at(text, i))) {
      out.push_back(text[i]);
    } else if (options.space_as_plus && byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) { return percent_encode(text, kFormKept, {.space_as_plus = true}); }

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string form_decode(std::string_view text) { return decode(text, true); }

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto question = url.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      // Without "=", eq + 1 would wrap to 0 and "k" would get itself as its value.
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    // Here too npos + 1 is 0: going on would remove nothing and never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  for (auto& [key, value] : query_pairs(url)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace quib::url
