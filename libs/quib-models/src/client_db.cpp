#include "quib/models/client_db.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quib/changes/journal.hpp"
#include "quib/checks/checks.hpp"
#include "quib/codec/codec.hpp"

namespace quib::models {
namespace {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The failure as SQLite reported it: the primary result code with its name, the extended code
// and SQLite's own message, so a failed COMMIT can be told apart from a busy or full disk.
std::string diagnostic(const database::Error& error) {
  if (error.code == 0) return "Other(" + quote_text(error.text) + ")";
  const int primary = error.code & 0xff;
  const std::string_view name = database::result_code_text(primary);
  // The error's text is SQLite's name of the code, then ": " and its message when they differ.
  std::string_view message = error.text;
  const std::string prefix = std::string(database::result_code_text(error.code)) + ": ";
  if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
  return "SqliteFailure { code: " + std::to_string(primary) + " (" + std::string(name) +
         "), extended_code: " + std::to_string(error.code) + ", message: " + quote_text(message) +
         " }";
}

// The journal row of `payload`: the texts are the codec's, whose writers cannot fail, and the
// tag and id are borrowed from the payload.
changes::JournalEntry journal_entry(const ModelPayload& payload) {
  return {model_tag(payload.model),
          std::visit([](const auto& record) -> std::string_view { return record.id; }, payload.model),
          codec::to_json_text(payload.change), codec::to_json_text(payload.update_source),
          codec::to_json_text(payload)};
}

ModelError folder_of_another_workspace(std::string_view folder_id,
                                       std::string_view workspace_id) {
  return ModelError::generic_error("Folder " + std::string(folder_id) +
                                   " is not in the workspace " + std::string(workspace_id));
}

}  // namespace

std::string ClientDb::folder_placement_text(std::string_view table, std::string_view column) {
  // Read before the write, so a refusal writes nothing: the caller may go on with its other
  // records. Only the workspaces and the folder are read: the rest is no concern of the check.
  const std::string quoted = "\"" + std::string(table) + "\"";
  return "SELECT f.workspace_id, r.workspace_id, r.\"" + std::string(column) +
         "\" FROM (SELECT 1) LEFT JOIN folders AS f ON f.id = ?1 LEFT JOIN " + quoted +
         " AS r ON r.id = ?2";
}

std::expected<std::optional<ModelError>, ModelError> ClientDb::check_folder_placement(
    const database::StatementKey& placement, std::string_view placed_like,
    std::string_view workspace_id, bool keeps_workspace,
    const std::optional<std::string>& folder_id, bool remember) {
  using Refusal = std::optional<ModelError>;
  if (!folder_id || folder_id->empty()) return Refusal();
  auto statement = connection().cached(placement);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  database::Statement& query = **statement;
  if (auto bound = query.bind_unowned_text(1, *folder_id); !bound) {
    return std::unexpected(ModelError::sql_error(std::move(bound.error().text)));
  }
  if (auto bound = query.bind_unowned_text(2, placed_like); !bound) {
    return std::unexpected(ModelError::sql_error(std::move(bound.error().text)));
  }
  auto step = query.step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  QUIB_CHECK(*step);  // the statement gives one row whatever is stored
  const database::Row row = query.row();
  const bool folder_stored = row.type(0) != database::ColumnType::Null;
  const bool row_stored = row.type(1) != database::ColumnType::Null;
  // The workspace the row has once written.
  const std::string placed_in(keeps_workspace && row_stored ? row.text(1) : workspace_id);
  if (!folder_stored) {
    if (remember) unplaced_.emplace(*folder_id, placed_in);
    return Refusal();
  }
  if (row.text(0) == placed_in) return Refusal();
  // Another workspace's folder, which the row already named in its own workspace: the folder
  // was stored after it, and stays missing to it.
  if (row_stored && row.text(1) == placed_in && row.type(2) != database::ColumnType::Null &&
      row.text(2) == *folder_id) {
    return Refusal();
  }
  return Refusal(folder_of_another_workspace(*folder_id, placed_in));
}

std::expected<void, ModelError> ClientDb::check_created_folder(std::string_view folder_id,
                                                               std::string_view workspace_id) {
  for (auto it = unplaced_.lower_bound(std::pair<std::string, std::string>(folder_id, ""));
       it != unplaced_.end() && it->first == folder_id; ++it) {
    if (it->second != workspace_id) {
      return std::unexpected(folder_of_another_workspace(it->first, it->second));
    }
  }
  return {};
}

std::expected<void, ModelError> ClientDb::record_model_change(const ModelPayload& payload) {
  return record_model_changes(std::span(&payload, 1));
}

std::expected<void, ModelError> ClientDb::record_model_changes(
    std::span<const ModelPayload> payloads) {
  if (payloads.empty()) return {};
  if (auto open = db_.transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  auto& connection = db_.transaction().connection();
  // Encoded one statement's worth at a time, so a large batch never holds all its texts at once.
  std::vector<changes::JournalEntry> entries;
  entries.reserve(std::min(changes::kRowsPerInsert, payloads.size()));
  while (!payloads.empty()) {
    const std::size_t rows = std::min(changes::kRowsPerInsert, payloads.size());
    entries.clear();
    for (const ModelPayload& payload : payloads.first(rows)) entries.push_back(journal_entry(payload));
    if (auto appended = changes::append(connection, entries); !appended) {
      return std::unexpected(model_error(std::move(appended.error())));
    }
    payloads = payloads.subspan(rows);
  }
  return {};
}

namespace tx_detail {

std::expected<database::PooledConnection, ModelError> checkout(database::DbPool& write_pool) {
  auto connection = write_pool.get();
  if (!connection) return std::unexpected(model_error(std::move(connection.error())));
  return std::move(*connection);
}

std::expected<database::Transaction, ModelError> begin(database::Connection& connection) {
  auto transaction = database::Transaction::begin(connection);
  if (!transaction) return std::unexpected(model_error(std::move(transaction.error())));
  return std::move(*transaction);
}

std::expected<void, ModelError> commit(database::Transaction& transaction) {
  auto committed = transaction.commit();
  if (committed) return {};
  return std::unexpected(ModelError::generic_error("Failed to commit transaction " +
                                                   diagnostic(committed.error())));
}

std::expected<void, ModelError> rollback(database::Transaction& transaction) {
  auto rolled_back = transaction.rollback();
  if (rolled_back) return {};
  return std::unexpected(ModelError::generic_error("Failed to rollback transaction " +
                                                   diagnostic(rolled_back.error())));
}

std::expected<void, ModelError> run(database::DbPool& write_pool, ChangeSink& changes,
                                    FunctionRef<bool(ClientDb&)> work) {
  auto connection = checkout(write_pool);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Declared after the connection: an escaping exception rolls back before the hand-back.
  auto transaction = begin(connection->get());
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  std::vector<std::vector<ModelPayload>> pending;
  std::vector<std::function<void()>> removals;
  const bool succeeded = [&] {
    ClientDb client(*transaction);
    const bool done = work(client);
    pending = client.take_pending();
    removals = client.take_after_commit();
    return done;
  }();

  if (!succeeded) return rollback(*transaction);
  if (auto committed = commit(*transaction); !committed) return committed;
  if (!pending.empty()) changes.send_runs(std::move(pending));
  // Only now are the rows that owned these bodies gone for good.
  for (auto& removal : removals) removal();
  return {};
}

}  // namespace tx_detail
}  // namespace quib::models
