// The launch history: once per run, which version runs, which ran before, whether this is the
// first run after an update, since when this version and this installation are in use, and how
// many times the application has started. Counters live in the key-value store ("analytics");
// the record is kept for the rest of the run. Log target quib_app_client::history.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quib/app_client/app_error.hpp"
#include "quib/codec/date_time.hpp"
#include "quib/codec/schema.hpp"
#include "quib/shell/app.hpp"

namespace quib::app_client::history {

struct LaunchEventInfo {
  std::string current_version;
  std::string previous_version;  // empty when none is known
  bool launched_after_update = false;
  codec::DateTime version_since;  // UTC
  codec::DateTime user_since;     // UTC: when the settings record was made
  std::int32_t num_launches = 0;
  bool operator==(const LaunchEventInfo&) const = default;
};
const codec::RecordSchema<LaunchEventInfo>& record_schema(const LaunchEventInfo*);

// This run's record: computed and stored by the first caller (the others wait for it), the same
// record afterwards. A failed computation stores nothing, and the next caller tries again.
// Blocking (database work).
[[nodiscard]] std::expected<LaunchEventInfo, AppError> record_launch(const shell::App& app);

// The record with `version` as the running one; what record_launch does with the program's.
[[nodiscard]] std::expected<LaunchEventInfo, AppError> record_launch_of(const shell::App& app,
                                                                        const std::string& version);

}  // namespace quib::app_client::history
