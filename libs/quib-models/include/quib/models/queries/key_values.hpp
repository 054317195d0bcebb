// The application's key-value store (JSON texts under a namespace and a key, written as
// journalled records) and each plugin's own keyed storage (plain rows, not records).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/client_db.hpp"

namespace quib::models {

// Every stored key value, in store order. A row that does not read fails the whole list.
[[nodiscard]] std::expected<std::vector<KeyValue>, ModelError> list_key_values(
    ClientDbReader& db);
// None only when no row has the pair; a failed query is an error, never "absent", so that a
// write after it does not store a second row for the same pair.
[[nodiscard]] std::expected<std::optional<KeyValue>, ModelError> get_key_value(
    ClientDbReader& db, std::string_view namespace_, std::string_view key);
// The stored value read as the type; the default when there is none, and also, with an error
// line in the log, when the stored JSON is not of the type. A failed lookup is an error.
[[nodiscard]] std::expected<std::string, ModelError> get_key_value_string(
    ClientDbReader& db, std::string_view namespace_, std::string_view key,
    std::string_view fallback);
[[nodiscard]] std::expected<std::int32_t, ModelError> get_key_value_int(
    ClientDbReader& db, std::string_view namespace_, std::string_view key,
    std::int32_t fallback);
[[nodiscard]] std::expected<DateTime, ModelError> get_key_value_date(
    ClientDbReader& db, std::string_view namespace_, std::string_view key,
    const DateTime& fallback);

// Stores `value` (JSON text) under the pair: a new journalled row the first time (`created`),
// else the found row with its value replaced. A failed lookup or store is an error, which
// rolls the caller's transaction back.
[[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value(
    ClientDb& db, std::string_view namespace_, std::string_view key, std::string value,
    const UpdateSource& source);
[[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value_string(
    ClientDb& db, std::string_view namespace_, std::string_view key, std::string_view value,
    const UpdateSource& source);
[[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value_int(
    ClientDb& db, std::string_view namespace_, std::string_view key, std::int32_t value,
    const UpdateSource& source);
[[nodiscard]] std::expected<Upserted<KeyValue>, ModelError> set_key_value_date(
    ClientDb& db, std::string_view namespace_, std::string_view key, const DateTime& value,
    const UpdateSource& source);
// Nothing stored under the pair: nothing happens, nothing is queued.
[[nodiscard]] std::expected<void, ModelError> delete_key_value(ClientDb& db,
                                                               std::string_view namespace_,
                                                               std::string_view key,
                                                               const UpdateSource& source);

// Plugin key values: none only when there is no row; any other failure is an error.
[[nodiscard]] std::expected<std::optional<PluginKeyValue>, ModelError> get_plugin_key_value(
    ClientDbReader& db, std::string_view plugin_name, std::string_view key);
// Plugin key values are not records: no journal row, no payload, no source.
[[nodiscard]] std::expected<Upserted<PluginKeyValue>, ModelError> set_plugin_key_value(
    ClientDb& db, std::string_view plugin_name, std::string_view key, std::string_view value);
// True when a row was deleted.
[[nodiscard]] std::expected<bool, ModelError> delete_plugin_key_value(
    ClientDb& db, std::string_view plugin_name, std::string_view key);

}  // namespace quib::models
