/*
 * Maps the requested algorithm to its OpenSSL method, digests the bytes in one call and spells the
 * result out in hexadecimal.
 */
#include "quib/digest/digest.hpp"

#include <openssl/evp.h>

namespace quib::digest {
namespace {

const EVP_MD* method(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::md5: return EVP_md5();
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha384: return EVP_sha384();
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return EVP_sha256();
}

}  // namespace

std::string hex_digest(std::string_view bytes, Algorithm algorithm) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest over a buffer cannot fail short of an allocation failure inside OpenSSL.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, method(algorithm), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x0a gives "0a" with its leading zero kept.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace quib::digest
