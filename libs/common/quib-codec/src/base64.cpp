/*
 * Encodes bytes as base64 text three at a time, and decodes by shifting six bits per symbol into
 * an accumulator that gives out a byte as soon as it holds eight. The form passed in steers both
 * directions: which symbols stand for 62 and 63, and whether '=' is written or accepted. Decoding
 * settles length and padding first, so its loop sees data symbols only and any '=' met there is an
 * error. Its failures come back as message strings, never as partial output.
 */
#include "quib/codec/base64.hpp"

#include <cstdint>

namespace quib::codec {
namespace {

int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // An alphabet that is neither Standard nor UrlSafe sets both flags, so '+' and '-' both read as
  // 62, and '/' and '_' both as 63.
  const bool standard = alphabet != Base64Alphabet::UrlSafe;
  const bool url_safe = alphabet != Base64Alphabet::Standard;
  if ((standard && c == '+') || (url_safe && c == '-')) return 62;
  if ((standard && c == '/') || (url_safe && c == '_')) return 63;
  return -1;
}

// The symbol is printed as its byte value, so unprintable input stays readable: '*' at offset 2
// gives "Invalid symbol 42, offset 2."
std::string symbol_fault(std::string_view what, char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Form form) {
  const std::string_view alphabet = form.alphabet == Base64Alphabet::UrlSafe
                                        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const bool pad = form.padding != Base64Padding::None;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 4D 61 6E make n = 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Absent bytes count as zero, so the spare bits of the last symbol are zero, as
  // Base64LastBits::Zero demands on decoding. The single byte 4D gives "TQ", then "==" when
  // padded.
  std::uint32_t n = at(i) << 16;
  if (rest == 2) n |= at(i + 1) << 8;
  out += alphabet[n >> 18 & 63];
  out += alphabet[n >> 12 & 63];
  if (rest == 2) out += alphabet[n >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Form form) {
  if (form.padding == Base64Padding::Required && text.size() % 4 != 0) {
    return std::unexpected("Invalid input length.");
  }
  // Padding, when there is any, completes the last group of four.
  std::size_t padding = 0;
  if (form.padding != Base64Padding::None && text.size() % 4 == 0) {
    // For other lengths padding stays 0, so the '=' of "TQ=" reaches the loop and is reported as
    // invalid padding.
    padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  }
  const std::size_t symbols = text.size() - padding;
  // One symbol left over carries six bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected("Invalid input length.");
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const int value = sextet(text[i], form.alphabet);
    if (value < 0) {
      if (text[i] == '=') return std::unexpected("Invalid padding.");
      return std::unexpected(symbol_fault("Invalid symbol", text[i], i));
    }
    // Old bits are never cleared; they shift out at the top, and only the low `count` bits are
    // still pending.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  // The bits of the last symbol that make no whole byte must be zero.
  if (form.last_bits == Base64LastBits::Zero && (bits & ((1u << count) - 1)) != 0) {
    // Pending bits mean at least two symbols were read, so symbols - 1 cannot wrap. "TR" leaves
    // 0001 over and fails at offset 1.
    return std::unexpected(symbol_fault("Invalid last symbol", text[symbols - 1], symbols - 1));
  }
  return out;
}

}  // namespace quib::codec
