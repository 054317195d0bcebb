// The encryption library's error. Its message is what a failing encryption command answers, so
// the texts are fixed; none of them ever carries a key or a plaintext.
#pragma once

#include <cstdint>
#include <string>

namespace quib::models {
class ModelError;
}

namespace quib::crypto {

// Declaration order is the variant index.
enum class ErrorKind : std::uint8_t {
  DbError,                      // the models error's text
  KeyringError,                 // "Keyring error: {}"
  MissingWorkspaceKey,          // "Missing workspace encryption key"
  IncorrectWorkspaceKey,        // "Incorrect workspace key"
  WorkspaceKeyDecryptionError,  // "Failed to decrypt workspace key: {}"
  IoError,                      // "Crypto IO error: {}"
  EncryptionError,              // "Failed to encrypt data"
  DecryptionError,              // "Failed to decrypt data"
  InvalidEncryptedData,         // "Invalid encrypted data"
  InvalidHumanKey,              // "Invalid key provided"
  GenericError,                 // "Encryption error: {}"
  // Enabling encryption where a key already exists elsewhere (a synced workspace's challenge)
  // would make a second key and lose every value made with the first.
  WorkspaceKeyRequired,  // see kWorkspaceKeyRequiredText
};

inline constexpr const char* kWorkspaceKeyRequiredText =
    "This workspace is already encrypted with a key this installation does not have: enter its "
    "workspace key instead of making a new one";

class Error {
 public:
  using Kind = ErrorKind;

  // The kinds without a payload.
  explicit Error(Kind kind) : kind_(kind) {}
  static Error db(const models::ModelError& error);
  static Error keyring(std::string message) { return Error(Kind::KeyringError, std::move(message)); }
  static Error workspace_key_decryption(std::string message) {
    return Error(Kind::WorkspaceKeyDecryptionError, std::move(message));
  }
  static Error generic(std::string message) { return Error(Kind::GenericError, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace quib::crypto
