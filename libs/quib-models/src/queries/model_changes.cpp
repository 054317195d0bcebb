/*
 * Reads the change journal after a given id, in one of two forms: payloads decoded into
 * ModelPayload, or payloads left as checked JSON text with only the update source decoded. A
 * failed journal read fails the whole call, while an unreadable payload or source becomes an error
 * inside its own row, so one bad row does not hide the others. Both forms try the text as stored
 * first and repair its UTF-8 only after a failure. Pruning works on a ClientDb and insists on an
 * open transaction; the reads need only a reader.
 */
#include "quib/models/queries/model_changes.hpp"

#include <functional>
#include <variant>
#include <vector>

#include "quib/changes/journal.hpp"
#include "quib/codec/codec.hpp"
#include "quib/codec/text_reader.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::models {

namespace {

// Words a decoding fault by its column: index 2 is the payload, 3 the update source.
ModelError unreadable_column(int index, const codec::Error& error) {
  return ModelError::sql_error("Conversion error from type Text at index: " + std::to_string(index) +
                               ", " + error.message());
}

// The payload's text checked as JSON without building anything; only a fault is read again, as
// a ModelPayload, for the reason list_model_changes_since would give.
std::expected<void, ModelError> check_payload(std::string_view text) {
  codec::TextReader reader(text);
  if (reader.skip_value() && reader.finish()) return {};
  auto payload = codec::from_json_text<ModelPayload>(text);
  // The full decode has the last word: text the quick scan rejected still passes if it decodes.
  // The other way round, well-formed JSON that does not fit ModelPayload passes the scan and is
  // never decoded here.
  if (payload) return {};
  return std::unexpected(unreadable_column(2, payload.error()));
}

}  // namespace

// Gives one result for each journal row read, in the same order. A row with an unreadable payload
// keeps its id and time, so a caller can still move its position past it.
std::expected<std::vector<ModelChangeRow>, ModelError> list_model_changes_since(
    ClientDbReader& db, std::int64_t after_id, std::int64_t limit) {
  auto read = changes::read_since(db.connection(), after_id, limit);
  if (!read) return std::unexpected(model_error(std::move(read.error())));
  std::vector<ModelChangeRow> rows;
  rows.reserve(read->size());
  for (changes::JournalRow& row : *read) {
    ModelChangeRow change{row.id, std::move(row.created_at), ModelPayload{}};
    auto payload = codec::from_json_text<ModelPayload>(row.payload);
    // A payload an earlier version wrote with a peer's bytes as they came reads with U+FFFD in
    // their place, as the record's own row does; only a payload that fails is scanned for them.
    if (!payload && !codec::is_utf8(row.payload)) {
      // Repairs the text in place and decodes it once more. Bad JSON that is valid UTF-8 never
      // gets here and keeps its first error.
      codec::repair_utf8(row.payload);
      payload = codec::from_json_text<ModelPayload>(row.payload);
    }
    if (payload) {
      change.payload = std::move(*payload);
    } else {
      change.payload = std::unexpected(unreadable_column(2, payload.error()));
    }
    rows.push_back(std::move(change));
  }
  return rows;
}

// With window_payloads false, rows whose source is a window are still listed, but their payloads
// are not asked for.
std::expected<ModelChangeTexts, ModelError> list_model_change_texts_since(
    ClientDbReader& db, std::int64_t after_id, std::int64_t limit, std::size_t max_payload_bytes,
    bool window_payloads) {
  // Each row's source read once: by the page's choice of payloads when it asks, in row order
  // (the row it stopped before comes last), else here.
  std::vector<std::expected<UpdateSource, codec::Error>> sources;
  std::function<bool(std::string_view)> wants_payload;
  if (!window_payloads) {
    // Adds one entry to `sources` per call, and the loop below pairs them with rows by index, so
    // this relies on being called once per row, in row order. A source that cannot be decoded
    // still asks for its payload.
    wants_payload = [&sources](std::string_view text) {
      const auto& source = sources.emplace_back(codec::from_json_text<UpdateSource>(text));
      return !source || !std::holds_alternative<UpdateSourceWindow>(*source);
    };
  }
  auto read = changes::read_page(db.connection(), after_id, limit, max_payload_bytes, wants_payload);
  if (!read) return std::unexpected(model_error(std::move(read.error())));
  ModelChangeTexts out;
  out.cut = read->cut;
  out.rows.reserve(read->rows.size());
  for (std::size_t i = 0; i < read->rows.size(); ++i) {
    changes::JournalRow& row = read->rows[i];
    // If the page returns three rows and stopped before a fourth, `sources` holds four entries and
    // the last goes unused. With window_payloads true it is empty, and each source is decoded
    // here.
    auto source = i < sources.size() ? std::move(sources[i]) : codec::from_json_text<UpdateSource>(row.update_source);
    ModelChangeText change{row.id, std::move(row.created_at), std::move(row.payload), UpdateSource{}};
    // A payload that was not read has no text to check, so it counts as good.
    auto checked = row.payload_read ? check_payload(change.payload_json) : std::expected<void, ModelError>();
    if (!checked && !codec::is_utf8(change.payload_json)) {
      codec::repair_utf8(change.payload_json);
      checked = check_payload(change.payload_json);
    }
    // A payload fault takes precedence over a source fault. Both are reported through
    // update_source, the field here that can hold an error; payload_json keeps its text either
    // way.
    if (!checked) {
      change.update_source = std::unexpected(std::move(checked.error()));
    } else if (!source) {
      change.update_source = std::unexpected(unreadable_column(3, source.error()));
    } else {
      change.update_source = std::move(*source);
    }
    out.rows.push_back(std::move(change));
  }
  return out;
}

std::expected<std::int64_t, ModelError> last_model_change_id(ClientDbReader& db) {
  auto last = changes::last_id(db.connection());
  if (!last) return std::unexpected(model_error(std::move(last.error())));
  return *last;
}

namespace {

// Shared frame for pruning: refuses to run unless the transaction is open, calls `prune` on that
// transaction's connection and turns a database error into a ModelError. It neither begins nor
// commits anything, which stays with the caller.
template <class Prune>
std::expected<std::int64_t, ModelError> prune_on(ClientDb& db, Prune prune) {
  if (auto open = db.db().transaction().check_open(); !open) {
    return std::unexpected(model_error(std::move(open.error())));
  }
  auto pruned = prune(db.db().transaction().connection());
  if (!pruned) return std::unexpected(model_error(std::move(pruned.error())));
  return *pruned;
}

}  // namespace

std::expected<std::int64_t, ModelError> prune_model_changes_before(ClientDb& db,
                                                                   std::chrono::milliseconds boot_before,
                                                                   std::int64_t limit) {
  return prune_on(db, [&](database::Connection& connection) {
    return changes::prune_before(connection, boot_before, limit);
  });
}

}  // namespace quib::models
