// The shared service of workspace encryption: the master key (from the key store, cached for
// the run) and each workspace's key (stored encrypted with the master key in the workspace's
// metadata, beside a challenge in the workspace record that tells a typed key right from
// wrong). Copies share the caches, the key store and the database handles.
//
// Thread-safe. Every operation blocks its thread (database, key store); callers on the async
// runtime run it on the blocking pool. Two locks, never held together: the master-key lock
// across the key store access (so one run makes at most one master key), the workspace-key lock
// around one map step only.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quib/crypto/error.hpp"
#include "quib/crypto/keys.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/models/init.hpp"
#include "quib/models/workspace.hpp"

namespace quib::crypto {

class EncryptionManager {
 public:
  EncryptionManager(models::QueryManager query_manager, std::string app_id,
                    std::shared_ptr<keystore::KeyStore> key_store);

  [[nodiscard]] std::expected<MasterKey, Error> get_master_key();
  // MissingWorkspaceKey when the workspace has no stored key.
  [[nodiscard]] std::expected<WorkspaceKey, Error> get_workspace_key(std::string_view workspace_id);
  // Stores `key` for the workspace with a new challenge (one transaction), then caches it.
  [[nodiscard]] std::expected<models::WorkspaceMeta, Error> set_workspace_key(
      std::string_view workspace_id, const WorkspaceKey& key);
  // Enabling: makes a key unless the workspace has one. A workspace whose record carries a
  // challenge while this installation holds no key (it came from elsewhere) gets no new key:
  // WorkspaceKeyRequired, so the values made with its key stay readable once it is entered.
  [[nodiscard]] std::expected<models::WorkspaceMeta, Error> ensure_workspace_key(
      std::string_view workspace_id);
  // A typed key, accepted only when it opens the workspace's challenge (when it has one).
  [[nodiscard]] std::expected<models::WorkspaceMeta, Error> set_human_key(
      std::string_view workspace_id, std::string_view text);
  // Drops the key and the challenge; values made with the key can no longer be read here.
  [[nodiscard]] std::expected<void, Error> disable_encryption(std::string_view workspace_id);
  [[nodiscard]] std::expected<std::string, Error> reveal_workspace_key(std::string_view workspace_id);
  [[nodiscard]] std::expected<std::string, Error> encrypt(std::string_view workspace_id,
                                                          std::string_view plaintext);
  [[nodiscard]] std::expected<std::string, Error> decrypt(std::string_view workspace_id,
                                                          std::string_view data);

  // The key-store entry of the master key, which nothing but this manager may read.
  keystore::EntryName master_key_entry() const;

 private:
  struct Caches {
    std::mutex master_mutex;
    std::optional<MasterKey> master;
    std::mutex workspace_mutex;
    std::map<std::string, WorkspaceKey, std::less<>> workspaces;
  };

  std::optional<WorkspaceKey> cached(std::string_view workspace_id) const;
  void remember(std::string_view workspace_id, const WorkspaceKey& key);
  void forget(std::string_view workspace_id);
  struct SealedKey;
  [[nodiscard]] std::expected<SealedKey, Error> seal(const WorkspaceKey& key);

  models::QueryManager query_manager_;
  std::string app_id_;
  std::shared_ptr<keystore::KeyStore> key_store_;
  std::shared_ptr<Caches> caches_;
};

}  // namespace quib::crypto
