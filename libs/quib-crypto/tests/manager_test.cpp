// The encryption manager over a real db.sqlite in a temporary directory and an in-memory key
// store: enabling, revealing, typed keys, disabling, and the workspace whose key lives
// elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "quib/crypto/manager.hpp"
#include "quib/keystore/memory_key_store.hpp"
#include "quib/models/init.hpp"
#include "quib/models/queries/lookups.hpp"

namespace quib::crypto {
namespace {

namespace fs = std::filesystem;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quib-crypto-test-" + std::to_string(random()));
    auto dbs = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(dbs) << dbs.error().message();
    dbs_.emplace(std::move(*dbs));
    store_ = std::make_shared<keystore::MemoryKeyStore>();
    manager_.emplace(dbs_->query_manager, "app.quib.test", store_);
  }
  void TearDown() override {
    manager_.reset();
    dbs_.reset();
    fs::remove_all(dir_);
  }

  std::string workspace(std::optional<std::string> challenge = std::nullopt) {
    models::Workspace w;
    w.name = "W";
    w.encryption_key_challenge = std::move(challenge);
    auto stored = dbs_->query_manager.with_tx([&](models::ClientDb& db) {
      return db.upsert(w, models::UpdateSource(models::UpdateSourceBackground{}));
    });
    EXPECT_TRUE(stored);
    return stored->id;
  }
  models::Workspace read_workspace(const std::string& id) {
    auto db = dbs_->query_manager.connect();
    return models::get_workspace(*db, id).value();
  }
  std::optional<models::WorkspaceMeta> read_meta(const std::string& id) {
    auto db = dbs_->query_manager.connect();
    return models::get_workspace_meta(*db, id).value();
  }
  // A second installation on the same database: its own master key, empty caches.
  EncryptionManager elsewhere() {
    return EncryptionManager(dbs_->query_manager, "app.quib.test",
                             std::make_shared<keystore::MemoryKeyStore>());
  }

  fs::path dir_;
  std::optional<models::Databases> dbs_;
  std::shared_ptr<keystore::MemoryKeyStore> store_;
  std::optional<EncryptionManager> manager_;
};

TEST_F(ManagerTest, EnableRevealEncryptDecrypt) {
  const std::string ws = workspace();
  EXPECT_EQ(manager_->reveal_workspace_key(ws).error().message(), "Missing workspace encryption key");
  EXPECT_EQ(manager_->decrypt(ws, "x").error().message(), "Missing workspace encryption key");

  ASSERT_TRUE(manager_->ensure_workspace_key(ws));
  const std::string human = manager_->reveal_workspace_key(ws).value();
  EXPECT_EQ(human.size(), 62u);
  EXPECT_TRUE(human.starts_with("QB"));
  const auto challenge = read_workspace(ws).encryption_key_challenge;
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 132u);
  const auto meta = read_meta(ws);
  ASSERT_TRUE(meta && meta->encryption_key);
  EXPECT_EQ(meta->encryption_key->encrypted_key.size(), 108u);

  // A second enable changes nothing.
  ASSERT_TRUE(manager_->ensure_workspace_key(ws));
  EXPECT_EQ(manager_->reveal_workspace_key(ws).value(), human);
  EXPECT_EQ(read_workspace(ws).encryption_key_challenge, challenge);
  EXPECT_EQ(read_meta(ws)->encryption_key, meta->encryption_key);

  const std::string sealed = manager_->encrypt(ws, "p4ss").value();
  EXPECT_EQ(manager_->decrypt(ws, sealed).value(), "p4ss");
  // A fresh manager (the next run) reads the key back from the database and the key store.
  EncryptionManager next_run(dbs_->query_manager, "app.quib.test", store_);
  EXPECT_EQ(next_run.decrypt(ws, sealed).value(), "p4ss");
  EXPECT_EQ(next_run.reveal_workspace_key(ws).value(), human);
}

TEST_F(ManagerTest, TypedKeysAreCheckedAgainstTheChallenge) {
  const std::string ws = workspace();
  const std::string other = workspace();
  ASSERT_TRUE(manager_->ensure_workspace_key(ws));
  ASSERT_TRUE(manager_->ensure_workspace_key(other));
  const std::string human = manager_->reveal_workspace_key(ws).value();
  const auto challenge = read_workspace(ws).encryption_key_challenge;

  EXPECT_EQ(manager_->set_human_key(ws, manager_->reveal_workspace_key(other).value()).error().message(),
            "Incorrect workspace key");
  EXPECT_EQ(read_workspace(ws).encryption_key_challenge, challenge);  // nothing stored
  EXPECT_EQ(manager_->set_human_key(ws, "QB-nonsense").error().message(), "Invalid key provided");

  std::string without_dashes = human;
  std::erase(without_dashes, '-');
  for (const std::string& typed : {human, without_dashes, human.substr(2)}) {
    SCOPED_TRACE(typed);
    ASSERT_TRUE(manager_->set_human_key(ws, typed));
    EXPECT_EQ(manager_->reveal_workspace_key(ws).value(), human);
  }
  EXPECT_NE(read_workspace(ws).encryption_key_challenge, challenge);  // a new challenge each time

  models::Workspace damaged = read_workspace(ws);
  damaged.encryption_key_challenge = "not base64!";
  ASSERT_TRUE(dbs_->query_manager.with_tx([&](models::ClientDb& db) {
    return db.upsert(damaged, models::UpdateSource(models::UpdateSourceBackground{}));
  }));
  EXPECT_EQ(manager_->set_human_key(ws, human).error().message(),
            "Encryption error: Failed to decode workspace challenge");
  EXPECT_EQ(manager_->set_human_key("wk_missing", human).error().kind(), ErrorKind::DbError);
}

TEST_F(ManagerTest, DisableForgetsTheKeyAndTheChallenge) {
  const std::string ws = workspace();
  ASSERT_TRUE(manager_->ensure_workspace_key(ws));
  const std::string sealed = manager_->encrypt(ws, "p4ss").value();
  ASSERT_TRUE(manager_->disable_encryption(ws));
  EXPECT_FALSE(read_workspace(ws).encryption_key_challenge);
  EXPECT_FALSE(read_meta(ws)->encryption_key);
  EXPECT_EQ(manager_->decrypt(ws, sealed).error().message(), "Missing workspace encryption key");
  EXPECT_EQ(manager_->reveal_workspace_key(ws).error().message(), "Missing workspace encryption key");

  // A workspace that never had a key: its metadata is made, with no key.
  const std::string plain = workspace();
  ASSERT_TRUE(manager_->disable_encryption(plain));
  EXPECT_TRUE(read_meta(plain));
  EXPECT_FALSE(manager_->disable_encryption("wk_missing"));
}

// A workspace that arrives with a challenge (synced from another installation) already has a
// key somewhere: enabling here must not make a second key that its values do not open.
TEST_F(ManagerTest, EnablingWhereAKeyExistsElsewhereAsksForThatKey) {
  const std::string ws = workspace();
  auto there = elsewhere();
  ASSERT_TRUE(there.ensure_workspace_key(ws));
  const std::string human = there.reveal_workspace_key(ws).value();
  const std::string sealed = there.encrypt(ws, "shared secret").value();
  // Here the metadata holds a key made under another master key; as a synced workspace would
  // arrive, drop it and keep the challenge.
  auto meta = read_meta(ws).value();
  meta.encryption_key.reset();
  ASSERT_TRUE(dbs_->query_manager.with_tx([&](models::ClientDb& db) {
    return db.upsert(meta, models::UpdateSource(models::UpdateSourceBackground{}));
  }));
  const auto challenge = read_workspace(ws).encryption_key_challenge;

  auto enabled = manager_->ensure_workspace_key(ws);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), kWorkspaceKeyRequiredText);
  EXPECT_EQ(read_workspace(ws).encryption_key_challenge, challenge);
  EXPECT_FALSE(read_meta(ws)->encryption_key);

  ASSERT_TRUE(manager_->set_human_key(ws, human));
  EXPECT_EQ(manager_->decrypt(ws, sealed).value(), "shared secret");
}

TEST_F(ManagerTest, AKeyFromAnotherMasterKeyIsReportedNotReplaced) {
  const std::string ws = workspace();
  ASSERT_TRUE(elsewhere().ensure_workspace_key(ws));
  const auto stored = read_meta(ws)->encryption_key;
  EXPECT_EQ(manager_->reveal_workspace_key(ws).error().message(),
            "Failed to decrypt workspace key: Failed to decrypt data");
  ASSERT_TRUE(manager_->ensure_workspace_key(ws));  // the key exists: left alone
  EXPECT_EQ(read_meta(ws)->encryption_key, stored);

  auto meta = read_meta(ws).value();
  meta.encryption_key = models::EncryptedKey{"abc"};
  ASSERT_TRUE(dbs_->query_manager.with_tx([&](models::ClientDb& db) {
    return db.upsert(meta, models::UpdateSource(models::UpdateSourceBackground{}));
  }));
  EXPECT_EQ(manager_->reveal_workspace_key(ws).error().message(),
            "Failed to decrypt workspace key: Invalid input length");
}

TEST_F(ManagerTest, KeyStoreFailuresAreRetriedAndOneMasterKeyIsMade) {
  const std::string ws = workspace();
  store_->fail_writes(keystore::Error{keystore::ErrorKind::Unavailable, "locked"});
  EXPECT_EQ(manager_->ensure_workspace_key(ws).error().message(), "Keyring error: locked");
  EXPECT_FALSE(read_meta(ws) && read_meta(ws)->encryption_key);
  store_->fail_writes(std::nullopt);

  // Many first uses at once make one master key.
  std::vector<std::thread> threads;
  std::vector<std::optional<MasterKey>> keys(8);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      EncryptionManager copy = *manager_;
      auto key = copy.get_master_key();
      if (key) keys[i] = *key;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(store_->reads(), 2);  // the failed attempt and the first of the eight

  // The cache answers afterwards.
  ASSERT_TRUE(manager_->ensure_workspace_key(ws));
  EXPECT_TRUE(manager_->reveal_workspace_key(ws));
  EXPECT_EQ(store_->reads(), 2);
}

}  // namespace
}  // namespace quib::crypto
