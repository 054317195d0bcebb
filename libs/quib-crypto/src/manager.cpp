// The encryption manager's operations. Keys and plaintexts never reach the log: only workspace
// ids and what happened.
#include "quib/crypto/manager.hpp"

#include <utility>

#include "quib/crypto/log.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/get_or_create.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::crypto {
namespace {

// Length of the random text encrypted as a challenge. The text itself is never compared; being
// able to decrypt it is the whole test.
constexpr std::size_t kChallengeLength = 50;

models::UpdateSource background() { return models::UpdateSource(models::UpdateSourceBackground{}); }

// What ensure_workspace_key found inside its transaction.
enum class Found : std::uint8_t { Stored, AlreadyThere, KeyElsewhere };

}  // namespace

// A workspace key ready to store: encrypted with the master key, and a fresh challenge.
struct EncryptionManager::SealedKey {
  // Both fields are base64 text. This one is encrypted with the master key, the challenge with the
  // workspace key itself.
  std::string encrypted_key;
  std::string challenge;
};

// The caches sit behind a shared pointer because a mutex cannot be copied, while a manager can; a
// copy takes the pointer and so locks the same mutexes.
EncryptionManager::EncryptionManager(models::QueryManager query_manager, std::string app_id,
                                     std::shared_ptr<keystore::KeyStore> key_store)
    : query_manager_(std::move(query_manager)),
      app_id_(std::move(app_id)),
      key_store_(std::move(key_store)),
      caches_(std::make_shared<Caches>()) {}

// The namespace qualifier is needed: inside the class the plain name finds this member, which
// takes no argument.
keystore::EntryName EncryptionManager::master_key_entry() const { return crypto::master_key_entry(app_id_); }

// A second thread waits here while the first reads or makes the key, then finds it cached. A
// failure is not cached, so the next call tries the key store again.
std::expected<MasterKey, Error> EncryptionManager::get_master_key() {
  std::lock_guard lock(caches_->master_mutex);
  if (caches_->master) return *caches_->master;
  auto key = get_or_create_master_key(*key_store_, app_id_);
  if (key) caches_->master = *key;
  return key;
}

// Returns a copy, so the caller's key stays valid after the lock is released, even if forget
// erases the entry meanwhile.
std::optional<WorkspaceKey> EncryptionManager::cached(std::string_view workspace_id) const {
  std::lock_guard lock(caches_->workspace_mutex);
  // The map compares with std::less<>, so the lookup takes the string_view without building a
  // string.
  auto found = caches_->workspaces.find(workspace_id);
  if (found == caches_->workspaces.end()) return std::nullopt;
  return found->second;
}

void EncryptionManager::remember(std::string_view workspace_id, const WorkspaceKey& key) {
  std::lock_guard lock(caches_->workspace_mutex);
  // Replaces an earlier key for the workspace; a plain insert would leave the old one in place.
  caches_->workspaces.insert_or_assign(std::string(workspace_id), key);
}

void EncryptionManager::forget(std::string_view workspace_id) {
  std::lock_guard lock(caches_->workspace_mutex);
  if (auto found = caches_->workspaces.find(workspace_id); found != caches_->workspaces.end()) {
    caches_->workspaces.erase(found);
  }
}

// A cached key is returned without touching the database. Otherwise the stored text is undone in
// the reverse order of seal: base64, then decryption with the master key, then a length check.
std::expected<WorkspaceKey, Error> EncryptionManager::get_workspace_key(std::string_view workspace_id) {
  if (auto key = cached(workspace_id)) return *key;
  std::optional<models::WorkspaceMeta> meta;
  {
    // The block ends the connection's life before the master key is fetched, which may wait on the
    // key store; the metadata is moved out to outlive it.
    auto db = query_manager_.connect();
    if (!db) return std::unexpected(Error::db(db.error()));
    auto found = models::get_workspace_meta(*db, workspace_id);
    if (!found) return std::unexpected(Error::db(found.error()));
    meta = std::move(*found);
  }
  // No metadata row and a row without a key mean the same to the caller.
  if (!meta || !meta->encryption_key) return std::unexpected(Error(ErrorKind::MissingWorkspaceKey));
  auto master = get_master_key();
  if (!master) return std::unexpected(master.error());
  auto sealed = base64_decode(meta->encryption_key->encrypted_key);
  if (!sealed) return std::unexpected(Error::workspace_key_decryption(sealed.error()));
  auto plain = decrypt_data(master->bytes, *sealed);
  if (!plain) return std::unexpected(Error::workspace_key_decryption(plain.error().message()));
  // Must come before the copy below, which writes as many bytes as it is given into a 32-byte
  // array.
  if (plain->size() != kKeyBytes) {
    return std::unexpected(Error::workspace_key_decryption("the key is not 32 bytes long"));
  }
  WorkspaceKey key;
  std::copy(plain->begin(), plain->end(), reinterpret_cast<char*>(key.bytes.data()));
  return key;
}

// Touches the key store but not the workspace tables. Callers run it before opening their
// transaction, so no transaction stays open while the key store is being waited for.
std::expected<EncryptionManager::SealedKey, Error> EncryptionManager::seal(const WorkspaceKey& key) {
  auto master = get_master_key();
  if (!master) return std::unexpected(master.error());
  auto encrypted_key = encrypt_data(master->bytes, key_text(key.bytes));
  if (!encrypted_key) return std::unexpected(encrypted_key.error());
  // The workspace key encrypts a fresh random id, so set_human_key can later test a typed key
  // without the stored key or the master key.
  auto challenge = encrypt_data(key.bytes, models::generate_id_of_length(kChallengeLength));
  if (!challenge) return std::unexpected(challenge.error());
  return SealedKey{base64_encode(*encrypted_key), base64_encode(*challenge)};
}

namespace {

// Writes a sealed key and its challenge in the transaction of `db`.
std::expected<models::WorkspaceMeta, models::ModelError> store_key(
    models::ClientDb& db, models::Workspace workspace, models::WorkspaceMeta meta,
    std::string encrypted_key, std::string challenge) {
  // Both records are written through the caller's transaction, because the challenge and the key
  // must come from the same seal: a challenge from another key would make set_human_key refuse the
  // right one.
  workspace.encryption_key_challenge = std::move(challenge);
  if (auto stored = db.upsert(workspace, background()); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  meta.encryption_key = models::EncryptedKey{std::move(encrypted_key)};
  return db.upsert(meta, background());
}

}  // namespace

// Replaces whatever key and challenge the workspace has, without comparing them. Checks on a typed
// key belong to set_human_key, and keeping an existing key to ensure_workspace_key.
std::expected<models::WorkspaceMeta, Error> EncryptionManager::set_workspace_key(
    std::string_view workspace_id, const WorkspaceKey& key) {
  manager_log().info("Created workspace key for {}", workspace_id);
  auto sealed = seal(key);
  if (!sealed) return std::unexpected(sealed.error());
  auto stored = query_manager_.with_tx([&](models::ClientDb& db)
                                           -> std::expected<models::WorkspaceMeta, models::ModelError> {
    // A missing workspace is an error, while missing metadata is created just below.
    auto workspace = models::get_workspace(db, workspace_id);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto meta = models::get_or_create_workspace_meta(db, workspace_id);
    if (!meta) return std::unexpected(std::move(meta.error()));
    return store_key(db, std::move(*workspace), std::move(*meta), sealed->encrypted_key,
                     sealed->challenge);
  });
  if (!stored) return std::unexpected(Error::db(stored.error()));
  // Cached only once the transaction has succeeded. After a failure the cache still holds what it
  // held before, in step with the stored key.
  remember(workspace_id, key);
  return std::move(*stored);
}

std::expected<models::WorkspaceMeta, Error> EncryptionManager::ensure_workspace_key(
    std::string_view workspace_id) {
  // The key is made and sealed before the transaction, and stored only when the transaction
  // finds none: two enables at once leave one key, never a second over the first.
  const WorkspaceKey key{random_key()};
  auto sealed = seal(key);
  if (!sealed) return std::unexpected(sealed.error());
  // Set inside the transaction through the reference capture and read after it, to tell apart
  // three outcomes that all return metadata.
  Found found = Found::Stored;
  auto meta = query_manager_.with_tx([&](models::ClientDb& db)
                                         -> std::expected<models::WorkspaceMeta, models::ModelError> {
    auto workspace = models::get_workspace(db, workspace_id);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto existing = models::get_or_create_workspace_meta(db, workspace_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // Tested before the challenge: store_key writes both, so a workspace set up here has both, and
    // the other order would report its key as being elsewhere.
    if (existing->encryption_key) {
      found = Found::AlreadyThere;
      return std::move(*existing);
    }
    if (workspace->encryption_key_challenge) {
      found = Found::KeyElsewhere;
      // The lambda can only fail with a ModelError, so it returns normally here and the refusal is
      // made from `found` after the transaction.
      return std::move(*existing);
    }
    found = Found::Stored;
    return store_key(db, std::move(*workspace), std::move(*existing), sealed->encrypted_key,
                     sealed->challenge);
  });
  if (!meta) return std::unexpected(Error::db(meta.error()));
  switch (found) {
    case Found::AlreadyThere:
      // Not a failure: the caller gets the existing metadata, and the key made above is dropped.
      manager_log().warn("Tried to create workspace key when one already exists for {}", workspace_id);
      break;
    case Found::KeyElsewhere:
      manager_log().warn("Workspace {} has a key challenge but no key here; asking for its key",
                         workspace_id);
      return std::unexpected(Error(ErrorKind::WorkspaceKeyRequired));
    case Found::Stored:
      manager_log().info("Created workspace key for {}", workspace_id);
      // Only this case caches the key. In the others it was never stored, and caching it would
      // encrypt values with a key that nobody could recover.
      remember(workspace_id, key);
      break;
  }
  return std::move(*meta);
}

std::expected<models::WorkspaceMeta, Error> EncryptionManager::set_human_key(
    std::string_view workspace_id, std::string_view text) {
  // Malformed text is refused before the database is opened.
  auto key = WorkspaceKey::from_human(text);
  if (!key) return std::unexpected(key.error());
  std::optional<std::string> challenge;
  {
    auto db = query_manager_.connect();
    if (!db) return std::unexpected(Error::db(db.error()));
    auto workspace = models::get_workspace(*db, workspace_id);
    if (!workspace) return std::unexpected(Error::db(workspace.error()));
    // Only the challenge is needed, so the connection can close before set_workspace_key starts
    // its own transaction.
    challenge = std::move(workspace->encryption_key_challenge);
  }
  if (challenge) {
    auto sealed = base64_decode(*challenge);
    if (!sealed) return std::unexpected(Error::generic("Failed to decode workspace challenge"));
    // The decrypted text is ignored. The authentication tag fails for a wrong key, but a damaged
    // challenge fails too and is reported in the same way.
    if (!decrypt_data(key->bytes, *sealed)) return std::unexpected(Error(ErrorKind::IncorrectWorkspaceKey));
  }
  // Stores the accepted key encrypted with this installation's master key, and replaces the
  // challenge by a new one under the same workspace key.
  return set_workspace_key(workspace_id, *key);
}

std::expected<void, Error> EncryptionManager::disable_encryption(std::string_view workspace_id) {
  manager_log().info("Disabling encryption for {}", workspace_id);
  // The bool carries nothing; only success or failure is read afterwards.
  auto done = query_manager_.with_tx([&](models::ClientDb& db) -> std::expected<bool, models::ModelError> {
    auto workspace = models::get_workspace(db, workspace_id);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto meta = models::get_or_create_workspace_meta(db, workspace_id);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // The challenge has to go with the key. If it stayed, ensure_workspace_key would find a
    // challenge without a key and answer WorkspaceKeyRequired instead of making a new one.
    workspace->encryption_key_challenge.reset();
    if (auto stored = db.upsert(*workspace, background()); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    meta->encryption_key.reset();
    if (auto stored = db.upsert(*meta, background()); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return true;
  });
  if (!done) return std::unexpected(Error::db(done.error()));
  // get_workspace_key looks in the cache first, so without this step the dropped key would go on
  // working. It follows the transaction so that a failed one leaves the key usable.
  forget(workspace_id);
  return {};
}

std::expected<std::string, Error> EncryptionManager::reveal_workspace_key(std::string_view workspace_id) {
  auto key = get_workspace_key(workspace_id);
  if (!key) return std::unexpected(key.error());
  return key->to_human();
}

// Returns the raw bytes of encrypt_data, not base64; a caller that needs text must encode them.
std::expected<std::string, Error> EncryptionManager::encrypt(std::string_view workspace_id,
                                                             std::string_view plaintext) {
  auto key = get_workspace_key(workspace_id);
  if (!key) return std::unexpected(key.error());
  return encrypt_data(key->bytes, plaintext);
}

// Expects the raw bytes that encrypt returns, so base64 text has to be decoded first.
std::expected<std::string, Error> EncryptionManager::decrypt(std::string_view workspace_id,
                                                             std::string_view data) {
  auto key = get_workspace_key(workspace_id);
  if (!key) return std::unexpected(key.error());
  return decrypt_data(key->bytes, data);
}

}  // namespace quib::crypto
