#include "quib/models/client_db.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// Journal rows one statement inserts at most.
constexpr std::size_t kJournalRows = 32;

// The journal insert of `rows` rows (1 to kJournalRows), made once for each count.
const database::StatementKey& journal_insert(std::size_t rows) {
  static const std::vector<database::StatementKey> keys = [] {
    std::vector<database::StatementKey> made;
    std::string text = "INSERT INTO model_changes (model, model_id, change, update_source, payload) VALUES ";
    for (std::size_t n = 1; n <= kJournalRows; ++n) {
      if (n > 1) text += ", ";
      text += "(?, ?, ?, ?, ?)";
      made.emplace_back(text);
    }
    return made;
  }();
  return keys[rows - 1];
}

}  // namespace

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
  while (!payloads.empty()) {
    const std::size_t rows = std::min(kJournalRows, payloads.size());
    // Bound without SQLite's copies, so declared before the statement.
    std::vector<database::Value> values;
    values.reserve(rows * 5);
    for (const ModelPayload& payload : payloads.first(rows)) {
      // The codec's writers cannot fail, so there is no JsonError path here.
      values.emplace_back(std::string(model_tag(payload.model)));
      values.emplace_back(std::visit([](const auto& record) { return record.id; }, payload.model));
      values.emplace_back(codec::to_json_text(payload.change));
      values.emplace_back(codec::to_json_text(payload.update_source));
      values.emplace_back(codec::to_json_text(payload));
    }
    auto statement = connection.cached(journal_insert(rows));
    if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto bound = (*statement)->bind_unowned(static_cast<int>(i) + 1, values[i]); !bound) {
        return std::unexpected(ModelError::sql_error(std::move(bound.error().text)));
      }
    }
    if (auto step = (*statement)->step(); !step) {
      return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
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

}  // namespace tx_detail
}  // namespace quib::models
