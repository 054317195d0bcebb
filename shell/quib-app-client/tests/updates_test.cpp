// Update checks against an update service on 127.0.0.1: what a check sends, how the reply is
// read, the verified download into the download directory, and the offer with its answers, its
// fallback dialogs and its installation. Signatures are made with a key pair of the test's own.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "quib/app_client/services.hpp"
#include "quib/digest/digest.hpp"
#include "quib/shell/runtime.hpp"
#include "quib/app_client/config.hpp"
#include "quib/app_client/updates.hpp"
#include "quib/commands/front_end.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/plugin_host/authentication.hpp"
#include "support/test_server.hpp"

namespace quib::app_client {
namespace {

namespace fs = std::filesystem;
using http::test_support::Request;
using http::test_support::Response;
using http::test_support::Server;
using http::test_support::reply;

// The encoded length that libsodium reports includes the terminating NUL. Three input bytes give
// 5, and the last byte is cut off again to leave the 4 characters of base64.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made for the test, and the texts minisign writes for it.
struct SigningKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  // Eight bytes without a NUL, so the literal is taken whole. The same id goes into the public key
  // and into the signatures, which is how minisign pairs them. The hex text in the `.pub` comment
  // shows them in reverse order.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  SigningKey() {
    // `sodium_init` returns 1 when the library is already initialised, which happens with the
    // second key in a process. Only a negative result is a failure, and it has to be ruled out
    // before a key is generated.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key, secret_key);
  }
  // base64 of the .pub file.
  std::string pubkey() const {
    // The algorithm tag, the id and the 32 key bytes, 42 bytes in all. They are encoded once as a
    // line of the file, and then the whole file's text is encoded again.
    const std::string key = "Ed" + id + std::string(reinterpret_cast<const char*>(public_key), sizeof public_key);
    return base64("untrusted comment: minisign public key 0807060504030201\n" + base64(key) + "\n");
  }
  // The raw 64 signature bytes. Their length is fixed, so libsodium is not asked for it.
  std::string detached(std::string_view message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    return {reinterpret_cast<const char*>(signature), sizeof signature};
  }
  // base64 of the .minisig file; prehashed (BLAKE2b-512) or the legacy form.
  std::string sign(std::string_view bytes, bool prehashed = true) const {
    std::string message(bytes);
    if (prehashed) {
      // The largest digest size, 64 bytes, selects BLAKE2b-512. The null key of length 0 makes it
      // a plain hash.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string signature = detached(message);
    const std::string comment = "timestamp:1700000000\tfile:quib-setup.exe";
    // The second signature covers the first one together with the trusted comment. Without it the
    // comment could change and the file's signature would still verify.
    const std::string global = detached(signature + comment);
    // The tag tells a verifier what was signed: `ED` for the digest, `Ed` for the file's bytes.
    // The public key carries `Ed` in both cases.
    return base64("untrusted comment: signature from minisign secret key\n" +
                  base64((prehashed ? "ED" : "Ed") + id + signature) + "\ntrusted comment: " + comment + "\n" +
                  base64(global) + "\n");
  }
};

// Has to be newer than `kVersion`, or the checks below would find no update.
constexpr std::string_view kNewer = "2026.10.0";
constexpr std::string_view kInstaller = "MZ installer bytes";

// Runs a coroutine on the application's runtime and blocks until its result is there. It is meant
// for the test's thread: a runtime thread that waited here could be the one the task needs.
template <class Awaitable>
auto run_on(shell::App& app, Awaitable task) {
  return boost::asio::co_spawn(app.runtime().executor(), std::move(task), boost::asio::use_future).get();
}

// The update service: a release, 204 or an error, and the installer with its signature.
class UpdateService {
 public:
  // The signature is made once, for `kInstaller`. Changing the served bytes later does not renew
  // it, and that is how the tests get a download that fails verification.
  explicit UpdateService(const SigningKey& key) : key_(key) {
    signature_ = key.sign(kInstaller);
  }
  // The server's handler. A target under `/download` gets the installer, and every other one is
  // treated as a check. The lock is needed because tests change the reply while the server may be
  // answering.
  Response answer(const Request& request) {
    std::lock_guard lock(mutex_);
    if (request.target.starts_with("/download")) {
      if (download_status_ != 200) return reply("gone", download_status_);
      return reply(installer_);
    }
    if (check_status_ != 200) return reply("", check_status_);
    return reply(release_.dump());
  }
  void set_release(codec::Json release) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
  }
  void set_check_status(int status) {
    std::lock_guard lock(mutex_);
    check_status_ = status;
  }
  // Replaces the status and the bytes but keeps the signature, so bytes other than `kInstaller` no
  // longer match the release.
  void set_download(int status, std::string bytes) {
    std::lock_guard lock(mutex_);
    download_status_ = status;
    installer_ = std::move(bytes);
  }
  // A complete, valid release with its download on the same server. No lock is taken, because it
  // reads nothing but `signature_`, which stays as the constructor set it.
  codec::Json release_for(const Server& server, std::string_view version) const {
    return {{"version", version}, {"notes", "n"}, {"pub_date", "2026-10-01T12:00:00Z"},
            {"url", server.url("/download/quib-setup.exe")}, {"signature", signature_}};
  }
  const std::string& signature() const { return signature_; }

 private:
  const SigningKey& key_;
  std::mutex mutex_;
  codec::Json release_;
  int check_status_ = 200;
  int download_status_ = 200;
  std::string installer_ = std::string(kInstaller);
  std::string signature_;
};

// A built application with an update service, a window and fast timings; dialogs are answered
// by `answers` and recorded.
class UpdatesTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the key, the service that signs with it,
  // the server that asks the service, and the application at the end. The body then configures the
  // application before it is started.
  UpdatesTest()
      : service_(key_), server_([this](const Request& r) { return service_.answer(r); }), fixture_(true) {
    // Sends the application's checks to the local server and makes it accept the test's key in
    // place of its own configuration.
    auto& endpoints = fixture_.app().state<ServiceEndpoints>();
    endpoints.update_endpoints = {server_.url("/check/{{target}}/{{arch}}/{{current_version}}")};
    endpoints.updater_pubkey = key_.pubkey();
    BackgroundTimings timings;
    timings.update_delay = std::chrono::milliseconds(10);
    // The tests' pauses are chosen around this limit: 500 ms lies past it, 100 ms well within it.
    // A change here needs a look at those pauses.
    timings.ack_timeout = std::chrono::milliseconds(300);
    fixture_.app().manage(timings);
    // Records each dialog as `title|message` and takes the next queued answer. With the queue
    // empty the answer is false, so a dialog that a test did not foresee is declined. The lock is
    // there because dialogs come from the application's tasks while the test reads the list.
    fixture_.app().set_dialog_presenter([this](const shell::MessageDialog& dialog) {
      std::lock_guard lock(dialogs_mutex_);
      dialogs_.push_back(dialog.title + "|" + dialog.message);
      const bool answer = next_answers_.empty() ? false : next_answers_.front();
      if (!next_answers_.empty()) next_answers_.erase(next_answers_.begin());
      return answer;
    });
    fixture_.start();
    service_.set_release(service_.release_for(server_, kNewer));
  }

  shell::App& app() { return fixture_.app(); }
  shell::Window window() { return *app().get_window("main_0"); }
  std::vector<std::string> dialogs() {
    std::lock_guard lock(dialogs_mutex_);
    return dialogs_;
  }
  void answer_dialogs(std::vector<bool> answers) {
    std::lock_guard lock(dialogs_mutex_);
    next_answers_ = std::move(answers);
  }
  std::vector<Request> checks() const {
    std::vector<Request> found;
    for (auto& request : server_.requests()) {
      if (request.target.starts_with("/check")) found.push_back(request);
    }
    return found;
  }
  // Adds a bool per request, 1 for a download and 0 for anything else.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (auto& request : server_.requests()) n += request.target.starts_with("/download");
    return n;
  }
  // Runs one check as the application would and returns whether an update was found. The lambda is
  // a temporary, and its coroutine reaches the captured references through it. `run_on` blocks
  // within the same full expression, so the lambda outlives the coroutine; storing the task for
  // later would break that.
  std::expected<bool, AppError> check(updates::UpdateTrigger trigger = updates::UpdateTrigger::User,
                                      bool auto_download = false, std::string label = "main_0") {
    auto& updater = updater_state(app());
    shell::Window asking = *app().get_window(label);
    return run_on(app(), [&]() -> boost::asio::awaitable<std::expected<bool, AppError>> {
      // The updater's lock is held until the coroutine returns, so checks started from elsewhere
      // under the same lock wait for this one.
      auto held = co_await updater.mutex.lock();
      auto checking = updates::check_for_updates(&updater, asking, updates::UpdateMode::Stable, auto_download, trigger);
      auto found = co_await std::move(checking);
      co_return found;
    }());
  }
  fs::path download_dir() { return *updates::update_download_dir(app()); }
  // The name depends on the version and the signature, so this is the path for the release that
  // the service offers by default.
  fs::path installer_path() { return download_dir() / updates::installer_file_name(kNewer, service_.signature()); }
  void set_settings(bool autoupdate, std::string channel, bool auto_download) {
    // Reads, changes and stores the settings in one transaction, so the fields not set here keep
    // their values.
    auto stored = query_manager_state(app()).with_tx([&](models::ClientDb& db) {
      auto settings = models::get_settings(db);
      if (!settings) return settings;
      settings->autoupdate = autoupdate;
      settings->update_channel = channel;
      settings->auto_download_updates = auto_download;
      return db.upsert(*settings, models::UpdateSourceBackground{});
    });
    // ASSERT leaves just this helper. The calling test is marked as failed but continues.
    ASSERT_TRUE(stored);
  }

  // The application goes first: its tasks use everything above it.
  SigningKey key_;
  // Refers to `key_` and is in turn used by `server_`, so these three must stay in this order.
  UpdateService service_;
  Server server_;
  std::mutex dialogs_mutex_;
  std::vector<std::string> dialogs_;
  std::vector<bool> next_answers_;
  AppFixture fixture_;
};

// Events emitted to windows, heard in-process.
class HeardUpdates {
 public:
  // The listener captures `this`. It is registered in the constructor's body, when the lock and
  // the list exist, so an event that arrives at once finds them ready.
  HeardUpdates(shell::App& app, std::string event) : app_(app) {
    id_ = app.listen(std::move(event), [this](shell::ListenerId, const std::string& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      wake_.notify_all();
    });
  }
  // Ends the listening before the members that the callback uses are destroyed.
  ~HeardUpdates() { app_.unlisten(id_); }
  // Returns the first payload heard, or nothing when the limit passes. An event that came before
  // the call counts, as the condition looks at the list. The payload is not removed, so a second
  // call returns the same one.
  std::optional<std::string> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, limit, [&] { return !payloads_.empty(); })) return std::nullopt;
    return payloads_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

 private:
  shell::App& app_;
  shell::ListenerId id_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> payloads_;
};

// Polls every 10 ms for conditions that no event announces. The condition is tested before the
// deadline, so one that already holds succeeds whatever the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(UpdatesTest, ACheckSendsItsPathAndFourHeadersInOrderWithTheInstallationsOwnKey) {
  service_.set_check_status(204);
  auto found = check();
  ASSERT_TRUE(found) << found.error().message();
  // A 204 reply means that there is no update. It is a successful check with the result false, not
  // an error.
  EXPECT_FALSE(*found);
  auto seen = checks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, std::string("/check/windows/x86_64/") + std::string(kVersion));
  std::vector<std::string> names;
  // Collects the custom headers in the order of the request. Comparing the whole list then also
  // fails on an extra, missing or reordered one.
  for (const auto& [name, value] : seen[0].headers) {
    if (name.starts_with("X-") || name.starts_with("x-")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-Update-Mode", "X-Update-Key", "X-Update-Trigger", "X-Install-Mode"}));
  EXPECT_EQ(seen[0].header("X-Update-Mode"), "stable");
  EXPECT_EQ(seen[0].header("X-Update-Trigger"), "user");
  EXPECT_EQ(seen[0].header("X-Install-Mode"), "nsis");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "quib-updater/1.0.0");

  // The key is the MD5 of this installation's stored random id, the same at every check.
  const std::string key = seen[0].header("X-Update-Key");
  EXPECT_EQ(key.size(), 32u);
  auto db = query_manager_db(app());
  ASSERT_TRUE(db);
  // The default is empty, so a non-empty value proves that the check stored an id.
  auto id = models::get_key_value_string(*db, "updates", "installation_id", "");
  ASSERT_TRUE(id && !id->empty());
  EXPECT_EQ(key, ::quib::digest::hex_digest(*id, ::quib::digest::Algorithm::md5));
  EXPECT_NE(key, ::quib::digest::hex_digest("default", ::quib::digest::Algorithm::md5));
  ASSERT_TRUE(check());
  // The second request must carry the same key, which shows that the id is read back and not drawn
  // anew. `at` throws if no second request was made.
  EXPECT_EQ(checks().at(1).header("X-Update-Key"), key);
  EXPECT_TRUE(updater_state(app()).value.last_update_check.has_value());
}

// Each case edits a copy of a valid release, so its result comes down to that one change. `found`
// has three states: true, false, or none for a check that must fail.
TEST_F(UpdatesTest, TheReplyDecidesWhetherThereIsAnUpdate) {
  struct Case {
    const char* name;
    codec::Json release;
    std::optional<bool> found;  // none: the check fails
    std::string error_start;
  };
  auto release = service_.release_for(server_, kNewer);
  auto with = [&](auto edit) {
    codec::Json copy = release;
    edit(copy);
    return copy;
  };
  // Two rules show in the cases. Leading `v` letters are dropped from a version. A `platforms` map
  // takes precedence over the top-level fields: the two cases with just another entry still have a
  // valid `url` and `signature` at the top, and yet they fail.
  const Case cases[] = {
      {"newer", release, true, ""},
      {"same version", with([](codec::Json& r) { r["version"] = std::string(kVersion); }), false, ""},
      {"older", with([](codec::Json& r) { r["version"] = "2020.1.0"; }), false, ""},
      {"v prefix", with([](codec::Json& r) { r["version"] = "vv2026.10.0"; }), true, ""},
      {"name in place of version", with([](codec::Json& r) { r["name"] = r["version"]; r.erase("version"); }), true, ""},
      {"platform entry", with([&](codec::Json& r) {
         r["platforms"] = {{"windows-x86_64", {{"url", r["url"]}, {"signature", r["signature"]}}}};
         // With the top-level fields gone, the address and the signature can come from the
         // platform's entry alone.
         r.erase("url");
         r.erase("signature");
       }), true, ""},
      {"other platform only", with([](codec::Json& r) { r["platforms"] = {{"windows-aarch64", {{"url", "http://x/"}, {"signature", "s"}}}}; }),
       std::nullopt, "Updater error: the platform `windows-x86_64` was not found"},
      {"nsis-marked only", with([](codec::Json& r) { r["platforms"] = {{"windows-x86_64-nsis", {{"url", "http://x/"}, {"signature", "s"}}}}; }),
       std::nullopt, "Updater error: the platform `windows-x86_64` was not found"},
      {"no url", with([](codec::Json& r) { r.erase("url"); }), std::nullopt,
       "Updater error: the `url` field was not set on the updater response"},
      {"no signature", with([](codec::Json& r) { r.erase("signature"); }), std::nullopt,
       "Updater error: the `signature` field was not set on the updater response"},
      {"bad date", with([](codec::Json& r) { r["pub_date"] = "yesterday"; }), std::nullopt,
       "Updater error: invalid value for `pub_date`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.set_release(c.release);
    auto found = check();
    if (c.found) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().message().starts_with(c.error_start)) << found.error().message();
    }
  }
  // The service still holds the release with the bad date. The message names the status instead,
  // so the status is looked at before the body.
  service_.set_check_status(500);
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Updater error: the update service answered 500 Internal Server Error");
}

TEST(UpdaterText, VersionsAreEncodedInTheUrlAndOrderedAsSemanticVersions) {
  EXPECT_EQ(updater::encode_version("1.0.0+7"), "1.0.0%2B7");
  // Placeholders are filled in also when their braces are percent-encoded. The `+` of the version
  // becomes `%2B`.
  EXPECT_EQ(updater::fill_endpoint("https://u/%7B%7Btarget%7D%7D/{{arch}}/{{current_version}}/{{bundle_type}}", "1.2.3+4"),
            "https://u/windows/x86_64/1.2.3%2B4/unknown");
  // Build metadata after `+` does not take part in the order.
  EXPECT_EQ(updater::compare_versions("1.2.3", "1.2.3+9"), 0);
  EXPECT_EQ(updater::compare_versions("1.2.3-alpha", "1.2.3"), -1);
  // Numeric parts compare as numbers, so 2 comes before 10, where a text comparison would put `10`
  // first. In the next case a word ranks above a number.
  EXPECT_EQ(updater::compare_versions("1.2.3-alpha.2", "1.2.3-alpha.10"), -1);
  EXPECT_EQ(updater::compare_versions("1.2.3-alpha.beta", "1.2.3-alpha.1"), 1);
  EXPECT_EQ(updater::compare_versions("1.10.0", "1.9.9"), 1);
  // A version needs three parts. With two there is no order at all, which is different from being
  // equal.
  EXPECT_EQ(updater::compare_versions("1.2", "1.2.0"), std::nullopt);
  // Channel names match by exact case, so `Beta` falls back to the stable channel. The background
  // test relies on this.
  EXPECT_EQ(updates::update_mode_from("Beta"), updates::UpdateMode::Stable);
  EXPECT_EQ(updates::update_mode_from("beta"), updates::UpdateMode::Beta);
  EXPECT_EQ(updates::check_interval(updates::update_mode_from("alpha")), std::chrono::seconds(3600));
}

// Both keys have the same id, because `SigningKey` uses a fixed one. The wrong key is therefore
// refused by the signature itself, not by a mismatch of ids.
TEST(UpdaterSignature, BothMinisignFormsVerifyAndAnythingElseDoesNot) {
  SigningKey key;
  SigningKey other;
  const std::string bytes = "installer";
  EXPECT_TRUE(updater::verify_signature(bytes, key.sign(bytes, true), key.pubkey()));
  EXPECT_TRUE(updater::verify_signature(bytes, key.sign(bytes, false), key.pubkey()));
  EXPECT_FALSE(updater::verify_signature("installer!", key.sign(bytes), key.pubkey()));
  EXPECT_FALSE(updater::verify_signature(bytes, key.sign(bytes), other.pubkey()));  // another key
  EXPECT_FALSE(updater::verify_signature(bytes, "not base64!", key.pubkey()));
  EXPECT_FALSE(updater::verify_signature(bytes, key.sign(bytes), ""));
  // A trusted comment changed after signing.
  const std::string signature = key.sign(bytes);
  // Decoded data is shorter than its base64 text, so a buffer of the text's length is enough. It
  // is cut to the real length afterwards.
  std::string tampered(signature.size(), '\0');
  std::size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(tampered.data()), tampered.size(), signature.data(),
                              signature.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  tampered.resize(length);
  // Changes one character and keeps the length. The file's own signature still fits, so only the
  // second signature, over the comment, can reveal the change.
  tampered.replace(tampered.find("timestamp:"), 10, "timestamp;");
  EXPECT_FALSE(updater::verify_signature(bytes, base64(tampered), key.pubkey()));
}

TEST_F(UpdatesTest, ADownloadKeepsOnlyAVerifiedInstallerUnderItsReleasesName) {
  // Calls the updater directly instead of through the fixture's `check`, so that the test has the
  // update itself in hand and downloads it step by step.
  auto found = updater::check(updater::UpdaterSettings{
      {server_.url("/check/{{target}}/{{arch}}/{{current_version}}")}, key_.pubkey(), std::string(kVersion), {}, {}, {}});
  ASSERT_TRUE(found && *found);
  const auto& update = **found;
  auto path = updates::download_in_background(update, window());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, installer_path());
  // The digest of the signature is part of the name, so two builds with one version number do not
  // share a file.
  EXPECT_EQ(path->filename().string(), "quib-2026.10.0-" + ::quib::digest::hex_digest(service_.signature(),
                                                                ::quib::digest::Algorithm::md5));
  EXPECT_EQ(read_file(*path), kInstaller);
  EXPECT_EQ(server_.requests().back().header("Accept"), "application/octet-stream");
  // Already there: no second request.
  const std::size_t before = downloads();
  // The file from the first call is reused. The unchanged count of requests proves it, since the
  // returned path would be the same either way.
  ASSERT_TRUE(updates::download_in_background(update, window()));
  EXPECT_EQ(downloads(), before);

  // Without this the file already there would be returned, and the changed bytes would never be
  // fetched.
  fs::remove_all(download_dir());
  service_.set_download(200, "tampered bytes");
  auto refused = updates::download_in_background(update, window());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Updater error: the signature does not match the downloaded file");
  // `is_empty` throws if the directory does not exist, so this also shows that the refused
  // download created it again and left no partial file behind.
  EXPECT_TRUE(fs::is_empty(download_dir()));

  service_.set_download(404, "");
  auto missing = updates::download_in_background(update, window());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Updater error: Download request failed with status: 404 Not Found");
  EXPECT_TRUE(fs::is_empty(download_dir()));
}

// The front end's side of an offer: the update_available payload, and answers sent back.
struct OfferSide {
  // Must be built before the check that makes the offer: listening starts here, and an event
  // emitted earlier would be missed.
  explicit OfferSide(shell::App& app) : app_(app), available(app, "update_available"), installed(app, "update_installed") {}
  codec::Json wait_offer() {
    auto payload = available.wait();
    EXPECT_TRUE(payload);
    return payload ? codec::Json::parse(*payload) : codec::Json();
  }
  // The offer names the event on which it expects its reply, so an answer goes to that offer and
  // not to another one.
  void answer(const codec::Json& offer, std::string_view text) {
    app_.trigger(offer["replyEventId"].get<std::string>(), std::string(text));
  }
  shell::App& app_;
  HeardUpdates available;
  HeardUpdates installed;
};

TEST_F(UpdatesTest, AnAcknowledgedOfferWaitsForTheChoiceAndInstallsTheVerifiedFile) {
  OfferSide front(app());
  // The check returns as soon as the update is found. The offer goes on in the background, which
  // is why the test can answer it from here.
  ASSERT_TRUE(check());
  auto offer = front.wait_offer();
  EXPECT_EQ(offer["version"], kNewer);
  EXPECT_EQ(offer["downloaded"], false);
  EXPECT_EQ(offer["install"], "integrated");
  EXPECT_EQ(offer["replyEventId"].get<std::string>().size(), 10u);
  front.answer(offer, "not json");  // logged and passed over
  front.answer(offer, R"({"type":"ack"})");
  // Past the acknowledgement window the offer still waits for the user.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(dialogs().empty());
  // A repeated acknowledgement changes nothing: the offer keeps waiting for a choice.
  front.answer(offer, R"({"type":"ack"})");
  front.answer(offer, R"({"type":"action","action":"install"})");
  auto installed = front.installed.wait();
  ASSERT_TRUE(installed);
  // The payload is JSON text, hence the quotes around the version.
  EXPECT_EQ(*installed, "\"2026.10.0\"");
  EXPECT_EQ(read_file(fs::path(app().paths().data_dir) / "staged-update" / "quib-2026.10.0"), kInstaller);
  EXPECT_FALSE(fs::exists(download_dir()));  // removed after the installation
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(UpdatesTest, AnOfferNobodyAcknowledgesFallsBackToTheDialogs) {
  OfferSide front(app());
  answer_dialogs({false});  // "Later"
  ASSERT_TRUE(check());
  // The front end gets the offer and stays silent. After the 300 ms for an acknowledgement the
  // application turns to the dialogs.
  front.wait_offer();
  ASSERT_TRUE(eventually([&] { return !dialogs().empty(); }));
  EXPECT_EQ(dialogs().front(), "Update Available|2026.10.0 is available. Would you like to download and install it now?");
  EXPECT_EQ(downloads(), 0u);

  // Confirmed in the dialogs: downloaded, verified, installed, and a restart offered.
  {
    // The list starts empty for the second round, so that the count of two and the index 1 below
    // refer to its dialogs alone.
    std::lock_guard lock(dialogs_mutex_);
    dialogs_.clear();
  }
  // The first answer accepts the download, the second declines the restart. That is why no restart
  // may be requested at the end.
  answer_dialogs({true, false});
  ASSERT_TRUE(check());
  ASSERT_TRUE(eventually([&] { return dialogs().size() == 2; }));
  EXPECT_EQ(dialogs()[1], "Update Installed|Would you like to restart the app?");
  EXPECT_TRUE(fs::exists(fs::path(app().paths().data_dir) / "staged-update" / "quib-2026.10.0"));
  EXPECT_FALSE(app().restart_requested());
}

TEST_F(UpdatesTest, AWindowClosedAfterTheAcknowledgementFallsBackToTheDialogs) {
  OfferSide front(app());
  ASSERT_TRUE(app().create_window(labelled("main_1")));
  // The offer belongs to `main_1`, while the test listens on the application and so outlives that
  // window.
  ASSERT_TRUE(check(updates::UpdateTrigger::User, false, "main_1"));
  auto offer = front.wait_offer();
  front.answer(offer, R"({"type":"ack"})");
  // Gives the acknowledgement time to be handled before the window closes. Otherwise the dialogs
  // could be due to the timeout and not to the closing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(dialogs().empty());
  app().get_window("main_1")->close();
  ASSERT_TRUE(eventually([&] { return !dialogs().empty(); }));
  EXPECT_TRUE(dialogs().front().starts_with("Update Available|"));
}

TEST_F(UpdatesTest, AServiceAskingForTheNativePathGetsTheDialogsAtOnce) {
  OfferSide front(app());
  auto release = service_.release_for(server_, kNewer);
  release["install_mode"] = "native";
  service_.set_release(release);
  // The bytes no longer match the signature, so the installation fails after the user has agreed.
  // The second dialog then reports the reason.
  service_.set_download(200, "tampered bytes");
  answer_dialogs({true});
  ASSERT_TRUE(check());
  ASSERT_TRUE(eventually([&] { return dialogs().size() == 2; }));
  EXPECT_EQ(dialogs()[1], "Quib|The update failed to install: the signature does not match the downloaded file");
  // The front end is not asked at all on this path, so there is also no wait for an
  // acknowledgement before the dialogs.
  EXPECT_EQ(front.available.count(), 0u);
}

TEST_F(UpdatesTest, AChoiceWithoutAcknowledgementIsTakenAndACachedFileIsVerifiedAgain) {
  OfferSide front(app());
  // A file under the release's name that is not what was signed (changed on disk since).
  fs::create_directories(download_dir());
  // Placed before the check, so the offer finds a file under the expected name. `downloaded`
  // therefore says that the file exists, not that its content is right; that is established at
  // installation.
  std::ofstream(installer_path(), std::ios::binary) << "changed on disk";
  ASSERT_TRUE(check());
  auto offer = front.wait_offer();
  EXPECT_EQ(offer["downloaded"], true);
  front.answer(offer, R"({"type":"action","action":"install"})");
  // The installation refuses it: nothing staged, nothing announced, the file left in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(front.installed.count(), 0u);
  EXPECT_FALSE(fs::exists(fs::path(app().paths().data_dir) / "staged-update"));
  EXPECT_TRUE(fs::exists(installer_path()));
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(UpdatesTest, BackgroundChecksFollowTheSettingAndTheChannelsInterval) {
  shell::Window w = window();
  // Waits for the whole background check, so the counts of requests below are final when they are
  // read.
  auto background = [&] {
    auto done = boost::asio::co_spawn(app().runtime().executor(), updates::background_update_check(w),
                                      boost::asio::use_future);
    done.get();
  };
  service_.set_check_status(204);
  set_settings(false, "stable", false);
  background();
  EXPECT_EQ(checks().size(), 0u);

  set_settings(true, "Beta", false);  // not "beta": the stable channel
  auto& updater = updater_state(app());
  // The stable channel checks every 12 hours. At 11 hours nothing is sent; at 12 the check is due,
  // as some time has passed again before it is compared.
  updater.value.last_update_check = std::chrono::steady_clock::now() - std::chrono::hours(11);
  background();
  EXPECT_EQ(checks().size(), 0u);
  updater.value.last_update_check = std::chrono::steady_clock::now() - std::chrono::hours(12);
  background();
  ASSERT_EQ(checks().size(), 1u);
  EXPECT_EQ(checks()[0].header("X-Update-Trigger"), "background");
  EXPECT_EQ(checks()[0].header("X-Update-Mode"), "stable");
  background();  // just checked
  EXPECT_EQ(checks().size(), 1u);

  set_settings(true, "alpha", false);
  // The alpha channel's interval is one hour, so the same gap that is far too short for the stable
  // channel is enough here.
  updater.value.last_update_check = std::chrono::steady_clock::now() - std::chrono::hours(1);
  background();
  EXPECT_EQ(checks().size(), 2u);
}

TEST_F(UpdatesTest, ABackgroundCheckWithAutoDownloadOffersTheDownloadedInstaller) {
  OfferSide front(app());
  // With automatic download the installer is fetched before the offer goes out, so the offer
  // already says `downloaded`.
  ASSERT_TRUE(check(updates::UpdateTrigger::Background, true));
  auto offer = front.wait_offer();
  EXPECT_EQ(offer["downloaded"], true);
  EXPECT_TRUE(fs::exists(installer_path()));
  // A choice ends the offer, so it does not go on to the dialogs.
  front.answer(offer, R"({"type":"action","action":"skip"})");
}

// An answer may be an object or an array that starts with its type, and a choice may be a plain
// string or an object with one null member.
TEST(UpdateReplies, TheReaderTakesBothFormsOfAnAnswer) {
  struct Case {
    const char* text;
    std::string outcome;  // "ack", "install", "skip", or the error's start
  };
  // The lengths in the array errors do not count the leading type: `["action"]` has 0 elements
  // left and `["action","skip","install"]` has 2. Unknown members such as `extra` are passed over.
  const Case cases[] = {
      {R"({"type":"ack","extra":1})", "ack"},
      {R"({"type":"action","action":"install"})", "install"},
      {R"({"type":"action","action":{"skip":null}})", "skip"},
      {R"(["action","skip"])", "skip"},
      {R"(["action"])", "invalid length 0, expected struct variant UpdateResponse::Action with 1 element"},
      {R"(["action","skip","install"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"action","action":"Install"})", "unknown variant `Install`, expected `install` or `skip`"},
      {R"({"type":"action"})", "missing field `action`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = commands::read_json_text<commands::UpdateResponse>(c.text);
    std::string outcome;
    if (!read) {
      outcome = read.error().message();
    } else if (std::holds_alternative<commands::UpdateAck>(*read)) {
      outcome = "ack";
    } else {
      outcome = std::get<commands::UpdateAction>(*read).action == commands::UpdateChoice::Install ? "install" : "skip";
    }
    // Compares just the start, so an error may carry more detail after the expected text.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

}  // namespace
}  // namespace quib::app_client
