// A reader's position in the change journal, kept apart from the row type so that the journal's
// readers need not see the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quib::changes {

// The journal's own time form, "%Y-%m-%d %H:%M:%f" in UTC, for the current time. Text order of
// this form is time order.
std::string journal_time_now();
// The same form for any moment.
std::string journal_time(std::chrono::system_clock::time_point time);

// A row lies after the cursor when its `created_at` sorts after the cursor's, or is equal and
// its id is greater.
struct ModelChangeCursor {
  std::string created_at;
  std::int64_t id = 0;
  bool operator==(const ModelChangeCursor&) const = default;
};

}  // namespace quib::changes
