// Encrypted values: "qU1b3nC", a version byte (1), a 24-byte nonce, then the XChaCha20-Poly1305
// ciphertext with its 16-byte tag (no associated data), 48 + n bytes for n plaintext bytes.
// Their text form is padded standard base64, decoded strictly. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quib/crypto/error.hpp"

namespace quib::crypto {

inline constexpr std::size_t kKeyBytes = 32;
using KeyBytes = std::array<std::uint8_t, kKeyBytes>;

inline constexpr std::string_view kKindTag = "qU1b3nC";
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kOverheadBytes = kKindTag.size() + 1 + kNonceBytes + kTagBytes;

// The key's bytes as the byte string the functions below take.
inline std::string_view key_text(const KeyBytes& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// EncryptionError when the cipher refuses.
[[nodiscard]] std::expected<std::string, Error> encrypt_data(const KeyBytes& key,
                                                             std::string_view plaintext);
// InvalidEncryptedData for a missing or wrong kind tag, version or nonce; DecryptionError when
// the tag does not verify (wrong key, altered bytes, nothing after the nonce).
[[nodiscard]] std::expected<std::string, Error> decrypt_data(const KeyBytes& key,
                                                             std::string_view data);

// Padded standard base64 (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Only canonical text decodes: exact padding, zero bits after the data, nothing outside the
// alphabet. The error describes the first fault.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// Bytes from the operating system's random source (which cannot fail short of a broken system:
// the program stops then).
KeyBytes random_key();

}  // namespace quib::crypto
