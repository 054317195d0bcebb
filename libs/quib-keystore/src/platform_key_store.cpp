// The platform store: the Secret Service when one answers, else the key file. The question is
// asked at the first use rather than at start-up, since a session bus that starts a service on
// demand may take a while and most runs never touch a key.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "quib/keystore/key_store.hpp"
#include "secret_service.hpp"
#include "quib/log/log.hpp"

namespace quib::keystore {
namespace {

spdlog::logger& keystore_log() {
  static const auto logger = quib::log::logger("quib_keystore");
  return *logger;
}

class PlatformKeyStore final : public KeyStore {
 public:
  PlatformKeyStore(std::filesystem::path data_dir, Backend backend)
      : data_dir_(std::move(data_dir)), backend_(backend) {}

  std::expected<std::string, Error> get(const EntryName& entry) override { return chosen().get(entry); }
  std::expected<void, Error> add(const EntryName& entry, std::string_view secret) override {
    return chosen().add(entry, secret);
  }
  std::string describe() const override {
    std::lock_guard lock(mutex_);
    return chosen_ ? chosen_->describe() : "not chosen yet";
  }

 private:
  KeyStore& chosen() {
    std::lock_guard lock(mutex_);
    if (chosen_) return *chosen_;
    if (backend_ != Backend::KeyFile) {
      std::string why;
      chosen_ = secret_service::connect(why);
      if (chosen_) {
        keystore_log().info("Keeping keys in the Secret Service");
        return *chosen_;
      }
      keystore_log().info("No Secret Service answers ({}); keeping keys in {}", why,
                          (data_dir_ / kKeyFileName).string());
    }
    chosen_ = open_key_file(data_dir_ / kKeyFileName);
    return *chosen_;
  }

  std::filesystem::path data_dir_;
  Backend backend_;
  mutable std::mutex mutex_;
  std::shared_ptr<KeyStore> chosen_;
};

}  // namespace

std::expected<void, Error> check_entry(const EntryName& entry) {
  if (entry.service.empty() || entry.account.empty()) {
    return std::unexpected(
        Error{ErrorKind::BadEntry, "A key-store entry needs a service and an account"});
  }
  return {};
}

std::shared_ptr<KeyStore> open_platform_key_store(const std::filesystem::path& data_dir, Backend backend) {
  return std::make_shared<PlatformKeyStore>(data_dir, backend);
}

Backend backend_from_environment() {
  const char* named = std::getenv("QUIB_KEY_STORE");
  const std::string value = named ? named : "";
  if (value == "file") return Backend::KeyFile;
  if (value == "secret-service") return Backend::SecretService;
  return Backend::Automatic;
}

}  // namespace quib::keystore
