// Message digests of bytes as lower-case hexadecimal text: the ids, checksums and content hashes
// that the stores, plugins and sync files keep. OpenSSL stays behind this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quib::digest {

enum class Algorithm : std::uint8_t { md5, sha1, sha256, sha384 };

// Two lower-case hexadecimal digits a byte of the digest.
std::string hex_digest(std::string_view bytes, Algorithm algorithm);

}  // namespace quib::digest
