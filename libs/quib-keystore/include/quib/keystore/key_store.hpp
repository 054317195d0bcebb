// The operating system's key store as the rest of Quib sees it: named entries (a service and an
// account) holding one secret text each. The platform store is the Secret Service when one
// answers on the session bus, else a key file in the data directory. Only reads and first
// writes are offered: nothing in Quib replaces or removes a secret, so a stored key can never be
// lost to a race between two writers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quib::keystore {

struct EntryName {
  std::string service;
  std::string account;
  bool operator==(const EntryName&) const = default;
};

enum class ErrorKind : std::uint8_t {
  NoEntry,      // the entry does not exist
  BadEntry,     // the name cannot name an entry (empty service or account)
  Exists,       // a first write found the entry already there; it is left as it is
  Unavailable,  // the store cannot be read or written
};

struct Error {
  ErrorKind kind;
  std::string message;  // never holds a secret
  bool operator==(const Error&) const = default;
};

// Thread-safe: implementations serialise their own access.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The entry's secret; NoEntry when there is none.
  [[nodiscard]] virtual std::expected<std::string, Error> get(const EntryName& entry) = 0;
  // Stores the secret of an entry that does not exist yet; Exists when it does.
  [[nodiscard]] virtual std::expected<void, Error> add(const EntryName& entry,
                                                       std::string_view secret) = 0;
  // What backs the store, for the log: "Secret Service" or the key file's path.
  virtual std::string describe() const = 0;
};

// BadEntry for a name that cannot name an entry; shared by every store.
[[nodiscard]] std::expected<void, Error> check_entry(const EntryName& entry);

// The key file's name inside the data directory.
inline constexpr std::string_view kKeyFileName = "keystore.json";

// A key file at `path` (made with mode 0600 on the first write, replaced whole by a rename).
std::shared_ptr<KeyStore> open_key_file(std::filesystem::path path);

enum class Backend : std::uint8_t { Automatic, SecretService, KeyFile };

// The platform store. `Automatic` asks the Secret Service at the first use and keeps the key
// file in `data_dir` when none answers; the choice then holds for the run.
std::shared_ptr<KeyStore> open_platform_key_store(const std::filesystem::path& data_dir,
                                                  Backend backend = Backend::Automatic);

// The backend named by QUIB_KEY_STORE ("file", "secret-service"); Automatic otherwise.
Backend backend_from_environment();

}  // namespace quib::keystore
