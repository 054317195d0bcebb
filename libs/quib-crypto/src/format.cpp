// The encrypted value's bytes, sealed with libsodium, and the base64 text that carries them.
#include "quib/crypto/format.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "quib/codec/base64.hpp"

namespace quib::crypto {
namespace {

// libsodium must be initialised once before its random source is used; sodium_init is safe to
// call from several threads and again.
void ensure_sodium() {
  // A function-local static runs its initialiser once, and threads that arrive meanwhile wait for
  // it, so nobody gets past this line before the library is ready.
  static const bool ready = [] {
    // sodium_init gives 0 the first time, 1 when it was already initialised and -1 on failure, so
    // only a negative result is fatal.
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// What is wrong with a text the codec refused, in the words this error has always used (the
// symbol check comes first, before the length).
std::string base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i]) && text[i] != '=') {
      // The cast to unsigned keeps a byte above 127 from printing as a negative number. "YW I"
      // gives symbol 32 at offset 2.
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i) + ".";
    }
  }
  if (text.size() % 4 != 0) return "Invalid input length";
  const std::size_t data_end = text.find('=');
  // Padding may only end the text: in "YW=I" a data character follows the first "=".
  if (data_end != std::string_view::npos && text.find_first_not_of('=', data_end) != std::string_view::npos) {
    return "Invalid padding";
  }
  // What remains has a fitting length and padding, as in "YWJ=": the last data character sets bits
  // beyond the final whole byte.
  return "Invalid last symbol";
}

}  // namespace

// The result is the kind tag, one version byte, the nonce, the ciphertext and the authentication
// tag, in that order; decrypt_data finds each part by its offset.
std::expected<std::string, Error> encrypt_data(const KeyBytes& key, std::string_view plaintext) {
  ensure_sodium();
  std::string out(kKindTag);
  out.push_back(static_cast<char>(kFormatVersion));
  unsigned char nonce[kNonceBytes];
  randombytes_buf(nonce, sizeof nonce);
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  const std::size_t header = out.size();
  // Sized before the pointer below is taken, because growing the string can move its buffer.
  out.resize(header + plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  // No additional data is passed, so the kind tag and version byte are not covered by the
  // authentication tag; decrypt_data compares them itself.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(out.data() + header), &written, bytes_of(plaintext),
          plaintext.size(), nullptr, 0, nullptr, nonce, key.data()) != 0) {
    return std::unexpected(Error(ErrorKind::EncryptionError));
  }
  out.resize(header + written);
  return out;
}

std::expected<std::string, Error> decrypt_data(const KeyBytes& key, std::string_view data) {
  ensure_sodium();
  const std::size_t tag_size = kKindTag.size();
  if (data.size() < tag_size || data.substr(0, tag_size) != kKindTag) {
    return std::unexpected(Error(ErrorKind::InvalidEncryptedData));
  }
  if (data.size() <= tag_size || static_cast<std::uint8_t>(data[tag_size]) != kFormatVersion) {
    return std::unexpected(Error(ErrorKind::InvalidEncryptedData));
  }
  const std::size_t header = tag_size + 1 + kNonceBytes;
  // Without this check the substr below would throw on data that ends inside the nonce.
  if (data.size() < header) return std::unexpected(Error(ErrorKind::InvalidEncryptedData));
  const std::string_view sealed = data.substr(header);
  // The sizes are unsigned, so a 15-byte remainder minus the 16-byte tag would wrap to a huge
  // length.
  if (sealed.size() < kTagBytes) return std::unexpected(Error(ErrorKind::DecryptionError));
  std::string plain(sealed.size() - kTagBytes, '\0');
  unsigned long long length = 0;
  // A wrong key, a changed nonce and a changed ciphertext all fail here in the same way, and the
  // caller cannot tell them apart.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr, bytes_of(sealed),
          sealed.size(), nullptr, 0, bytes_of(data.substr(tag_size + 1, kNonceBytes)),
          key.data()) != 0) {
    return std::unexpected(Error(ErrorKind::DecryptionError));
  }
  plain.resize(length);
  return plain;
}

std::string base64_encode(std::string_view bytes) { return codec::base64_encode(bytes); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto decoded = codec::base64_decode(text);
  // The codec's own error is dropped; the refused text is examined again to word the message.
  if (!decoded) return std::unexpected(base64_fault(text));
  return decoded;
}

KeyBytes random_key() {
  ensure_sodium();
  KeyBytes key;
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace quib::crypto
