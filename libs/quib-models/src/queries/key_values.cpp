// The application's key-value store: JSON texts under a namespace and a key, read and written
// through typed helpers. Every write is a journalled record write. The table has no unique
// constraint on (namespace, key); the lookup-then-write inside one immediate transaction is
// what keeps the pair unique.
#include "quib/models/queries/key_values.hpp"

#include <string>

#include "quib/codec/codec.hpp"
#include "quib/models/queries/record_writes.hpp"
#include "bind.hpp"
#include "quib/models/log.hpp"

namespace quib::models {
namespace {

spdlog::logger& kv_log() { return query_log("key_values"); }

// The stored value read as T, or the fallback with `what` and the reader's error logged.
template <class T>
T parse_or(const std::optional<KeyValue>& stored, T fallback, const char* what) {
  // A pair that was never stored is an ordinary case and gives the fallback without a log line.
  // Only a stored text that cannot be read as T is logged, and the stored row is left as it is.
  if (!stored) return fallback;
  auto parsed = codec::from_json_text<T>(stored->value);
  if (parsed) return std::move(*parsed);
  kv_log().error("Failed to parse {} key value: {}", what, parsed.error().message());
  return fallback;
}

}  // namespace

// Lists every namespace together. There is no ORDER BY, so the order of the rows is not promised.
std::expected<std::vector<KeyValue>, ModelError> list_key_values(ClientDbReader& db) {
  static const database::StatementKey kAll("SELECT * FROM key_values WHERE id IS NOT NULL");
  auto statement = db.connection().cached(kAll);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  return DbContext::collect_rows<KeyValue>(**statement);
}

// The two layers of the result mean different things: an error is a failed read, an empty optional
// is a pair that is not stored. set_key_value and delete_key_value depend on this difference to
// choose what to do.
std::expected<std::optional<KeyValue>, ModelError> get_key_value(ClientDbReader& db,
                                                                 std::string_view namespace_,
                                                                 std::string_view key) {
  static const database::StatementKey kPair(
      "SELECT * FROM key_values WHERE namespace = ?1 AND key = ?2");
  auto statement = db.connection().cached(kPair);
  if (!statement) return std::unexpected(ModelError::sql_error(std::move(statement.error().text)));
  database::Statement& query = **statement;
  if (auto bound = queries::bind_all(query, {std::string(namespace_), std::string(key)}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // Only the first row is taken, without a look for a second one. This relies on the pair being
  // unique, which the writes have to maintain.
  auto step = query.step();
  if (!step) return std::unexpected(ModelError::sql_error(std::move(step.error().text)));
  if (!*step) return std::optional<KeyValue>();
  auto record = from_row<KeyValue>(query.row());
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<KeyValue>(std::move(*record));
}

// The fallback covers a missing pair and an unreadable value, but not a failed lookup, which is
// returned as an error. The same holds for the int and date readers below.
std::expected<std::string, ModelError> get_key_value_string(ClientDbReader& db,
                                                            std::string_view namespace_,
                                                            std::string_view key,
                                                            std::string_view fallback) {
  auto stored = get_key_value(db, namespace_, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return parse_or<std::string>(*stored, std::string(fallback), "string");
}

// The fallback is returned but not stored, so a later read of a missing pair may pass a different
// one.
std::expected<std::int32_t, ModelError> get_key_value_int(ClientDbReader& db,
                                                          std::string_view namespace_,
                                                          std::string_view key,
                                                          std::int32_t fallback) {
  auto stored = get_key_value(db, namespace_, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return parse_or<std::int32_t>(*stored, fallback, "int");
}

// Reads the text through the same codec that set_key_value_date writes it with, so the two must
// change together.
std::expected<DateTime, ModelError> get_key_value_date(ClientDbReader& db,
                                                       std::string_view namespace_,
                                                       std::string_view key,
                                                       const DateTime& fallback) {
  auto stored = get_key_value(db, namespace_, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return parse_or<DateTime>(*stored, fallback, "date");
}

// `value` must already be JSON text: it is stored as given, without a check, and bad text only
// shows up when a typed reader falls back. The typed setters below do the encoding, so they are
// the easier way in.
std::expected<Upserted<KeyValue>, ModelError> set_key_value(ClientDb& db,
                                                            std::string_view namespace_,
                                                            std::string_view key, std::string value,
                                                            const UpdateSource& source) {
  // The lookup goes through the same handle as the write. Were they split over two transactions,
  // another writer could add the pair in between, and both would create a row.
  auto found = get_key_value(db, namespace_, key);
  if (!found) return std::unexpected(std::move(found.error()));
  const bool created = !found->has_value();
  KeyValue record;
  if (created) {
    record.namespace_ = std::string(namespace_);
    record.key = std::string(key);
  } else {
    // The found record is reused whole, so its id and other fields stay and the write goes to the
    // same row. A new record gets only its namespace, key and value here and keeps the defaults
    // elsewhere.
    record = std::move(**found);
  }
  record.value = std::move(value);
  auto stored = upsert_key_value(db, record, source);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // `created` was settled by the lookup, before the write, since the stored record alone does not
  // tell an insert from an update.
  return Upserted<KeyValue>{std::move(*stored), created};
}

std::expected<Upserted<KeyValue>, ModelError> set_key_value_string(ClientDb& db,
                                                                   std::string_view namespace_,
                                                                   std::string_view key,
                                                                   std::string_view value,
                                                                   const UpdateSource& source) {
  // Encoding adds the quotes and escapes that JSON needs: the text abc is stored as "abc", quotes
  // included. Stored bare, it would not be valid JSON, and get_key_value_string would give its
  // fallback.
  return set_key_value(db, namespace_, key, codec::to_json_text(std::string(value)), source);
}

std::expected<Upserted<KeyValue>, ModelError> set_key_value_int(ClientDb& db,
                                                                std::string_view namespace_,
                                                                std::string_view key,
                                                                std::int32_t value,
                                                                const UpdateSource& source) {
  // Decimal digits with an optional minus sign are already a valid JSON number, so -5 is stored as
  // -5 and needs no codec.
  return set_key_value(db, namespace_, key, std::to_string(value), source);
}

std::expected<Upserted<KeyValue>, ModelError> set_key_value_date(ClientDb& db,
                                                                 std::string_view namespace_,
                                                                 std::string_view key,
                                                                 const DateTime& value,
                                                                 const UpdateSource& source) {
  return set_key_value(db, namespace_, key, codec::to_json_text(value), source);
}

// Deleting a pair that is not stored succeeds and writes nothing, so repeating a delete is
// harmless.
std::expected<void, ModelError> delete_key_value(ClientDb& db, std::string_view namespace_,
                                                 std::string_view key, const UpdateSource& source) {
  auto found = get_key_value(db, namespace_, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  // The journalled delete takes the whole record rather than the pair, which is why the row is
  // read first.
  if (auto deleted = db.delete_row(**found, source); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

}  // namespace quib::models
