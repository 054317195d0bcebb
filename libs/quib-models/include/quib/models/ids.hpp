// Record identity: the id generators and their alphabet, and the rule that picks the two
// timestamps of a stored row. Ids are drawn from a RandomSource so that tests can replay fixed
// bytes; the default source is the OS's. Each kind's id prefix is part of its RecordKind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quib/codec/date_time.hpp"
#include "quib/models/error.hpp"

namespace quib::models {

using codec::DateTime;

// No 0, 1, l, I or O: ids get read and typed by people.
inline constexpr std::string_view kIdAlphabet =
    "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kModelIdLength = 10;

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`. A source that cannot must not return.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's CSPRNG (getrandom(2)), read ahead in blocks per thread, each byte used once (a
// forked child drops its parent's block). Thread-safe. When the OS cannot deliver bytes no id can be made: the program aborts.
RandomSource& os_random_source();

// `length` symbols of kIdAlphabet, uniformly: each byte is masked to 6 bits and dropped when it
// falls outside the alphabet; bytes come in batches of floor(8 * length / 5).
std::string generate_id_of_length(std::size_t length, RandomSource& random);
std::string generate_id_of_length(std::size_t length);
// kModelIdLength symbols.
std::string generate_model_id(RandomSource& random);
std::string generate_model_id();
// prefix, "_", generate_model_id(): "rq_8fKq2mZxPa".
std::string generate_prefixed_model_id(std::string_view prefix, RandomSource& random);
std::string generate_prefixed_model_id(std::string_view prefix);

// Ids from the same generator that name no record kind.
inline constexpr std::string_view kBodyChunkIdPrefix = "bc";
inline constexpr std::string_view kPluginContextIdPrefix = "pctx";

// Settings keep one row under the fixed id "default" and never get a generated id. Always fails,
// with GenericError carrying this text, so the record store can refuse an id-less settings record
// through its ordinary error path.
inline constexpr std::string_view kSettingsIdRefusal = "Settings does not have unique IDs";
[[nodiscard]] std::expected<std::string, ModelError> generate_settings_id();

// Who made a write, as far as the timestamp rule cares.
enum class UpdateSourceKind : std::uint8_t { Background, Import, Plugin, Sync, Window };

DateTime now_utc();
DateTime to_date_time(std::chrono::system_clock::time_point time);

// The value bound for `created_at` or `updated_at` (each on its own) when a row is written:
// imports and directory sync keep the record's own time unless it is still the default
// (whole seconds at 1970-01-01T00:00:00); every other write stamps `now`.
DateTime stamp_time(const DateTime& own, UpdateSourceKind source, const DateTime& now);

}  // namespace quib::models
