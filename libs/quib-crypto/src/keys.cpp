// The master key's entry and text, the workspace key's text form, and Crockford base32.
#include "quib/crypto/keys.hpp"

#include <algorithm>
#include <cstring>

#include "quib/crypto/log.hpp"

namespace quib::crypto {
namespace {

// A character's position is its value, from 0 to 31. I, L, O and U are left out.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kHumanPrefix = "QB";
constexpr std::size_t kGroup = 6;

// The value of one character, with the look-alike letters; -1 outside the alphabet.
int crockford_value(char c) {
  // Folds ASCII letters only, independent of the locale, so the look-alike checks below need just
  // the upper-case forms.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  const auto at = kCrockford.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::optional<KeyBytes> key_bytes(std::string_view bytes) {
  // An exact match is required; the copy below reads and writes kKeyBytes bytes without looking at
  // the size again.
  if (bytes.size() != kKeyBytes) return std::nullopt;
  KeyBytes key;
  std::memcpy(key.data(), bytes.data(), kKeyBytes);
  return key;
}

// The key a stored secret holds: "QBM_" (when present) and the Crockford text of 32 bytes.
std::expected<MasterKey, Error> read_master_key(std::string_view secret) {
  // The prefix must match in case. "qbm_" stays on the text and fails in decoding, because "_" is
  // outside the alphabet.
  if (secret.starts_with(kMasterKeyPrefix)) secret.remove_prefix(kMasterKeyPrefix.size());
  auto decoded = crockford_decode(secret);
  if (!decoded) return std::unexpected(Error::generic("Failed to decode master key"));
  auto key = key_bytes(*decoded);
  // A missing or extra character shows up here: 51 characters decode to 31 bytes and 53 to 33.
  if (!key) return std::unexpected(Error::generic("Master key is the wrong length"));
  return MasterKey{*key};
}

}  // namespace

std::string crockford_encode(std::string_view bytes) {
  std::string out;
  // Bits divided by five, rounded up: 32 bytes give (256 + 4) / 5 = 52 characters.
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // Bits already written are shifted out at the top of the unsigned buffer. At most 4 unread
    // bits wait here, so 12 is the most that are needed at once.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kCrockford[(buffer >> bits) & 31]);
    }
  }
  // Left-over bits are filled with zeros on the right. For 32 bytes, 51 characters carry 255 bits
  // and the last bit becomes the top of the 52nd, which is therefore "0" or "G".
  if (bits > 0) out.push_back(kCrockford[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> crockford_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = crockford_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    // One test is enough: at most 7 bits wait before a character adds 5, so no more than one byte
    // is complete. Bits left at the end are dropped; 52 characters are 260 bits, 32 bytes and 4
    // spare.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string WorkspaceKey::to_human() const {
  const std::string plain = std::string(kHumanPrefix) + crockford_encode(key_text(bytes));
  std::string out;
  // The "QB" counts towards the first group, so the 54 characters split evenly and only four key
  // characters precede the first dash.
  for (std::size_t i = 0; i < plain.size(); i += kGroup) {
    if (i > 0) out.push_back('-');
    out.append(plain, i, kGroup);
  }
  return out;
}

std::expected<WorkspaceKey, Error> WorkspaceKey::from_human(std::string_view text) {
  // Done before the dashes go, and only in upper case: with "qb" left on, 54 characters decode to
  // 33 bytes and the key is refused.
  if (text.starts_with(kHumanPrefix)) text.remove_prefix(kHumanPrefix.size());
  std::string digits(text);
  std::erase(digits, '-');
  auto decoded = crockford_decode(digits);
  // A character outside the alphabet and a wrong length both end as the same InvalidHumanKey.
  std::optional<KeyBytes> key = decoded ? key_bytes(*decoded) : std::nullopt;
  if (!key) return std::unexpected(Error(ErrorKind::InvalidHumanKey));
  return WorkspaceKey{*key};
}

keystore::EntryName master_key_entry(std::string_view app_id) {
  return {std::string(app_id) + ".EncryptionKey", std::string(kMasterKeyAccount)};
}

std::expected<MasterKey, Error> get_or_create_master_key(keystore::KeyStore& store,
                                                         std::string_view app_id) {
  const keystore::EntryName entry = master_key_entry(app_id);
  if (auto checked = keystore::check_entry(entry); !checked) {
    return std::unexpected(Error::keyring(checked.error().message));
  }
  auto stored = store.get(entry);
  if (stored) return read_master_key(*stored);
  // Only a clear "no entry" may lead to a new key. A store that cannot be read may still hold one,
  // under which workspace keys are already encrypted.
  if (stored.error().kind != keystore::ErrorKind::NoEntry) {
    return std::unexpected(Error::generic(stored.error().message));
  }
  master_key_log().info("Creating new master key");
  const MasterKey key{random_key()};
  // The store reports Exists when an entry appeared since the read above; this branch depends on
  // add not replacing it.
  auto added = store.add(entry, std::string(kMasterKeyPrefix) + crockford_encode(key_text(key.bytes)));
  if (added) return key;
  // Another process on the same store made one first: that one is the key.
  if (added.error().kind == keystore::ErrorKind::Exists) {
    // The key made here is discarded, and the stored one goes through the same reading checks as
    // on a normal start.
    auto theirs = store.get(entry);
    if (theirs) return read_master_key(*theirs);
    return std::unexpected(Error::generic(theirs.error().message));
  }
  return std::unexpected(Error::keyring(added.error().message));
}

}  // namespace quib::crypto
