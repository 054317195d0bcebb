// Id generation and the timestamp rule of stored rows.
#include "quib/models/ids.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quib::models {
namespace {

// Reads the OS source in blocks kept per thread: a row's id needs 16 bytes, and a system call
// for each cost more than the id's share of a many-row insert. (A forked child that would draw
// ids before exec would repeat its parent's; nothing here draws ids without exec.)
class OsRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    thread_local Block block;
    while (!out.empty()) {
      if (block.used == block.bytes.size()) {
        read_os(block.bytes);
        block.used = 0;
      }
      const std::size_t n = std::min(out.size(), block.bytes.size() - block.used);
      std::memcpy(out.data(), block.bytes.data() + block.used, n);
      block.used += n;
      out = out.subspan(n);
    }
  }

 private:
  struct Block {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t used = bytes.size();
  };

  static void read_os(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "quib: cannot read the OS random source: %s\n", std::strerror(errno));
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

// The smallest all-ones mask covering the alphabet, so masking keeps every symbol equally likely
// once the out-of-range values are dropped.
constexpr std::uint8_t kIdMask = std::bit_ceil(kIdAlphabet.size()) - 1;
static_assert(kIdAlphabet.size() == 57 && kIdMask == 63);

}  // namespace

RandomSource& os_random_source() {
  static OsRandomSource source;
  return source;
}

std::string generate_id_of_length(std::size_t length, RandomSource& random) {
  std::string id;
  id.reserve(length);
  std::vector<std::uint8_t> batch(8 * length / 5);
  while (id.size() < length) {
    random.fill(batch);
    for (const std::uint8_t byte : batch) {
      const std::size_t index = byte & kIdMask;
      if (index >= kIdAlphabet.size()) continue;
      id.push_back(kIdAlphabet[index]);
      if (id.size() == length) break;
    }
  }
  return id;
}

std::string generate_id_of_length(std::size_t length) {
  return generate_id_of_length(length, os_random_source());
}

std::string generate_model_id(RandomSource& random) {
  return generate_id_of_length(kModelIdLength, random);
}

std::string generate_model_id() { return generate_model_id(os_random_source()); }

std::string generate_prefixed_model_id(std::string_view prefix, RandomSource& random) {
  std::string id(prefix);
  id.push_back('_');
  id += generate_model_id(random);
  return id;
}

std::string generate_prefixed_model_id(std::string_view prefix) {
  return generate_prefixed_model_id(prefix, os_random_source());
}

std::expected<std::string, ModelError> generate_settings_id() {
  return std::unexpected(ModelError::generic_error(std::string(kSettingsIdRefusal)));
}

DateTime to_date_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanos = floor<nanoseconds>(time);
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{nanos - day};
  DateTime out;
  out.year = static_cast<int>(date.year());
  out.month = static_cast<std::uint8_t>(static_cast<unsigned>(date.month()));
  out.day = static_cast<std::uint8_t>(static_cast<unsigned>(date.day()));
  out.hour = static_cast<std::uint8_t>(clock.hours().count());
  out.minute = static_cast<std::uint8_t>(clock.minutes().count());
  out.second = static_cast<std::uint8_t>(clock.seconds().count());
  out.nanosecond = static_cast<std::uint32_t>(clock.subseconds().count());
  return out;
}

DateTime now_utc() { return to_date_time(std::chrono::system_clock::now()); }

DateTime stamp_time(const DateTime& own, UpdateSourceKind source, const DateTime& now) {
  if (source != UpdateSourceKind::Import && source != UpdateSourceKind::Sync) return now;
  // Only the whole seconds count: a fraction past the epoch is still the unset default.
  const bool unset = own.year == 1970 && own.month == 1 && own.day == 1 && own.hour == 0 &&
                     own.minute == 0 && own.second == 0;
  return unset ? now : own;
}

}  // namespace quib::models
