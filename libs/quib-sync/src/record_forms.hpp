// Synced records to and from the value tree, driven by the records' own field tables: the keys,
// their order and the defaults of missing keys are the tables'; this file adds only the sync
// forms of each member type (null reads as an empty list, map or default setting; texts must be
// texts; failures name their path).
#pragma once

#include <expected>

#include "quib/codec/codec.hpp"
#include "value_tree.hpp"

namespace quib::sync::detail {

// A mapping with the record's keys in table order.
Node record_node(const codec::Schema& schema, const void* record);
// Reads the keys of a mapping into a record that holds its defaults; keys the record does not
// have are skipped, a key that is not text fails. Tags on the node are looked through.
[[nodiscard]] std::expected<void, ReadFailure> read_record_fields(const Node& map,
                                                                  const codec::Schema& schema,
                                                                  void* record);
// Whether every member of the table, and of the records inside it, has a sync form.
bool has_sync_forms(const codec::Schema& schema);

template <codec::Record R>
Node record_node(const R& record) {
  return record_node(codec::schema_of<R>(), &record);
}

}  // namespace quib::sync::detail
