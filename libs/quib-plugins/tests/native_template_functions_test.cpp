// The core's own template functions over a real db.sqlite and an in-memory key store: `secure`
// and its argument hook, the template rewrites, `keychain`, and the two definitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "quib/codec/codec.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/keystore/memory_key_store.hpp"
#include "quib/models/init.hpp"
#include "quib/plugins/native_template_functions.hpp"

namespace quib::plugins::native_template_functions {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Holds databases on disk, an in-memory key store and two workspaces that each have a key.
// context_ belongs to the first; other_ supplies text encrypted under a key that does not open
// anything for context_.
class NativeFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("quib-native-test-" + std::to_string(random()));
    auto dbs = models::init(dir_ / "db.sqlite", dir_ / "blobs.sqlite");
    ASSERT_TRUE(dbs) << dbs.error().message();
    dbs_.emplace(std::move(*dbs));
    store_ = std::make_shared<keystore::MemoryKeyStore>();
    manager_.emplace(dbs_->query_manager, "app.quib.test", store_);
    workspace_ = make_workspace();
    other_ = make_workspace();
    // Encrypting fails for a workspace without a key, so both need one before a test seals text.
    // make_workspace does not create it.
    ASSERT_TRUE(manager_->ensure_workspace_key(workspace_));
    ASSERT_TRUE(manager_->ensure_workspace_key(other_));
    context_ = PluginContext::create("main_0", workspace_);
  }
  // The manager was built on the query manager of dbs_, so it goes first. The databases go next,
  // before their files are deleted with the directory.
  void TearDown() override {
    manager_.reset();
    dbs_.reset();
    fs::remove_all(dir_);
  }
  // Stores a workspace with default fields and returns the id of the stored row, since w itself is
  // given no id here. The workspace has no encryption key yet, which one test relies on.
  std::string make_workspace() {
    models::Workspace w;
    auto stored = dbs_->query_manager.with_tx([&](models::ClientDb& db) {
      return db.upsert(w, models::UpdateSource(models::UpdateSourceBackground{}));
    });
    return stored.value().id;
  }
  // Passes the argument name value, since the hook hands an argument called other back unchanged.
  // A failure surfaces as an exception from value(), so tests that expect an error call
  // encrypt_secure_arg directly.
  std::string seal(std::string_view plain, const PluginContext& context) {
    return encrypt_secure_arg(*manager_, context, "value", plain).value();
  }
  // Turns a failure into text that starts with "error: ", so a single string comparison covers
  // success and failure alike.
  std::string open(const std::string& value, const PluginContext& context) {
    auto plain = secure(*manager_, {{"value", Json(value)}}, context);
    return plain ? *plain : "error: " + plain.error().message();
  }

  fs::path dir_;
  std::optional<models::Databases> dbs_;
  std::shared_ptr<keystore::MemoryKeyStore> store_;
  std::optional<crypto::EncryptionManager> manager_;
  std::string workspace_, other_;
  PluginContext context_;
};

TEST_F(NativeFunctions, SecureReadsOnlyValuesEncryptedForTheWorkspace) {
  const PluginContext no_workspace = PluginContext::create("main_0", std::nullopt);
  // The workspace is checked before the value: empty text, which gives an empty result in a
  // context with a workspace, is an error here.
  EXPECT_EQ(open("", no_workspace), "error: Render Error: workspace_id missing from plugin context");
  EXPECT_EQ(secure(*manager_, {}, no_workspace).error().message(),
            "Render Error: workspace_id missing from plugin context");

  const templates::FunctionArgs empty_values[] = {
      {}, {{"value", Json(nullptr)}}, {{"value", Json(true)}}, {{"value", Json("")}}};
  for (const auto& args : empty_values) EXPECT_EQ(secure(*manager_, args, context_).value(), "");

  for (const std::string plain : {"p4ss", "", "${[ keychain(service='x', account='y') ]}"}) {
    const std::string sealed = seal(plain, context_);
    EXPECT_TRUE(sealed.empty() || sealed.starts_with("QENC_")) << sealed;
    // Returned as it is: a tag inside a secret is the secret's text, not a call.
    EXPECT_EQ(open(sealed, context_), plain);
  }
  struct Case {
    std::string value;
    std::string error;
  };
  // The rows fail at successive stages. The prefix must be complete and in capitals, so QENC
  // without its underscore and qenc_ are refused; substr(5) cuts the five-character prefix and
  // keeps the rest intact. Three characters are not whole base64, which works in groups of four.
  // The next row is valid base64 but not encrypted data, and the last is well formed but sealed
  // with the other workspace's key.
  const Case cases[] = {
      {"plain", "Could not decrypt non-encrypted value"},
      {"QENC", "Could not decrypt non-encrypted value"},
      {"qenc_" + seal("x", context_).substr(5), "Could not decrypt non-encrypted value"},
      {"QENC_abc", "Encrypted value is not valid base64: Invalid input length"},
      {"QENC_YWI=", "Invalid encrypted data"},
      {seal("x", PluginContext::create("w", other_)), "Failed to decrypt data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(open(c.value, context_), "error: Render Error: " + c.error);
  }
  // Bytes that are not UTF-8.
  const std::string binary = "QENC_" + crypto::base64_encode(manager_->encrypt(workspace_, "\xff\xfe").value());
  // The value was encrypted by the manager directly and given its prefix by hand, so decryption
  // succeeds and the failure comes from the text check. The byte 0xff cannot start a UTF-8
  // sequence, hence index 0.
  EXPECT_EQ(open(binary, context_), "error: Render Error: invalid utf-8 sequence from index 0");
}

TEST_F(NativeFunctions, TheArgumentHookEncryptsWhatIsNotYetEncryptedHere) {
  const PluginContext no_workspace = PluginContext::create("main_0", std::nullopt);
  // An argument with another name passes through before the workspace is looked at, so this works
  // without one.
  EXPECT_EQ(encrypt_secure_arg(*manager_, no_workspace, "other", "as is").value(), "as is");
  EXPECT_EQ(encrypt_secure_arg(*manager_, no_workspace, "value", "x").error().message(),
            "Render Error: workspace_id missing from plugin context");
  EXPECT_EQ(seal("", context_), "");

  const std::string first = seal("same", context_);
  const std::string second = seal("same", context_);
  // Sealing the same text twice gives different results, so tests have to compare what a sealed
  // value opens to and not the sealed text.
  EXPECT_NE(first, second);
  EXPECT_EQ(seal(first, context_), first);  // already encrypted for this workspace: kept

  // Text that only looks encrypted, or was encrypted for another workspace, is a secret of its
  // own: it is encrypted rather than kept in the clear.
  const std::string foreign = seal("theirs", PluginContext::create("w", other_));
  // Each of these carries the prefix but does not decrypt with this workspace's key. Opening takes
  // off one layer only, so the foreign value comes back as its own sealed text and not as
  // "theirs".
  for (const std::string& looks : {std::string("QENC_hello"), std::string("QENC_YWI="), foreign}) {
    SCOPED_TRACE(looks);
    const std::string sealed = seal(looks, context_);
    EXPECT_NE(sealed, looks);
    EXPECT_EQ(open(sealed, context_), looks);
  }
  const std::string without_key = make_workspace();
  // The value passed is itself encrypted text, yet the missing key is reported. It is not taken
  // for a failed decryption, which would have led to encrypting the value again.
  EXPECT_EQ(encrypt_secure_arg(*manager_, PluginContext::create("w", without_key), "value", first)
                .error()
                .message(),
            "Render Error: Missing workspace encryption key");
}

TEST_F(NativeFunctions, DecryptAndEncryptTemplates) {
  const std::string sealed = seal("p4ss", context_);
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, "a ${[ secure(value='" + sealed + "') ]} b").value(),
            "a p4ss b");
  // A non-literal value gives empty text; a call inside another call's arguments stays; a
  // template without `secure` comes back as printed.
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, "[${[ secure(value=v) ]}]").value(), "[]");
  const std::string nested = "${[ other(a=secure(value='" + sealed + "')) ]}";
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, nested).value(), nested);
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, "x ${[  v  ]}").value(), "x ${[ v ]}");
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, "${[ secure(value='nope') ]}").error().message(),
            "Render Error: Could not decrypt non-encrypted value");

  // Used with regex_match, which has to cover the whole string, so a match also shows that nothing
  // stands before or after the single call.
  const std::regex one_call(R"(\$\{\[ secure\(value='QENC_[A-Za-z0-9+/=]+'\) \]\})");
  const std::string once = encrypt_secure_template(*manager_, context_, "Bearer ${[ token ]}").value();
  EXPECT_TRUE(std::regex_match(once, one_call)) << once;
  // The template that is already encrypted gets sealed afresh instead of being wrapped a second
  // time, so one decryption is enough to get the original text back.
  const std::string twice = encrypt_secure_template(*manager_, context_, once).value();
  EXPECT_TRUE(std::regex_match(twice, one_call)) << twice;
  EXPECT_NE(once, twice);
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, twice).value(), "Bearer ${[ token ]}");
  EXPECT_EQ(encrypt_secure_template(*manager_, context_, "").value(), "${[ secure(value='') ]}");
  // Plain text that begins like an encrypted value is encrypted too.
  const std::string looks = encrypt_secure_template(*manager_, context_, "QENC_hello").value();
  EXPECT_EQ(decrypt_secure_template(*manager_, context_, looks).value(), "QENC_hello");
}

TEST_F(NativeFunctions, KeychainGivesTheSecretOrEmptyText) {
  store_->put({"api.example", "alice"}, "hunter2");
  const keystore::EntryName hidden = manager_->master_key_entry();
  auto call = [&](templates::FunctionArgs args) { return keychain(*store_, args, hidden).value(); };
  EXPECT_EQ(call({{"service", Json("api.example")}, {"account", Json("alice")}}), "hunter2");
  EXPECT_EQ(call({{"service", Json("api.example")}, {"account", Json("bob")}}), "");
  EXPECT_EQ(call({{"service", Json("api.example")}, {"account", Json(true)}}), "");
  EXPECT_EQ(call({}), "");
  // The master key exists in this store, and still no template reads it.
  ASSERT_TRUE(store_->peek(hidden));
  // The entry was just seen in the store, so the empty result comes from passing it as the hidden
  // name and not from a missing secret.
  EXPECT_EQ(call({{"service", Json(hidden.service)}, {"account", Json(hidden.account)}}), "");
  // This has to stay the last step, because reads of this store fail from here on. The lookup
  // below gave hunter2 earlier, so its empty result shows that a store error reaches the template
  // as empty text.
  store_->fail_reads(keystore::Error{keystore::ErrorKind::Unavailable, "the bus went away"});
  EXPECT_EQ(call({{"service", Json("api.example")}, {"account", Json("alice")}}), "");
}

// The JSON form with the members that are not set left out.
Json set_members(const Json& value) {
  // Array items keep their places, nulls included, since only null members of an object are
  // dropped. For example {"a":null,"b":[null,1]} becomes {"b":[null,1]}.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(set_members(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (!member.is_null()) out[key] = set_members(member);
  }
  return out;
}

TEST(NativeFunctionDefinitions, SecureThenKeychain) {
  // Both sides are parsed, so key order does not matter, but an additional member that is set
  // would still fail the comparison.
  EXPECT_EQ(set_members(Json::parse(codec::to_json_text(secure_function()))),
            Json::parse(R"({"name":"secure","previewType":"none","description":"Securely store encrypted text",)"
                        R"("args":[{"type":"text","name":"value","label":"Value","password":true,"multiLine":true}]})"));
  const Json keychain = set_members(Json::parse(codec::to_json_text(keychain_function())));
  EXPECT_EQ(keychain["name"], "keychain");
  EXPECT_EQ(keychain["aliases"], Json::array({"keyring"}));
  EXPECT_EQ(keychain["previewType"], "live");
  EXPECT_EQ(keychain["previewArgs"], Json::array({"service", "account"}));
  // Ends the test if the count is off, because the lines below index up to args[2].
  ASSERT_EQ(keychain["args"].size(), 3u);
  EXPECT_EQ(keychain["args"][0]["type"], "banner");
  const std::string content = keychain["args"][0]["inputs"][0]["content"];
  // Only the start and the end of the link are checked, so its host can change without touching
  // this test.
  EXPECT_NE(content.find("[`secure(…)`](https://"), std::string::npos);
  EXPECT_NE(content.find("/help/encryption)"), std::string::npos);
  EXPECT_EQ(keychain["args"][1], Json::parse(R"({"type":"text","name":"service","label":"Target",)"
                                             R"("description":"App or URL for the password"})"));
  EXPECT_EQ(keychain["args"][2]["name"], "account");
}

}  // namespace
}  // namespace quib::plugins::native_template_functions
