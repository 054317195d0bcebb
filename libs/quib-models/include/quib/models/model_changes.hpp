// The change journal as its readers see it: one read-back row of `model_changes` and the
// position a reader has reached. The writers live in ClientDb; this header only names the types.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quib/models/any_model.hpp"
#include "quib/models/change_cursor.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

struct ModelChangeRow {
  std::int64_t id = 0;
  std::string created_at;  // as stored
  // A row whose payload text no longer reads carries the reason instead, so that one damaged
  // row is skipped by its reader rather than blocking every row after it.
  std::expected<ModelPayload, ModelError> payload;
};


}  // namespace quib::models
