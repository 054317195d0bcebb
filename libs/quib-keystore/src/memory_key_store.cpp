/*
 * Secrets sit in a map keyed by service and account, under one mutex that also guards the injected
 * errors and the read count. get and add check the name, then the injected error, then the map;
 * put and peek go straight to the map, even while failures are set.
 */
#include "quib/keystore/memory_key_store.hpp"

namespace quib::keystore {

std::expected<std::string, Error> MemoryKeyStore::get(const EntryName& entry) {
  if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
  std::lock_guard lock(mutex_);
  // Counted before the injected error and the lookup, so failed and missed reads count too, but a
  // BadEntry name does not.
  ++reads_;
  if (read_error_) return std::unexpected(*read_error_);
  auto found = entries_.find({entry.service, entry.account});
  if (found == entries_.end()) {
    return std::unexpected(Error{ErrorKind::NoEntry, "No matching entry found in memory"});
  }
  return found->second;
}

std::expected<void, Error> MemoryKeyStore::add(const EntryName& entry, std::string_view secret) {
  if (auto checked = check_entry(entry); !checked) return std::unexpected(checked.error());
  std::lock_guard lock(mutex_);
  if (write_error_) return std::unexpected(*write_error_);
  // try_emplace leaves a present secret untouched: adding "a" then "b" under one name keeps "a"
  // and gives Exists.
  auto [where, added] = entries_.try_emplace({entry.service, entry.account}, secret);
  if (!added) return std::unexpected(Error{ErrorKind::Exists, "The key-store entry already exists"});
  return {};
}

void MemoryKeyStore::put(const EntryName& entry, std::string secret) {
  std::lock_guard lock(mutex_);
  // The name is not checked: a secret put under an empty account is visible to peek, while get
  // answers BadEntry.
  entries_[{entry.service, entry.account}] = std::move(secret);
}

std::optional<std::string> MemoryKeyStore::peek(const EntryName& entry) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find({entry.service, entry.account});
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void MemoryKeyStore::fail_reads(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void MemoryKeyStore::fail_writes(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

int MemoryKeyStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace quib::keystore
