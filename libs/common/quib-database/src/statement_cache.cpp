// The statement cache and the handles it lends. A loan is numbered; a handle is live while its
// number is the entry's, so taking a loan back (at the end of a check-out) revokes the handle
// with one atomic store and no lock, and a revoked handle never reaches the connection again.
#include "statement_cache.hpp"

#include <sqlite3.h>

#include <utility>

#include "quib/checks/checks.hpp"

namespace quib::database {
namespace detail {

void EntryList::push_front(CacheEntry& entry) {
  entry.prev = nullptr;
  entry.next = head_;
  (head_ != nullptr ? head_->prev : tail_) = &entry;
  head_ = &entry;
  ++size_;
}

void EntryList::unlink(CacheEntry& entry) {
  QUIB_CHECK(size_ > 0);
  (entry.prev != nullptr ? entry.prev->next : head_) = entry.next;
  (entry.next != nullptr ? entry.next->prev : tail_) = entry.prev;
  entry.prev = nullptr;
  entry.next = nullptr;
  --size_;
}

// What the cache relies on: an entry is on exactly one list, the idle list (loan 0) or the
// loans; only kept entries (those an index holds) go idle, and the indexes hold at most
// kStatementCacheCapacity entries. A statement lent twice would be stepped by two borrowers at
// once; one idle but not kept would never be finalized.

std::optional<CachedStatement> StatementCache::take(std::string_view sql) {
  const auto found = by_text_.find(sql);
  if (found == by_text_.end() || found->second->loan.load(std::memory_order_relaxed) != 0) {
    return std::nullopt;
  }
  idle_.unlink(*found->second);
  return lend(*found->second, found->second);
}

std::optional<CachedStatement> StatementCache::take(std::uint64_t key) {
  const auto found = by_key_.find(key);
  if (found == by_key_.end() || found->second->loan.load(std::memory_order_relaxed) != 0) {
    return std::nullopt;
  }
  idle_.unlink(*found->second);
  return lend(*found->second, found->second);
}

CachedStatement StatementCache::lend(std::string_view sql, Statement statement) {
  auto entry = make_entry(std::move(statement));
  // A text found here is on loan: this statement serves the one use.
  if (!by_text_.contains(sql) && make_room()) {
    entry->text = &by_text_.emplace(std::string(sql), entry).first->first;
  }
  return lend(*entry, entry);
}

CachedStatement StatementCache::lend(std::uint64_t key, Statement statement) {
  auto entry = make_entry(std::move(statement));
  if (!by_key_.contains(key) && make_room()) {
    by_key_.emplace(key, entry);
    entry->key = key;
  }
  return lend(*entry, entry);
}

std::shared_ptr<CacheEntry> StatementCache::make_entry(Statement statement) {
  auto entry = std::make_shared<CacheEntry>(std::move(statement));
  entry->cache = this;
  return entry;
}

CachedStatement StatementCache::lend(CacheEntry& entry, std::shared_ptr<CacheEntry> owner) {
  QUIB_CHECK(entry.loan.load(std::memory_order_relaxed) == 0 && entry.cache == this);
  QUIB_CHECK(by_text_.size() + by_key_.size() <= kStatementCacheCapacity);
  loaned_.push_front(entry);
  const std::uint64_t loan = ++entry.loans;
  entry.loan.store(loan, std::memory_order_release);
  return CachedStatement(std::move(owner), loan);
}

bool StatementCache::make_room() {
  if (by_text_.size() + by_key_.size() < kStatementCacheCapacity) return true;
  CacheEntry* oldest = idle_.back();
  if (oldest == nullptr) return false;  // every kept statement is on loan
  idle_.unlink(*oldest);
  forget(*oldest);
  return true;
}

void StatementCache::forget(CacheEntry& entry) {
  // Finalized here, by the connection's thread: a revoked handle may keep the entry alive
  // and drop it on any thread.
  entry.statement.finalize();
  if (entry.text != nullptr) {
    const auto found = by_text_.find(*entry.text);
    QUIB_CHECK(found != by_text_.end());
    entry.text = nullptr;
    by_text_.erase(found);  // may free the entry
  } else if (entry.key != 0) {
    by_key_.erase(std::exchange(entry.key, 0));
  }
}

void StatementCache::give_back(CacheEntry& entry) {
  // Only the one who swapped the loan number back to 0 gets here.
  QUIB_CHECK(entry.loan.load(std::memory_order_relaxed) == 0 && entry.cache == this);
  // Reset first: a statement left mid-step would keep its read transaction open, and bindings
  // may point at the borrower's values.
  entry.statement.reset();
  loaned_.unlink(entry);
  if (entry.kept()) {
    idle_.push_front(entry);
  } else {
    entry.statement.finalize();
  }
}

void StatementCache::take_back_loans() {
  while (CacheEntry* entry = loaned_.front()) {
    if (entry->loan.exchange(0, std::memory_order_acq_rel) != 0) {
      give_back(*entry);
    } else {
      loaned_.unlink(*entry);
    }
  }
  QUIB_CHECK(loaned_.size() == 0);
}

void StatementCache::close() {
  take_back_loans();
  while (CacheEntry* entry = idle_.back()) {
    idle_.unlink(*entry);
    forget(*entry);
  }
  // Every kept entry was idle or came back from its loan, so none is left to finalize later.
  QUIB_CHECK(by_text_.empty() && by_key_.empty() && idle_.size() == 0);
}

bool StatementCache::is_idle(std::string_view sql) const {
  const auto found = by_text_.find(sql);
  return found != by_text_.end() && found->second->loan.load(std::memory_order_relaxed) == 0;
}

bool StatementCache::is_idle(std::uint64_t key) const {
  const auto found = by_key_.find(key);
  return found != by_key_.end() && found->second->loan.load(std::memory_order_relaxed) == 0;
}

}  // namespace detail

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : entry_(std::move(other.entry_)), loan_(other.loan_) {}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    give_back();
    entry_ = std::move(other.entry_);
    loan_ = other.loan_;
  }
  return *this;
}

CachedStatement::~CachedStatement() { give_back(); }

bool CachedStatement::is_revoked() const {
  return entry_ == nullptr || entry_->loan.load(std::memory_order_acquire) != loan_;
}

Statement& CachedStatement::operator*() {
  if (!is_revoked()) return entry_->statement;
  // Stands for the statement taken back: no SQLite statement, so every call is refused.
  thread_local Statement revoked(nullptr, nullptr);
  return revoked;
}

void CachedStatement::give_back() {
  if (entry_ == nullptr) return;
  const std::shared_ptr<detail::CacheEntry> entry = std::move(entry_);
  std::uint64_t loan = loan_;
  if (entry->loan.compare_exchange_strong(loan, 0, std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
    entry->cache->give_back(*entry);
  }
}

}  // namespace quib::database
