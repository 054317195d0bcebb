// The launch record and its counters.
#include "quib/app_client/history.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "service_work.hpp"
#include "quib/app_client/config.hpp"
#include "quib/codec/codec.hpp"
#include "quib/models/ids.hpp"
#include "quib/models/queries/key_values.hpp"
#include "quib/models/queries/lookups.hpp"
#include "quib/log/log.hpp"

namespace quib::app_client::history {
namespace {

// Works out what a launch looks like from stored analytics values: which version ran before, since
// when the current one has run, and how many launches there have been. The result is kept in a
// slot in the app's registry, so the counters advance on the first successful call and later calls
// get the stored copy. The work runs as a read step and then a write step that share one record,
// and the write step relies on what the read step put there.
constexpr std::string_view kAnalytics = "analytics";

spdlog::logger& history_logger() {
  static const auto logger = quib::log::logger("quib_app_client::history");
  return *logger;
}

// This run's slot, in the registry: filled once, under its mutex.
struct LaunchSlot {
  std::mutex mutex;
  std::optional<LaunchEventInfo> record;
};

// Reads the slot back from the registry after registering, so that two callers racing here end up
// with the same slot and the same mutex.
LaunchSlot& slot_of(const shell::App& app) {
  if (auto slot = app.try_state<LaunchSlot>()) return *slot;
  shell::App(app).manage_shared(std::make_shared<LaunchSlot>());  // the first registration wins
  return app.state<LaunchSlot>();
}

std::expected<LaunchEventInfo, AppError> compute(const shell::App& app, const std::string& version) {
  const models::DateTime now = models::now_utc();
  LaunchEventInfo info;
  info.current_version = version;
  auto reads = read_db(app, [&](models::ClientDbReader& db) -> std::expected<int, models::ModelError> {
    // With no stored date, the current version counts as running since now.
    auto since = models::get_key_value_date(db, kAnalytics, "last_tracked_version_since", now);
    if (!since) return std::unexpected(since.error());
    info.version_since = *since;
    auto settings = models::get_settings(db);
    if (!settings) return std::unexpected(settings.error());
    info.user_since = settings->created_at;
    auto launches = models::get_key_value_int(db, kAnalytics, "num_launches", 0);
    if (!launches) return std::unexpected(launches.error());
    // This launch is included: a stored 4 gives 5, and no stored value gives 1.
    info.num_launches = *launches + 1;
    return 0;
  });
  if (!reads) return std::unexpected(reads.error());
  auto written = query_manager_state(app).with_tx([&](models::ClientDb& db) -> std::expected<int, models::ModelError> {
    auto last = models::get_key_value_string(db, kAnalytics, "last_tracked_version", "");
    if (!last) return std::unexpected(last.error());
    auto previous = models::get_key_value_string(db, kAnalytics, "last_tracked_version_prev", "");
    if (!previous) return std::unexpected(previous.error());
    // An empty value means no launch was tracked yet, which is not an update. Any other difference
    // counts, a downgrade included. With "1.0" stored and "1.1" running, the previous version
    // becomes "1.0" and the date restarts; the next "1.1" launch takes the else branch and still
    // reports "1.0", now from last_tracked_version_prev.
    if (!last->empty() && *last != version) {
      info.launched_after_update = true;
      info.previous_version = *last;
      info.version_since = now;
    } else {
      info.previous_version = *previous;
    }
    const models::UpdateSource source = models::UpdateSourceBackground{};
    if (auto w = models::set_key_value_string(db, kAnalytics, "last_tracked_version_prev", info.previous_version, source); !w) {
      return std::unexpected(w.error());
    }
    if (auto w = models::set_key_value_string(db, kAnalytics, "last_tracked_version", version, source); !w) {
      return std::unexpected(w.error());
    }
    if (auto w = models::set_key_value_date(db, kAnalytics, "last_tracked_version_since", info.version_since, source); !w) {
      return std::unexpected(w.error());
    }
    if (auto w = models::set_key_value_int(db, kAnalytics, "num_launches", info.num_launches, source); !w) {
      return std::unexpected(w.error());
    }
    return 0;
  });
  if (!written) return std::unexpected(AppError(written.error()));
  history_logger().debug("Initialized launch info");
  return info;
}

}  // namespace

const codec::RecordSchema<LaunchEventInfo>& record_schema(const LaunchEventInfo*) {
  using codec::field;
  static const codec::Field<LaunchEventInfo> fields[] = {
      field<&LaunchEventInfo::current_version>("current_version"),
      field<&LaunchEventInfo::previous_version>("previous_version"),
      field<&LaunchEventInfo::launched_after_update>("launched_after_update"),
      field<&LaunchEventInfo::version_since>("version_since"),
      field<&LaunchEventInfo::user_since>("user_since"),
      field<&LaunchEventInfo::num_launches>("num_launches"),
  };
  static const codec::RecordSchema schema{"LaunchEventInfo", fields};
  return schema;
}

// The lock is held through the computation, so concurrent callers wait and the launch is counted
// once. Once the slot is filled, the version argument is ignored.
std::expected<LaunchEventInfo, AppError> record_launch_of(const shell::App& app, const std::string& version) {
  LaunchSlot& slot = slot_of(app);
  std::lock_guard lock(slot.mutex);
  if (slot.record) return *slot.record;
  auto computed = compute(app, version);
  // A failure leaves the slot empty, so the next call computes again.
  if (computed) slot.record = *computed;
  return computed;
}

std::expected<LaunchEventInfo, AppError> record_launch(const shell::App& app) {
  return record_launch_of(app, std::string(kVersion));
}

}  // namespace quib::app_client::history
