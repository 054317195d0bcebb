// A reader's position in the change journal, kept apart from the row type so that the journal's
// readers need not see the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quib::changes {

// A row lies after the cursor when its id is greater. Ids follow the commits (one write
// connection, and AUTOINCREMENT never gives an id twice), where `created_at` follows the system
// clock, which steps back (NTP, a resume) and would hide every row written until it caught up.
struct ModelChangeCursor {
  std::int64_t id = 0;
  bool operator==(const ModelChangeCursor&) const = default;
};

}  // namespace quib::changes
