// Entries of the Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC) through libsecret.
// An entry is an item with the attributes "service" and "username" under the generic schema,
// so `secret-tool store --label=... service S username U` makes one the `keychain` function
// reads. Calls block the calling thread; libsecret's synchronous calls run their own main loop.
#include "secret_service.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

namespace quib::keystore::secret_service {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// The message of a GError, which is then freed.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public KeyStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::expected<std::string, Error> get(const EntryName& entry) override {
    if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    return lookup(entry);
  }

  std::expected<void, Error> add(const EntryName& entry, std::string_view secret) override {
    if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    auto found = lookup(entry);
    if (found) return std::unexpected(Error{ErrorKind::Exists, "The key-store entry already exists"});
    if (found.error().kind != ErrorKind::NoEntry) return std::unexpected(found.error());
    const std::string label = entry.service + " (" + entry.account + ")";
    const std::string value(secret);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
        "service", entry.service.c_str(), "username", entry.account.c_str(), nullptr);
    if (!stored) return std::unexpected(Error{ErrorKind::Unavailable, take_message(error)});
    return {};
  }

  std::string describe() const override { return "Secret Service"; }

 private:
  std::expected<std::string, Error> lookup(const EntryName& entry) {
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                  entry.service.c_str(), "username",
                                                  entry.account.c_str(), nullptr);
    if (error) return std::unexpected(Error{ErrorKind::Unavailable, take_message(error)});
    if (!password) {
      return std::unexpected(Error{ErrorKind::NoEntry, "No matching entry found in the Secret Service"});
    }
    std::string text(password);
    secret_password_free(password);  // wipes the copy libsecret made
    return text;
  }

  SecretService* service_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<KeyStore> connect(std::string& why) {
  GError* error = nullptr;
  // Opening a session needs the service itself to answer, not only the bus.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    why = take_message(error);
    return nullptr;
  }
  return std::make_shared<SecretServiceStore>(service);
}

}  // namespace quib::keystore::secret_service
