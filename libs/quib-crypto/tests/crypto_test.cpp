// The encrypted value format, its base64 text, the key texts and the master key's entry in a
// key store (the in-memory store, which can also fail on demand).
#include <gtest/gtest.h>

#include <string>

#include "quib/crypto/format.hpp"
#include "quib/crypto/keys.hpp"
#include "quib/keystore/memory_key_store.hpp"

namespace quib::crypto {
namespace {

// A fixed key of equal bytes: two fills give two different keys, with no randomness in the test's
// setup.
KeyBytes key_of(std::uint8_t fill) {
  KeyBytes key;
  key.fill(fill);
  return key;
}

// The first 8 bytes of a value: the 7-byte kind tag and the version.
std::string header(std::uint8_t version) {
  return std::string(kKindTag) + static_cast<char>(version);
}

TEST(EncryptedValues, RoundTripAndSize) {
  const KeyBytes key = key_of(7);
  // The empty text checks that a value without ciphertext is valid, and the 1000 zero bytes that
  // lengths are kept instead of stopping at a NUL.
  for (const std::string& plain : {std::string(), std::string("secret"), std::string(1000, '\0')}) {
    auto sealed = encrypt_data(key, plain);
    ASSERT_TRUE(sealed);
    // 48 is the fixed cost: 7 bytes of kind tag, 1 of version, 24 of nonce and 16 of
    // authentication tag.
    EXPECT_EQ(sealed->size(), 48 + plain.size());
    EXPECT_EQ(sealed->substr(0, 8), header(1));
    EXPECT_EQ(decrypt_data(key, *sealed).value(), plain);
  }
  // A fresh nonce each time: the same text twice gives two values, both readable.
  auto first = encrypt_data(key, "same");
  auto second = encrypt_data(key, "same");
  EXPECT_NE(*first, *second);
  EXPECT_EQ(decrypt_data(key, *second).value(), "same");
}

TEST(EncryptedValues, DamagedDataIsRefusedByTheFirstFailingCheck) {
  const KeyBytes key = key_of(7);
  const std::string good = encrypt_data(key, "secret").value();
  // Changes the lowest bit of one byte, so the length stays the same and the byte is certain to
  // differ.
  auto flipped = [&](std::size_t at) {
    std::string copy = good;
    copy[at] = static_cast<char>(copy[at] ^ 1);
    return copy;
  };
  struct Case {
    const char* name;
    std::string data;
    ErrorKind expected;
  };
  // "secret" seals to 54 bytes: kind tag at 0 to 6, version at 7, nonce at 8 to 31, ciphertext at
  // 32 to 37, authentication tag at 38 to 53. Damage within the first 8 bytes, or a cut before
  // byte 32, gives InvalidEncryptedData; anything later, or a changed nonce, gives
  // DecryptionError.
  const Case cases[] = {
      {"6 bytes", good.substr(0, 6), ErrorKind::InvalidEncryptedData},
      {"the kind tag alone", good.substr(0, 7), ErrorKind::InvalidEncryptedData},
      {"8 bytes with version 1", good.substr(0, 8), ErrorKind::InvalidEncryptedData},
      {"version 2", header(2) + good.substr(8), ErrorKind::InvalidEncryptedData},
      {"31 bytes", good.substr(0, 31), ErrorKind::InvalidEncryptedData},
      {"32 bytes: no ciphertext, no tag", good.substr(0, 32), ErrorKind::DecryptionError},
      {"47 bytes: a short tag", good.substr(0, 47), ErrorKind::DecryptionError},
      {"a changed kind tag byte", flipped(0), ErrorKind::InvalidEncryptedData},
      {"a changed version byte", flipped(7), ErrorKind::InvalidEncryptedData},
      {"a changed nonce byte", flipped(20), ErrorKind::DecryptionError},
      {"a changed ciphertext byte", flipped(33), ErrorKind::DecryptionError},
      {"a changed tag byte", flipped(good.size() - 1), ErrorKind::DecryptionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = decrypt_data(key, c.data);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), c.expected);
  }
  // A wrong key reads the same as damaged data.
  EXPECT_EQ(decrypt_data(key_of(8), good).error().message(), "Failed to decrypt data");
  EXPECT_EQ(decrypt_data(key, "").error().message(), "Invalid encrypted data");
}

TEST(EncryptedValues, Base64TextIsStrict) {
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_decode("YWI=").value(), "ab");
  EXPECT_EQ(base64_decode("").value(), "");
  const KeyBytes key = key_of(1);
  // Sizes: an encrypted key is 108 characters, an encrypted 50-character challenge 132.
  EXPECT_EQ(base64_encode(encrypt_data(key, std::string(32, 'k')).value()).size(), 108u);
  // Each value grows by 48 bytes and base64 then writes 4 characters for every 3 bytes, rounded
  // up: 80 bytes make 27 groups and 108 characters, 98 bytes make 33 groups and 132.
  EXPECT_EQ(base64_encode(encrypt_data(key, std::string(50, 'c')).value()).size(), 132u);
  struct Case {
    const char* text;
    const char* fault;
  };
  // The texts vary the encoding of "ab", and the expected words pin the order of the checks:
  // symbol, length, padding, then last symbol. The last case shows that the URL-safe characters
  // "-" and "_" are refused.
  const Case cases[] = {
      {"YWI", "Invalid input length"},   // the final "=" missing
      {"YWI==", "Invalid input length"}, // one too many
      {"YWJ=", "Invalid last symbol"},   // bits after the data
      {"YW=I", "Invalid padding"},
      {"YW I", "Invalid symbol 32, offset 2."},
      {"YW-_", "Invalid symbol 45, offset 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto outcome = base64_decode(c.text);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.fault);
  }
}

TEST(WorkspaceKeys, HumanTextForms) {
  KeyBytes bytes;
  // The cast keeps the low 8 bits. Because 37 is odd, the 32 bytes all differ, so a swapped or
  // lost byte would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const WorkspaceKey key{bytes};
  const std::string human = key.to_human();
  ASSERT_EQ(human.size(), 62u);
  EXPECT_TRUE(human.starts_with("QB"));
  // Dashes stand at 6, 13 and so on up to 55, eight in all: 54 characters and 8 dashes make the
  // 62.
  for (std::size_t i = 6; i < human.size(); i += 7) EXPECT_EQ(human[i], '-') << i;

  std::string digits = human.substr(2);
  std::erase(digits, '-');
  ASSERT_EQ(digits.size(), 52u);
  std::string lower = digits;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string look_alikes = digits;
  // Puts in capital O for 0 and a small l for 1, so the second swap also needs the case folding.
  for (char& c : look_alikes) {
    if (c == '0') c = 'O';
    if (c == '1') c = 'l';
  }
  // The prefix and the dashes are each optional, and dashes may stand anywhere, even doubled. Only
  // the "QB" must be in upper case.
  const std::string accepted[] = {
      human, digits, lower, "QB" + lower, human.substr(2), "Q" "B-" + digits.substr(0, 3) + "--" + digits.substr(3),
      look_alikes};
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    auto parsed = WorkspaceKey::from_human(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key);
  }
  std::string lowered_whole = human;
  for (char& c : lowered_whole) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 51 characters decode to 31 bytes and 53 to 33. The lowered text keeps its "qb" as key
  // characters, 54 in all, which makes 33 bytes. A space is not skipped as a dash is, and the
  // empty text decodes to no bytes.
  const std::string refused[] = {
      lowered_whole,                          // "qb" is then read as two key characters
      digits.substr(0, 51), digits + "0",     // wrong lengths
      digits.substr(0, 26) + " " + digits.substr(26),
      digits.substr(0, 51) + "U",             // outside the alphabet
      "",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WorkspaceKey::from_human(text).error().message(), "Invalid key provided");
  }
}

TEST(MasterKey, FirstUseStoresItAndLaterUsesReadIt) {
  keystore::MemoryKeyStore store;
  const auto entry = master_key_entry("app.quib.test");
  EXPECT_EQ(entry, (keystore::EntryName{"app.quib.test.EncryptionKey", "encryption-key"}));
  auto made = get_or_create_master_key(store, "app.quib.test");
  ASSERT_TRUE(made);
  const std::string secret = store.peek(entry).value();
  // The 4-character prefix and the 52 characters of the key.
  ASSERT_EQ(secret.size(), 56u);
  EXPECT_TRUE(secret.starts_with("QBM_"));
  // The search starts after the prefix, whose "_" is not in the alphabet.
  EXPECT_EQ(secret.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 4), std::string::npos);
  // Keys are random, so an equal result shows that the second call read the stored one.
  EXPECT_EQ(get_or_create_master_key(store, "app.quib.test").value(), *made);

  // The same key without its prefix, or with its characters in lower case.
  std::string lower = secret.substr(4);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& stored : {secret.substr(4), "QBM_" + lower}) {
    keystore::MemoryKeyStore other;
    // Placed directly in a new store, so the call below takes the reading path and does not make a
    // key.
    other.put(entry, stored);
    EXPECT_EQ(get_or_create_master_key(other, "app.quib.test").value(), *made);
  }
}

TEST(MasterKey, ASecretThatDoesNotReadFailsAndIsLeftAlone) {
  const auto entry = master_key_entry("app.quib.test");
  // 52 characters decode to exactly 32 bytes, so the text is a good key and each case fails only
  // for the change made to it.
  const std::string key_text(52, 'A');
  struct Case {
    std::string stored;
    const char* message;
  };
  // The first two cases decode to 31 and 33 bytes and fail on length. The last two fail earlier,
  // at a character outside the alphabet: the "_" of a prefix that was not recognised, and "U".
  const Case cases[] = {
      {"QBM_" + key_text.substr(0, 51), "Encryption error: Master key is the wrong length"},
      {"QBM_" + key_text + "A", "Encryption error: Master key is the wrong length"},
      {"qbm_" + key_text, "Encryption error: Failed to decode master key"},
      {"QBM_" + key_text.substr(0, 51) + "U", "Encryption error: Failed to decode master key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    keystore::MemoryKeyStore store;
    store.put(entry, c.stored);
    auto outcome = get_or_create_master_key(store, "app.quib.test");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
    // The secret must survive the failure, since replacing it would cut off the workspace keys
    // encrypted with it.
    EXPECT_EQ(store.peek(entry), c.stored);
  }
}

TEST(MasterKey, KeyStoreFailuresKeepTheirOwnText) {
  keystore::MemoryKeyStore store;
  // A failed read that is not "no entry" must stop the call, and its text arrives behind the
  // general "Encryption error" lead-in.
  store.fail_reads(keystore::Error{keystore::ErrorKind::Unavailable, "the bus went away"});
  EXPECT_EQ(get_or_create_master_key(store, "app").error().message(), "Encryption error: the bus went away");
  store.fail_reads(std::nullopt);
  // Reads work again and find nothing, so a key is made and the failure now comes from add, which
  // is reported as a keyring error.
  store.fail_writes(keystore::Error{keystore::ErrorKind::Unavailable, "locked collection"});
  EXPECT_EQ(get_or_create_master_key(store, "app").error().message(), "Keyring error: locked collection");
  // The key that could not be stored was not returned either, and the store is still empty for the
  // next attempt.
  EXPECT_FALSE(store.peek(master_key_entry("app")));
}

}  // namespace
}  // namespace quib::crypto
