/*
 * Turns the library's errors into the text people read, and wraps a database error by keeping its
 * message as the payload. A database error is shown as that payload alone; some kinds put the
 * payload behind a fixed lead-in, and others give a fixed sentence without it.
 */
#include "quib/crypto/error.hpp"

#include "quib/models/error.hpp"

namespace quib::crypto {

Error Error::db(const models::ModelError& error) { return Error(Kind::DbError, error.message()); }

std::string Error::message() const {
  switch (kind_) {
    case Kind::DbError: return payload_;
    case Kind::KeyringError: return "Keyring error: " + payload_;
    case Kind::MissingWorkspaceKey: return "Missing workspace encryption key";
    case Kind::IncorrectWorkspaceKey: return "Incorrect workspace key";
    case Kind::WorkspaceKeyDecryptionError: return "Failed to decrypt workspace key: " + payload_;
    case Kind::IoError: return "Crypto IO error: " + payload_;
    case Kind::EncryptionError: return "Failed to encrypt data";
    case Kind::DecryptionError: return "Failed to decrypt data";
    case Kind::InvalidEncryptedData: return "Invalid encrypted data";
    case Kind::InvalidHumanKey: return "Invalid key provided";
    case Kind::GenericError: return "Encryption error: " + payload_;
    case Kind::WorkspaceKeyRequired: return kWorkspaceKeyRequiredText;
  }
  // Reached when kind_ matches none of the cases above.
  return payload_;
}

}  // namespace quib::crypto
