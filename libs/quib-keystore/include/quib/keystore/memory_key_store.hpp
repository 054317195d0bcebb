// A key store in memory for tests, which can be told to fail: every call, or the next reads or
// writes, with a given error.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "quib/keystore/key_store.hpp"

namespace quib::keystore {

class MemoryKeyStore final : public KeyStore {
 public:
  [[nodiscard]] std::expected<std::string, Error> get(const EntryName& entry) override;
  [[nodiscard]] std::expected<void, Error> add(const EntryName& entry,
                                               std::string_view secret) override;
  std::string describe() const override { return "memory"; }

  // Sets an entry whatever it held (a test's planted secret).
  void put(const EntryName& entry, std::string secret);
  std::optional<std::string> peek(const EntryName& entry) const;
  // Reads (or writes) fail with `error` from now on, until cleared with std::nullopt.
  void fail_reads(std::optional<Error> error);
  void fail_writes(std::optional<Error> error);
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
  int reads_ = 0;
};

}  // namespace quib::keystore
