// Workspace encryption through the command table: in-process over the real IPC server with a
// key file in the test's directory, and as a user meets it, `quib call` against a running copy
// that is stopped and started again in between.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <regex>

#include "app_fixture.hpp"
#include "program_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/codec/json.hpp"
#include "quib/crypto/error.hpp"
#include "quib/crypto/manager.hpp"
#include "quib/keystore/key_store.hpp"
#include "quib/models/queries/lookups.hpp"
#include "support/gate.hpp"

namespace quib::app_client {
namespace {

using codec::Json;

class EncryptionApp : public AppFixture {
 public:
  explicit EncryptionApp(std::shared_ptr<keystore::KeyStore> store = nullptr)
      : AppFixture(true, temp_dir(), std::nullopt, std::move(store)) {
    start();
  }

  Json ok(shell::IpcClient& client, std::string_view command, const Json& payload) {
    auto reply = client.rpc(command, payload.dump());
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? Json::parse(*reply) : Json();
  }
  std::string error(shell::IpcClient& client, std::string_view command, const Json& payload) {
    auto reply = client.rpc(command, payload.dump());
    EXPECT_FALSE(reply) << command << " answered " << *reply;
    return reply ? std::string() : reply.error();
  }
  // A workspace and a window showing it, as the front end opens one.
  std::string workspace_window(shell::IpcClient& client, const std::string& label, Json workspace = {}) {
    workspace["model"] = "workspace";
    workspace["name"] = "W";
    const std::string id = ok(client, "models_upsert", Json{{"model", workspace}}).get<std::string>();
    shell::WindowConfig config;
    config.label = label;
    config.url = "/workspaces/" + id + "/requests";
    EXPECT_TRUE(app().create_window(config));
    return id;
  }
};

const std::regex kOneSecureCall(R"(\$\{\[ secure\(value='QENC_[A-Za-z0-9+/=]+'\) \]\})");

TEST(EncryptionCommands, KeysAndSecureValuesForTheCallingWindowsWorkspace) {
  EncryptionApp app;
  auto main = app.client("main_0");
  const std::string ws = app.workspace_window(main, "main_1");
  const std::string other = app.workspace_window(main, "main_2");
  auto window = app.client("main_1");
  const Json on_ws{{"workspaceId", ws}};

  EXPECT_EQ(app.error(main, "cmd_reveal_workspace_key", on_ws), "Missing workspace encryption key");
  EXPECT_EQ(app.ok(main, "cmd_enable_encryption", on_ws), Json(nullptr));
  const std::string key = app.ok(main, "cmd_reveal_workspace_key", on_ws).get<std::string>();
  EXPECT_EQ(key.size(), 62u);
  EXPECT_TRUE(key.starts_with("QB"));
  EXPECT_EQ(app.ok(main, "cmd_enable_encryption", on_ws), Json(nullptr));  // changes nothing
  EXPECT_EQ(app.ok(main, "cmd_reveal_workspace_key", on_ws), key);
  EXPECT_TRUE(app.error(main, "cmd_enable_encryption", Json{{"workspaceId", "wk_missing"}})
                  .starts_with("Model not found: "));

  ASSERT_EQ(app.ok(main, "cmd_enable_encryption", Json{{"workspaceId", other}}), Json(nullptr));
  const std::string other_key =
      app.ok(main, "cmd_reveal_workspace_key", Json{{"workspaceId", other}}).get<std::string>();
  EXPECT_EQ(app.error(main, "cmd_set_workspace_key", Json{{"workspaceId", ws}, {"key", other_key}}),
            "Incorrect workspace key");
  EXPECT_EQ(app.error(main, "cmd_set_workspace_key", Json{{"workspaceId", ws}, {"key", "QB-x"}}),
            "Invalid key provided");
  EXPECT_EQ(app.ok(main, "cmd_set_workspace_key", Json{{"workspaceId", ws}, {"key", key}}), Json(nullptr));

  // A secret holding a tag: encrypted whole, and rendered as its text (the tag never runs).
  const std::string secret = "p4ss ${[ keychain(service='s', account='a') ]}";
  const std::string sealed = app.ok(window, "cmd_secure_template", {{"template", secret}}).get<std::string>();
  EXPECT_TRUE(std::regex_match(sealed, kOneSecureCall)) << sealed;
  EXPECT_EQ(app.ok(window, "cmd_render_template", {{"workspaceId", ws}, {"template", "[" + sealed + "]"}}),
            "[" + secret + "]");
  EXPECT_EQ(app.ok(window, "cmd_decrypt_template", {{"template", "x " + sealed}}), "x " + secret);
  const std::string again = app.ok(window, "cmd_secure_template", {{"template", sealed}}).get<std::string>();
  EXPECT_NE(again, sealed);
  EXPECT_EQ(app.ok(window, "cmd_decrypt_template", {{"template", again}}), secret);
  // Another workspace's window cannot read it, and a window without a workspace has no key.
  auto other_window = app.client("main_2");
  EXPECT_EQ(app.error(other_window, "cmd_decrypt_template", {{"template", sealed}}),
            "Render Error: Failed to decrypt data");
  EXPECT_EQ(app.error(main, "cmd_decrypt_template", {{"template", sealed}}),
            "Render Error: workspace_id missing from plugin context");

  // Tokens written back encrypt a clear "secure" value for the window's workspace.
  const Json tokens = Json::parse(R"({"tokens":{"tokens":[{"type":"tag","val":{"type":"fn","name":"secure",
      "args":[{"name":"value","value":{"type":"str","text":"hunter2"}}]}}]}})");
  const std::string written = app.ok(window, "cmd_template_tokens_to_string", tokens).get<std::string>();
  EXPECT_TRUE(std::regex_match(written, kOneSecureCall)) << written;
  EXPECT_EQ(app.ok(window, "cmd_render_template", {{"workspaceId", ws}, {"template", written}}), "hunter2");

  // keychain and keyring read the key store; the master key's entry stays out of reach.
  auto& store = key_store_state(app.app());
  ASSERT_TRUE(store.add({"api.example", "alice"}, "s3cret"));
  for (const char* fn : {"keychain", "keyring"}) {
    EXPECT_EQ(app.ok(window, "cmd_render_template",
                     {{"workspaceId", ws},
                      {"template", std::string("${[ ") + fn + "(service='api.example', account='alice') ]}"}}),
              "s3cret");
  }
  const auto master = encryption_manager_state(app.app()).master_key_entry();
  EXPECT_TRUE(store.get(master));
  EXPECT_EQ(app.ok(window, "cmd_render_template",
                   {{"workspaceId", ws},
                    {"template", "[${[ keychain(service='" + master.service + "', account='" +
                                     master.account + "') ]}]"}}),
            "[]");

  EXPECT_EQ(app.ok(main, "cmd_disable_encryption", on_ws), Json(nullptr));
  EXPECT_EQ(app.error(main, "cmd_reveal_workspace_key", on_ws), "Missing workspace encryption key");
  EXPECT_EQ(app.error(window, "cmd_decrypt_template", {{"template", sealed}}),
            "Render Error: Missing workspace encryption key");
  EXPECT_EQ(app.ok(window, "cmd_decrypt_template", {{"template", "no ${[ secrets ]}"}}), "no ${[ secrets ]}");
}

// A workspace that arrives with a challenge (from another installation) keeps the key its
// values were made with: enabling asks for that key instead of making a new one.
TEST(EncryptionCommands, EnablingASyncedWorkspaceAsksForItsKey) {
  EncryptionApp app;
  auto main = app.client("main_0");
  const std::string ws = app.workspace_window(main, "main_1");
  ASSERT_EQ(app.ok(main, "cmd_enable_encryption", {{"workspaceId", ws}}), Json(nullptr));
  const std::string key = app.ok(main, "cmd_reveal_workspace_key", {{"workspaceId", ws}}).get<std::string>();
  auto window = app.client("main_1");
  const std::string sealed = app.ok(window, "cmd_secure_template", {{"template", "kept"}}).get<std::string>();
  auto db = query_manager_db(app.app());
  const Json workspace = Json::parse(codec::to_json_text(models::get_workspace(*db, ws).value()));
  ASSERT_TRUE(workspace["encryptionKeyChallenge"].is_string());

  // The same workspace on a fresh installation: its record with the challenge, no local key.
  EncryptionApp fresh;
  auto fresh_main = fresh.client("main_0");
  ASSERT_EQ(fresh.ok(fresh_main, "models_upsert", {{"model", workspace}}), ws);
  shell::WindowConfig config;
  config.label = "main_1";
  config.url = "/workspaces/" + ws;
  ASSERT_TRUE(fresh.app().create_window(config));
  EXPECT_EQ(fresh.error(fresh_main, "cmd_enable_encryption", {{"workspaceId", ws}}),
            crypto::kWorkspaceKeyRequiredText);
  ASSERT_EQ(fresh.ok(fresh_main, "cmd_set_workspace_key", {{"workspaceId", ws}, {"key", key}}), Json(nullptr));
  auto fresh_window = fresh.client("main_1");
  EXPECT_EQ(fresh.ok(fresh_window, "cmd_decrypt_template", {{"template", sealed}}), "kept");
}

// A key store whose reads wait at a gate, as a locked keyring waits for the person to type its
// password.
class GatedKeyStore final : public keystore::KeyStore {
 public:
  std::expected<std::string, keystore::Error> get(const keystore::EntryName& entry) override {
    gate.pass();
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find({entry.service, entry.account});
    if (found == entries_.end()) return std::unexpected(keystore::Error{keystore::ErrorKind::NoEntry, "no entry"});
    return found->second;
  }
  std::expected<void, keystore::Error> add(const keystore::EntryName& entry, std::string_view secret) override {
    const std::lock_guard lock(mutex_);
    if (!entries_.try_emplace({entry.service, entry.account}, secret).second) {
      return std::unexpected(keystore::Error{keystore::ErrorKind::Exists, "exists"});
    }
    return {};
  }
  std::string describe() const override { return "a gated store"; }

  http::test_support::Gate gate{false};

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// Renders of `keychain` and encryption commands that wait on a key store waiting for its password
// hold no thread the database needs: with more of them waiting than the blocking pool has
// threads, a write goes on; once the store answers, each gets its answer.
TEST(EncryptionCommands, AKeyStoreWaitingForItsPasswordHoldsUpNoDatabaseWork) {
  auto store = std::make_shared<GatedKeyStore>();
  ASSERT_TRUE(store->add({"svc", "acct"}, "s3cret"));
  const http::test_support::OpensAtEnd opens(store->gate);
  EncryptionApp app(store);
  auto main = app.client("main_0");
  const std::string ws = app.workspace_window(main, "main_1");
  const Json keychain{{"workspaceId", ws}, {"template", "${[ keychain(service='svc', account='acct') ]}"}};
  const int renders = static_cast<int>(AppFixture::kBlockingThreads) + 1;
  std::vector<std::future<std::expected<std::string, std::string>>> waiting;
  for (int i = 0; i < renders; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return app.client("main_1").rpc("cmd_render_template", keychain.dump());
    }));
  }
  // Its master key is read from the store.
  waiting.push_back(std::async(std::launch::async, [&] {
    return app.client("main_1").rpc("cmd_enable_encryption", Json{{"workspaceId", ws}}.dump());
  }));
  ASSERT_TRUE(store->gate.wait_for_held(static_cast<std::size_t>(renders + 1))) << store->gate.held() << " wait on the store";

  const Json written{{"model", {{"model", "workspace"}, {"name", "written meanwhile"}}}};
  EXPECT_TRUE(app.ok(main, "models_upsert", written).is_string());
  EXPECT_GE(store->gate.held(), static_cast<std::size_t>(renders + 1)) << "the write waited for the store";

  store->gate.open();
  for (int i = 0; i < renders; ++i) {
    const auto rendered = waiting[i].get();
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(Json::parse(*rendered), "s3cret");
  }
  const auto enabled = waiting.back().get();
  EXPECT_TRUE(enabled) << enabled.error();
}

class EncryptionProgram : public test_support::ProgramFixture {
 protected:
  std::string call(std::vector<std::string> args) {
    args.insert(args.begin(), "call");
    auto result = run(args);
    EXPECT_EQ(result.code, 0) << result.err;
    return result.out.empty() ? result.out : result.out.substr(0, result.out.size() - 1);
  }
};

// What a user does through `quib call` on a running copy, the calling window set to the
// workspace as the front end's would be; the key survives a restart of the program.
TEST_F(EncryptionProgram, EncryptRenderAndDecryptAcrossARestart) {
  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  call({"models_upsert", R"({"model":{"model":"workspace","id":"wk_enc","name":"Enc"}})"});
  call({"cmd_new_main_window", R"({"url":"/workspaces/wk_enc"})"});
  EXPECT_EQ(call({"cmd_enable_encryption", R"({"workspaceId":"wk_enc"})"}), "null");
  const std::string key = Json::parse(call({"cmd_reveal_workspace_key", R"({"workspaceId":"wk_enc"})"}));
  const std::string sealed =
      Json::parse(call({"--window", "main_1", "cmd_secure_template", R"({"template":"tok-42"})"}));
  EXPECT_TRUE(std::regex_match(sealed, kOneSecureCall)) << sealed;
  const std::string render = Json{{"workspaceId", "wk_enc"}, {"template", "Bearer " + sealed}}.dump();
  EXPECT_EQ(call({"--window", "main_1", "cmd_render_template", render}), R"("Bearer tok-42")");
  const std::string decrypt = Json{{"template", sealed}}.dump();
  EXPECT_EQ(call({"--window", "main_1", "cmd_decrypt_template", decrypt}), R"("tok-42")");
  EXPECT_EQ(stop_app(), 0);

  // The key file: private, holding the master key's text.
  const auto key_file = data_dir() / keystore::kKeyFileName;
  struct stat info{};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json stored = Json::parse(read_file(key_file));
  const std::string master = stored["entries"][0]["secret"];
  EXPECT_EQ(master.size(), 56u);
  EXPECT_TRUE(master.starts_with("QBM_"));

  ASSERT_TRUE(start_app()) << read_file(dir_ / "app.err");
  call({"cmd_new_main_window", R"({"url":"/workspaces/wk_enc"})"});
  EXPECT_EQ(call({"--window", "main_1", "cmd_decrypt_template", decrypt}), R"("tok-42")");
  EXPECT_EQ(Json::parse(call({"cmd_reveal_workspace_key", R"({"workspaceId":"wk_enc"})"})), key);
  EXPECT_EQ(stop_app(), 0);

  // No secret reached the log: not the plain text, the workspace key or the master key.
  const std::string log = read_file(data_dir() / "logs" / "Quib.log");
  ASSERT_NE(log.find("Created workspace key for wk_enc"), std::string::npos) << log;
  for (const std::string& secret : {std::string("tok-42"), key, master, master.substr(4)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quib::app_client
