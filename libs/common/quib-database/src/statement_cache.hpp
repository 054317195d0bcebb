// A connection's statement cache: statements found by text or key, least recently used evicted
// first, and a list of those on loan so that a check-out's end can take them back. Used by the
// thread holding the connection only; the one thing another thread may touch is an entry's loan
// number, through a revoked handle. Private to the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quib/database/sqlite.hpp"

namespace quib::database::detail {

class StatementCache;

struct CacheEntry {
  explicit CacheEntry(Statement s) : statement(std::move(s)) {}

  Statement statement;
  // The number of the loan in force, 0 while idle. Whoever swaps it back to 0 takes the
  // statement back: its handle, or the connection's owner revoking the loan.
  std::atomic<std::uint64_t> loan{0};
  std::uint64_t loans = 0;  // loans so far; numbers are never reused
  StatementCache* cache;
  // The index that keeps it; neither for a second statement of a text on loan.
  const std::string* text = nullptr;
  std::uint64_t key = 0;
  // Links in the idle list (most recently used first) or in the list of loans.
  CacheEntry* prev = nullptr;
  CacheEntry* next = nullptr;

  bool kept() const { return text != nullptr || key != 0; }
};

// Entries linked through their own prev/next, so moving one costs no allocation.
class EntryList {
 public:
  void push_front(CacheEntry& entry);
  void unlink(CacheEntry& entry);
  CacheEntry* front() const { return head_; }
  CacheEntry* back() const { return tail_; }
  std::size_t size() const { return size_; }

 private:
  CacheEntry* head_ = nullptr;
  CacheEntry* tail_ = nullptr;
  std::size_t size_ = 0;
};

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // An idle statement of the text or key, lent out; none when it is not cached or on loan.
  std::optional<CachedStatement> take(std::string_view sql);
  std::optional<CachedStatement> take(std::uint64_t key);
  // Lends a statement just prepared, keeping it when there is room.
  CachedStatement lend(std::string_view sql, Statement statement);
  CachedStatement lend(std::uint64_t key, Statement statement);

  // Called by the handle that won the loan back.
  void give_back(CacheEntry& entry);
  void take_back_loans();
  // Revokes every loan and finalizes every statement; the connection closes next.
  void close();

  std::size_t idle_count() const { return idle_.size(); }
  bool is_idle(std::string_view sql) const;
  bool is_idle(std::uint64_t key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  CachedStatement lend(CacheEntry& entry, std::shared_ptr<CacheEntry> owner);
  // A new entry, kept in an index when there is room or an idle one to evict.
  std::shared_ptr<CacheEntry> make_entry(Statement statement);
  bool make_room();
  void forget(CacheEntry& entry);

  std::unordered_map<std::string, std::shared_ptr<CacheEntry>, Hash, std::equal_to<>> by_text_;
  std::unordered_map<std::uint64_t, std::shared_ptr<CacheEntry>> by_key_;
  EntryList idle_;
  EntryList loaned_;
};

}  // namespace quib::database::detail
