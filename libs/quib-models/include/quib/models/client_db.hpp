// The two handles of db.sqlite's record queries. `ClientDbReader` reads: it runs on a read-pool
// connection of its own (QueryManager::connect) or inside a write transaction. `ClientDb` is the
// context of one open write transaction and adds the journalled writes: every one changes the
// record's row, adds its `model_changes` row and queues its payload, all on the transaction's
// connection. `with_tx` runs a work in such a transaction and hands the queued payloads to the
// change sink only once COMMIT has succeeded, so nobody hears of a write that was rolled back.
// The queries themselves are free functions by concern in quib/models/queries/; a read takes the
// reader and a write the ClientDb, so a read context cannot write.
#pragma once

#include <algorithm>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quib/database/pool.hpp"
#include "quib/database/transaction.hpp"
#include "quib/models/any_model.hpp"
#include "quib/models/change_channel.hpp"
#include "quib/models/db_context.hpp"
#include "quib/models/error.hpp"
#include "quib/models/function_ref.hpp"

namespace quib::models {

class ClientDbReader {
 public:
  // Owns a read-pool connection and hands it back when dropped.
  explicit ClientDbReader(database::PooledConnection connection)
      : owned_(std::make_unique<DbContext>(std::move(connection))), db_(owned_.get()) {}
  ClientDbReader(ClientDbReader&&) noexcept = default;
  ClientDbReader& operator=(ClientDbReader&&) noexcept = default;

  DbContext& db() { return *db_; }
  // The context's connection, for the few reads that run a statement of their own (key values,
  // the journal, import source resources). A read-pool connection refuses every write.
  database::Connection& connection() { return db_->connection(); }

 protected:
  // Reads through a context that the derived class owns.
  explicit ClientDbReader(DbContext& borrowed) : db_(&borrowed) {}

 private:
  std::unique_ptr<DbContext> owned_;
  DbContext* db_;
};

// The payloads a write transaction queued, in write order, kept in runs of at most kRun: a
// payload is as wide as the widest record, and an import queues tens of thousands, which one
// list would hold in a block grown by doubling (twice over while it moves).
class PendingPayloads {
 public:
  static constexpr std::size_t kRun = 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(ModelPayload payload) {
    if (runs_.empty() || runs_.back().size() == kRun) {
      runs_.emplace_back();
      runs_.back().reserve(kRun);
    }
    runs_.back().push_back(std::move(payload));
    ++size_;
  }
  // A run made whole elsewhere (a timeline's entries) is kept as it is.
  void push_run(std::vector<ModelPayload> run) {
    if (run.empty()) return;
    size_ += run.size();
    runs_.push_back(std::move(run));
  }
  std::vector<std::vector<ModelPayload>> take_runs() {
    size_ = 0;
    return std::exchange(runs_, {});
  }

 private:
  std::vector<std::vector<ModelPayload>> runs_;  // none empty
  std::size_t size_ = 0;
};

// The column naming the folder a record lies in: an environment's `parent_id`, which every
// lookup of a folder's environment reads whatever `parent_model` says, else `folder_id`.
template <class T>
inline constexpr std::string_view kFolderColumnOf =
    std::is_same_v<T, Environment> ? std::string_view("parent_id") : std::string_view("folder_id");

class ClientDb : public ClientDbReader {
 public:
  // Borrows a write transaction that is already open.
  explicit ClientDb(database::Transaction& transaction)
      : ClientDbReader(static_cast<DbContext&>(db_)), db_(transaction) {}
  ClientDb(const ClientDb&) = delete;
  ClientDb& operator=(const ClientDb&) = delete;
  ClientDb(ClientDb&&) = delete;
  ClientDb& operator=(ClientDb&&) = delete;

  DbWriteContext& db() { return db_; }

  // The payloads of the journalled writes so far, in write order.
  const PendingPayloads& pending() const { return pending_; }
  std::vector<std::vector<ModelPayload>> take_pending() { return pending_.take_runs(); }

  // Stores the record and journals it; gives the row as stored (a new id for an empty one, the
  // timestamps the upsert chose). The record row goes first, then the journal row, and the
  // payload is queued only once both are written. A failed journal insert leaves the record row
  // to the transaction's rollback.
  //
  // A record that lies in a folder (a folder, a request, an environment naming its folder) must
  // lie in one of its own workspace, else it would be deleted with that folder and render its
  // variables: the write is refused ("Folder {id} is not in the workspace {workspace}") before
  // anything is written, and the caller may go on or roll back. The workspace judged is the
  // row's, since a folder or environment keeps its stored one whatever the record says. A folder
  // not stored yet is allowed (an import or a sync writes requests before folders), and the
  // folder, when this transaction then stores it, must be of the same workspace as what it
  // already holds. A row that already names a folder which another workspace stored later may
  // keep naming it: the folder is missing to it, as to every reader of the folder tree, and a
  // save must not be refused for a write of someone else's.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> upsert(const T& record, const UpdateSource& source) {
    return upsert_placed(record, record.id, source);
  }

  // Stores `copy`, a new record (empty id) made from the stored record `original_id` (a
  // duplicate): it may name the folder its original names where upsert would let the original
  // keep it, so that a copy lies beside its original.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> upsert_copy(const T& copy, std::string_view original_id,
                                                         const UpdateSource& source) {
    return upsert_placed(copy, original_id, source);
  }

  // The refusal upsert would give `record` for the folder it names, judged as upsert judges
  // it (none when it would take it); nothing is written or remembered. The error is a failure
  // to read. A caller that stores what it can (a sync) leaves out what this refuses, before
  // writes that would go with it.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::optional<ModelError>, ModelError> placement_refusal(
      const T& record) {
    if constexpr (kLiesInFolder<T>) {
      return check_folder_placement(placement_query<T>(), record.id, record.workspace_id,
                                    kKeepsWorkspace<T>, parent_folder_of(record), false);
    } else {
      return std::optional<ModelError>();
    }
  }

  // Stores new records (a timeline's entries) as upsert does one after the other: the same
  // rows, journal rows and queued payloads, in order. Records, then journal rows, go many to a
  // statement, and the rows are not read back (the stored row is the stamped record). Should an
  // id already be stored, the records from its statement on go through upsert one by one.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::vector<T>, ModelError> insert_new(std::vector<T> records,
                                                                     const UpdateSource& source) {
    if (auto stored = insert_new_rows(records, source, Keep::copies); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return records;
  }

  // As insert_new, for a caller that takes nothing back: each stored record moves into its
  // queued payload instead of being copied there (a stream's messages may be megabytes each).
  // Gives how many were stored, all of them.
  template <TableRecord T>
  [[nodiscard]] std::expected<std::size_t, ModelError> insert_new_given(std::vector<T> records,
                                                                        const UpdateSource& source) {
    if (auto stored = insert_new_rows(records, source, Keep::none); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return records.size();
  }

  // Removes the row with the record's id and journals the record as passed; a row that is
  // already gone is journalled and announced all the same. Rows that the schema's cascades
  // remove along with it are not journalled.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> delete_row(const T& record,
                                                        const UpdateSource& source) {
    if (auto removed = db_.delete_record(record); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto journalled = journal_removed(T(record), source); !journalled) {
      return std::unexpected(std::move(journalled.error()));
    }
    return record;
  }

  // Journals and queues a record whose row a statement of the caller's has already removed (a
  // delete of several rows at once), as delete_row does for the row it removes itself.
  template <TableRecord T>
  [[nodiscard]] std::expected<void, ModelError> journal_removed(T record,
                                                                const UpdateSource& source) {
    ModelPayload payload{AnyModel(std::in_place_type<T>, std::move(record)), source,
                         ModelChangeDelete{}};
    if (auto journalled = record_model_change(payload); !journalled) {
      return std::unexpected(std::move(journalled.error()));
    }
    pending_.push(std::move(payload));
    return {};
  }

  // Inserts the journal row of `payload` (change, source and payload as compact JSON); queues
  // nothing. SqlError when the insert fails.
  [[nodiscard]] std::expected<void, ModelError> record_model_change(const ModelPayload& payload);
  // The journal rows of `payloads` in order, as record_model_change writes each, many to a
  // statement.
  [[nodiscard]] std::expected<void, ModelError> record_model_changes(
      std::span<const ModelPayload> payloads);

  // Body files and request-body chunks live outside db.sqlite, so their removal cannot roll
  // back with the transaction. The operations that drop them queue it here; with_tx runs it once
  // COMMIT has succeeded and drops it on a rollback.

  // Runs `removal` after this transaction commits (never after a rollback). It must only borrow
  // what outlives the with_tx call, and report its own failures: it cannot fail the write.
  void after_commit(std::function<void()> removal) { after_commit_.push_back(std::move(removal)); }
  std::vector<std::function<void()>> take_after_commit() { return std::exchange(after_commit_, {}); }

 private:
  enum class Keep : std::uint8_t { copies, none };

  // insert_new's work: with Keep::none the inserted records are moved out into their payloads,
  // and `records` keeps only those that went through upsert.
  template <TableRecord T>
  [[nodiscard]] std::expected<void, ModelError> insert_new_rows(std::vector<T>& records,
                                                                const UpdateSource& source, Keep keep) {
    static_assert(!kLiesInFolder<T>,
                  "a record in a folder is stored through upsert, which checks its folder");
    auto inserted = db_.insert_new(records, source);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    std::vector<ModelPayload> payloads;
    payloads.reserve(*inserted);
    for (std::size_t i = 0; i < *inserted; ++i) {
      AnyModel model = keep == Keep::copies ? AnyModel(std::in_place_type<T>, records[i])
                                            : AnyModel(std::in_place_type<T>, std::move(records[i]));
      payloads.push_back({std::move(model), source, ModelChangeUpsert{true}});
    }
    if (auto journalled = record_model_changes(payloads); !journalled) {
      return std::unexpected(std::move(journalled.error()));
    }
    // Payloads are wide: a run's are handed over whole, not moved one by one into another list.
    pending_.push_run(std::move(payloads));
    for (std::size_t i = *inserted; i < records.size(); ++i) {
      auto stored = upsert(records[i], source);
      if (!stored) return std::unexpected(std::move(stored.error()));
      records[i] = std::move(*stored);
    }
    return {};
  }

  // The folder a record lies in, the value of its kFolderColumnOf column.
  template <class T>
  static constexpr bool kLiesInFolder =
      requires(const T& record) { record.folder_id; } || std::is_same_v<T, Environment>;
  template <class T>
  static const std::optional<std::string>& parent_folder_of(const T& record) {
    if constexpr (std::is_same_v<T, Environment>) {
      return record.parent_id;
    } else {
      return record.folder_id;
    }
  }

  // Whether a stored row keeps its workspace whatever the record says (an update does not set it).
  template <class T>
  static constexpr bool kKeepsWorkspace =
      std::ranges::find(T::kind.update_columns, std::string_view("workspace_id")) ==
      T::kind.update_columns.end();

  // `placed_like` is the row whose folder the record may keep: its own, or a copy's original.
  template <TableRecord T>
  [[nodiscard]] std::expected<T, ModelError> upsert_placed(const T& record,
                                                           std::string_view placed_like,
                                                           const UpdateSource& source) {
    if constexpr (kLiesInFolder<T>) {
      const bool copy = placed_like != record.id;
      auto refusal = check_folder_placement(placement_query<T>(), placed_like, record.workspace_id,
                                            kKeepsWorkspace<T> && !copy, parent_folder_of(record),
                                            true);
      if (!refusal) return std::unexpected(std::move(refusal.error()));
      if (*refusal) return std::unexpected(std::move(**refusal));
    }
    auto stored = db_.upsert(record, source);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if constexpr (std::is_same_v<T, Folder>) {
      if (stored->created) {
        if (auto held = check_created_folder(stored->record.id, stored->record.workspace_id); !held) {
          return std::unexpected(std::move(held.error()));
        }
      }
    }
    ModelPayload payload{AnyModel(std::in_place_type<T>, stored->record), source,
                         ModelChangeUpsert{stored->created}};
    if (auto journalled = record_model_change(payload); !journalled) {
      return std::unexpected(std::move(journalled.error()));
    }
    pending_.push(std::move(payload));
    return std::move(stored->record);
  }

  // One row: the workspace of the folder ?1, and the workspace and folder of the row ?2 of
  // `table` (NULL where either is not stored).
  static std::string folder_placement_text(std::string_view table, std::string_view column);
  template <class T>
  static const database::StatementKey& placement_query() {
    static const database::StatementKey query(folder_placement_text(T::kind.table, kFolderColumnOf<T>));
    return query;
  }
  // The refusal of `folder_id` when it names a stored folder of another workspace than the one
  // the row will have, unless the row `placed_like` of that workspace already names it;
  // remembers a folder not stored yet when `remember`. `keeps_workspace`: the row
  // `placed_like` is the record's own, whose stored workspace stays.
  [[nodiscard]] std::expected<std::optional<ModelError>, ModelError> check_folder_placement(
      const database::StatementKey& placement, std::string_view placed_like,
      std::string_view workspace_id, bool keeps_workspace,
      const std::optional<std::string>& folder_id, bool remember);
  // Refuses the folder this transaction just created when it already put a record of another
  // workspace under it.
  [[nodiscard]] std::expected<void, ModelError> check_created_folder(std::string_view folder_id,
                                                                     std::string_view workspace_id);

  DbWriteContext db_;
  PendingPayloads pending_;
  std::vector<std::function<void()>> after_commit_;
  // (folder id, workspace id) of the records this transaction put under a folder not stored.
  std::set<std::pair<std::string, std::string>, std::less<>> unplaced_;
};

namespace tx_detail {

// with_tx's transaction around `work` (true when it succeeded), compiled once: the error of
// the checkout, the BEGIN, the ROLLBACK of a failed work or the COMMIT; none when the work
// failed and was rolled back, or succeeded and was committed and announced.
[[nodiscard]] std::expected<void, ModelError> run(database::DbPool& write_pool,
                                                  ChangeSink& changes,
                                                  FunctionRef<bool(ClientDb&)> work);

template <class R>
struct IsModelResult : std::false_type {};
template <class V>
struct IsModelResult<std::expected<V, ModelError>> : std::true_type {};

}  // namespace tx_detail

// Runs `work(ClientDb&)`, which gives std::expected<V, ModelError>, in one immediate transaction
// on the write pool's connection. A failed work is rolled back and its error returned; a
// successful one is committed and its payloads sent to `changes` together, in their runs. The
// connection is held until they have been sent, so transactions never interleave. The
// removals queued with ClientDb::after_commit run last, and only after a successful COMMIT.
template <class Work>
  requires std::invocable<Work&, ClientDb&> &&
           tx_detail::IsModelResult<std::invoke_result_t<Work&, ClientDb&>>::value
std::invoke_result_t<Work&, ClientDb&> with_tx(database::DbPool& write_pool, ChangeSink& changes,
                                               Work&& work) {
  std::optional<std::invoke_result_t<Work&, ClientDb&>> result;
  auto step = [&](ClientDb& client) {
    result.emplace(std::invoke(work, client));
    return result->has_value();
  };
  if (auto ran = tx_detail::run(write_pool, changes, step); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return std::move(*result);
}

}  // namespace quib::models
