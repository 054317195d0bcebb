// Base64 (RFC 4648): the one encoder and decoder of the tree. Callers differ in the alphabet and
// in what they ask of padding, so those are a parameter; every form refuses symbols outside its
// alphabet, and leftover bits that are not zero unless it says otherwise.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quib::codec {

enum class Base64Alphabet {
  Standard,  // "+" and "/"
  UrlSafe,   // "-" and "_"
  Either,    // decoding takes both (the gRPC JSON mapping); encoding writes the standard one
};

enum class Base64Padding {
  Required,  // written; the length must be a multiple of four, "=" only completing the last group
  Optional,  // written; taken with or without it
  None,      // not written, and "=" is not a symbol
};

enum class Base64LastBits {
  Zero,  // the bits of the last symbol that make no whole byte must be zero
  Any,   // they are dropped unread (the proto3 JSON mapping's bytes)
};

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  Base64Padding padding = Base64Padding::Required;
  Base64LastBits last_bits = Base64LastBits::Zero;
};

// Padded standard base64, decoded strictly: only the text the encoder writes decodes.
inline constexpr Base64Form kBase64{};
// URL-safe base64 without padding.
inline constexpr Base64Form kBase64Url{Base64Alphabet::UrlSafe, Base64Padding::None};

std::string base64_encode(std::string_view bytes, Base64Form form = kBase64);

// The error describes the first fault found: "Invalid input length.", "Invalid symbol 33,
// offset 4.", "Invalid padding.", "Invalid last symbol 66, offset 2.".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                                    Base64Form form = kBase64);

}  // namespace quib::codec
