// The URL Standard's host parser and serializer. International names go through ICU's UTS #46
// with the options the standard names (non-transitional, bidi and joiner checks, no STD3 rules,
// hyphens and DNS lengths unchecked), the same mapping browsers apply.
#include "url_host.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "binary.hpp"
#include "quib/codec/ascii.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/url/percent.hpp"

namespace quib::git::detail {
namespace {

using Failure = std::unexpected<std::string>;

// The length is given because the first character is NUL: built from a plain C string, the view
// would end there and be empty.
constexpr std::string_view kForbiddenHost("\0\t\n\r #/:<>?@[\\]^|", 17);

bool forbidden_in_host(unsigned char c) { return kForbiddenHost.find(static_cast<char>(c)) != std::string_view::npos; }
// The stricter set for names. The argument is unsigned so that a byte such as 0xC3 does not turn
// negative and pass for a control character.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x1F || c == '%' || c == 0x7F || forbidden_in_host(c);
}

int digit_value(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < radix ? value : -1;
}

// Gives at least one part, so back() is valid for the callers. "a..b" gives "a", "" and "b", and a
// trailing dot gives an empty last part. The parts are views into the caller's characters, which
// must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x. Values
// past 2^32 are kept at a bound, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // Nothing needs to follow the prefix, so "0x" reads as 0. A lone "0" is too short for either
  // prefix and is read as decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part.front() == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kBound = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = digit_value(c, radix);
    if (digit < 0) return std::nullopt;
    // Capping at every digit keeps the product within 64 bits however long the part is.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kBound);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits count even where they are no valid number: "1.09" goes on to ipv4_host and fails there,
  // since 9 is no octal digit, instead of passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> ipv4_host(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return Failure("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure("invalid IPv4 address");
  }
  // The last number fills every byte the others left: "127.1" is 127.0.0.1.
  const std::size_t free_bytes = 5 - numbers.size();
  // With two numbers the last one has three bytes, so "1.256" passes here (256 is below 2^24) and
  // becomes 1.0.1.0.
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return Failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Lower-case hexadecimal pieces, the first longest run of two or more zero pieces as "::".
std::expected<std::string, std::string> ipv6_host(std::string_view inside) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), &address) != 1) {
    return Failure("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<unsigned>(address.s6_addr[2 * i]) << 8 | address.s6_addr[2 * i + 1];
  }
  std::size_t run_start = 8;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    // A run must be strictly longer to replace the current one, so the first of equal runs wins.
    // The starting length of 1 keeps a single zero piece written as 0.
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      // The piece before has already written its colon, so one more makes the pair:
      // 1:0:0:0:0:0:0:1 gives "1:", ":" and "1", thus "[1::1]".
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[i] >> shift) & 0xF;
      // Leading zeros are dropped but the last digit stays: 0x0db8 gives "db8" and a zero piece
      // gives "0".
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i < 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

const UIDNA* uts46() {
  // Opened once, on first use. A failed open is kept as null too, and to_ascii then refuses what
  // it is given.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(U_SUCCESS(status) ? made : nullptr,
                                                         uidna_close);
  }();
  return idna.get();
}

// UTS #46 ToASCII; the hyphen and length checks are the ones the URL Standard turns off.
std::optional<std::string> to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t kAllowed = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second pass has room for the name. The
    // final NUL no longer fits, which ICU reports as a warning and not as a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kAllowed) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> domain_host(std::string_view host) {
  // Decoding comes first so that escaped UTF-8 is mapped as the character it stands for: "%C3%BC"
  // reaches the mapping as U+00FC.
  std::string domain = url::percent_decode(host);
  if (!codec::is_utf8(domain)) return Failure("invalid international domain name");
  bool plain_ascii = true;
  for (char c : domain) plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
  // A label starting with "xn--" is ASCII but holds punycode that has to be validated, so it takes
  // the way through to_ascii.
  for (std::string_view label : split_dots(domain)) {
    plain_ascii = plain_ascii && codec::ascii::lower(label.substr(0, 4)) != "xn--";
  }
  std::string ascii;
  if (plain_ascii) {
    ascii = codec::ascii::lower(domain);
  } else {
    auto mapped = to_ascii(domain);
    if (!mapped || mapped->empty()) return Failure("invalid international domain name");
    ascii = std::move(*mapped);
  }
  // Checked after decoding and mapping because either can bring such a character in: "%2F" decodes
  // to a slash, and a full-width slash maps to one.
  for (char c : ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return Failure("invalid domain character");
  }
  if (ends_in_number(ascii)) return ipv4_host(ascii);
  return ascii;
}

// Nothing is decoded, lower-cased or read as a number here, and an empty host is accepted, unlike
// for special schemes.
std::expected<std::string, std::string> opaque_host(std::string_view host) {
  for (char c : host) {
    if (c != '%' && forbidden_in_host(static_cast<unsigned char>(c))) return Failure("invalid domain character");
  }
  static constexpr auto kPrintable = url::KeptSet::range(0x20, 0x7E);
  return url::percent_encode(host, kPrintable);
}

}  // namespace

std::expected<std::string, std::string> url_host(std::string_view host, bool special) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Failure("invalid IPv6 address");
    // The two brackets are different characters, so the host has at least two and the length
    // cannot wrap. "[]" leaves an empty string, which inet_pton refuses.
    return ipv6_host(host.substr(1, host.size() - 2));
  }
  if (!special) return opaque_host(host);
  if (host.empty()) return Failure("empty host");
  return domain_host(host);
}

}  // namespace quib::git::detail
