// Percent-encoding with a kept set of the caller's choosing, and the form reading of a query.
// A path segment, a form value, a redirect target and a plugin name keep different bytes, so the
// set is a parameter rather than a family of encoders. Escapes are written in upper-case hex.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quib::url {

// The bytes percent_encode leaves as they are.
class KeptSet {
 public:
  // ASCII letters and digits, and the bytes of `also`.
  static constexpr KeptSet alnum_and(std::string_view also) {
    KeptSet set = range('0', '9').with(also);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) set.kept_[c] = set.kept_[c + ('a' - 'A')] = true;
    return set;
  }
  // Every byte from `first` to `last`, both included.
  static constexpr KeptSet range(unsigned char first, unsigned char last) {
    KeptSet set;
    for (unsigned b = first; b <= last; ++b) set.kept_[b] = true;
    return set;
  }
  constexpr KeptSet with(std::string_view bytes) const { return marked(bytes, true); }
  constexpr KeptSet without(std::string_view bytes) const { return marked(bytes, false); }
  constexpr bool contains(unsigned char byte) const { return kept_[byte]; }

 private:
  constexpr KeptSet marked(std::string_view bytes, bool kept) const {
    KeptSet set = *this;
    for (const char c : bytes) set.kept_[static_cast<unsigned char>(c)] = kept;
    return set;
  }
  std::array<bool, 256> kept_{};
};

// RFC 3986's unreserved characters: what a path segment or a query part keeps of a value.
inline constexpr KeptSet kUnreserved = KeptSet::alnum_and("-._~");
// What application/x-www-form-urlencoded keeps (a space is written as "+" there).
inline constexpr KeptSet kFormKept = KeptSet::alnum_and("*-._");

struct EncodeOptions {
  // A space becomes "+" rather than "%20" (form encoding).
  bool space_as_plus = false;
  // A "%" followed by two hex digits is already an escape and stays, even when "%" is not kept.
  bool keep_escapes = false;
};

// `text` with every byte outside `kept` written as "%XX".
std::string percent_encode(std::string_view text, const KeptSet& kept, EncodeOptions options = {});

// The application/x-www-form-urlencoded form of `text`: kFormKept as it is, space as "+".
std::string form_encode(std::string_view text);

// Escapes resolved; a "%" that starts no escape stays as it is. The bytes are not checked for UTF-8.
std::string percent_decode(std::string_view text);

// As percent_decode, with "+" read as a space.
std::string form_decode(std::string_view text);

// The query (between "?" and "#") read as a form: split at "&", empty pieces skipped, each split
// at its first "=" (an empty value without one), both sides form-decoded. Pairs in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url);

// The value of the first query parameter whose decoded name equals `name` exactly.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

}  // namespace quib::url
