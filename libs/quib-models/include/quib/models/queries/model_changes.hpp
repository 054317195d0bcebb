// The change journal's reader and its prune on the store's handles (the journal itself is
// quib/changes/journal.hpp, which keeps the payloads as text). The journal row of each write is
// inserted by the write itself (ClientDb::record_model_change); nothing here writes one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/any_model.hpp"
#include "quib/models/client_db.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

struct ModelChangeRow {
  std::int64_t id = 0;
  std::string created_at;  // as stored
  // A row whose payload text no longer reads carries the reason instead, so that one damaged
  // row is skipped by its reader rather than blocking every row after it.
  std::expected<ModelPayload, ModelError> payload;
};

// At most `limit` journal rows whose id is greater than `after_id`, in the order they were
// committed. Fails only when the statement fails; a row whose payload does not read comes back
// with its error.
[[nodiscard]] std::expected<std::vector<ModelChangeRow>, ModelError> list_model_changes_since(
    ClientDbReader& db, std::int64_t after_id, std::int64_t limit);

// A journal row for a reader that passes its payload on as the store wrote it (the codec's
// compact text of a ModelPayload, the form a window is sent), so the record is not read into
// values and written again on its way. Only who caused the write is read.
struct ModelChangeText {
  std::int64_t id = 0;
  std::string created_at;  // as stored
  std::string payload_json;
  // A row whose payload is not JSON, or whose source does not read, carries the reason instead.
  std::expected<UpdateSource, ModelError> update_source;
};

struct ModelChangeTexts {
  std::vector<ModelChangeText> rows;
  // Whether the read stopped at its byte budget, leaving rows for the next read.
  bool cut = false;
};

// At most `limit` journal rows whose id is greater than `after_id`, in commit order, stopping before the row whose
// payload would bring the payloads read past `max_payload_bytes` (the first is always read).
// With `window_payloads` false, a row a window caused comes with its source and an empty
// payload, neither read nor counted: for a reader that passes over those rows. Fails only when
// the statement fails.
[[nodiscard]] std::expected<ModelChangeTexts, ModelError> list_model_change_texts_since(
    ClientDbReader& db, std::int64_t after_id, std::int64_t limit, std::size_t max_payload_bytes,
    bool window_payloads = true);

// The newest journal row's id, 0 for an empty journal.
[[nodiscard]] std::expected<std::int64_t, ModelError> last_model_change_id(ClientDbReader& db);

// Deletes at most `limit` journal rows written before `boot_before` on the boot's clock (see
// changes::boot_clock_now); gives how many. Not journalled. Takes the write handle: a reader
// cannot prune.
[[nodiscard]] std::expected<std::int64_t, ModelError> prune_model_changes_before(
    ClientDb& db, std::chrono::milliseconds boot_before, std::int64_t limit);

}  // namespace quib::models
