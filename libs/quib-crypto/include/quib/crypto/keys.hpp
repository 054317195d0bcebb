// The two levels of keys. The master key lives in the key store ("QBM_" and 52 Crockford base32
// characters) under "<app id>.EncryptionKey" / "encryption-key" and encrypts each workspace key;
// a workspace key encrypts the workspace's secret values and its key challenge, and is shown to
// people as "QB" plus its 52 Crockford characters in dash-separated groups of six.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quib/crypto/error.hpp"
#include "quib/crypto/format.hpp"
#include "quib/keystore/key_store.hpp"

namespace quib::crypto {

struct MasterKey {
  KeyBytes bytes;
  bool operator==(const MasterKey&) const = default;
};

struct WorkspaceKey {
  KeyBytes bytes;
  bool operator==(const WorkspaceKey&) const = default;

  // "QB" and the 52 key characters, in nine groups of six joined by "-": 62 characters.
  std::string to_human() const;
  // A leading "QB" (exact case) is dropped, every "-" removed, the rest read as Crockford base32
  // (any case, O as 0, I and L as 1); InvalidHumanKey unless that gives 32 bytes.
  [[nodiscard]] static std::expected<WorkspaceKey, Error> from_human(std::string_view text);
};

// Crockford base32, upper case, no padding.
std::string crockford_encode(std::string_view bytes);
// None when a character is outside the alphabet (after the look-alike letters).
std::optional<std::string> crockford_decode(std::string_view text);

inline constexpr std::string_view kMasterKeyAccount = "encryption-key";
inline constexpr std::string_view kMasterKeyPrefix = "QBM_";
keystore::EntryName master_key_entry(std::string_view app_id);

// The master key from its entry, made and stored when there is none. A secret that does not
// read is an error and stays as it is; no second key is ever stored over a first.
[[nodiscard]] std::expected<MasterKey, Error> get_or_create_master_key(keystore::KeyStore& store,
                                                                       std::string_view app_id);

}  // namespace quib::crypto
