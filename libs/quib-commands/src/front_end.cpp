// Field tables of the records exchanged with the front end and the maker's services, and the
// RFC 3339 form of notification times.
#include "quib/commands/front_end.hpp"

#include <cstdlib>

#include "quib/codec/text_writer.hpp"
#include "record_schema.hpp"

namespace quib::commands {

using codec::DateTime;
using codec::field;
using codec::Json;
using codec::Status;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // shifted year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
  // first lowered by 399 to round down; year -1 falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year, with 1 March as 0. The 153/5 step yields the days before a month: 31
  // for April, 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 the year becomes 1969,
  // era 4, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// The inverse of days_from_civil. It sets year, month and day and leaves the time fields of `out`
// as they were.
void civil_from_days(std::int64_t z, DateTime& out) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, or late days would spill into the next year.
  // The era's last day, 146096, becomes 145999 and gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the shift made for January and February.
  out.year = static_cast<std::int32_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(d);
}

// False when the text is too short, so a caller need not check the length first.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// RFC 3339 text with any offset within a day, as UTC.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  // Index where the offset begins; what stands before it is the local date and time.
  std::size_t zone = text.size();
  int offset_minutes = 0;
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    zone = text.size() - 1;
  } else if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
             text[text.size() - 3] == ':') {
    zone = text.size() - 6;
    if (!digits(text, zone + 1, 2) || !digits(text, zone + 4, 2)) {
      return std::unexpected("input contains invalid characters");
    }
    const int hours = (text[zone + 1] - '0') * 10 + (text[zone + 2] - '0');
    const int minutes = (text[zone + 4] - '0') * 10 + (text[zone + 5] - '0');
    // With these limits an offset is at most 1439 minutes, which is why one day of carry is enough
    // further down.
    if (hours > 23 || minutes > 59) return std::unexpected("input is out of range");
    offset_minutes = (hours * 60 + minutes) * (text[zone] == '-' ? -1 : 1);
  } else {
    return std::unexpected("premature end of input");
  }
  // The date and time parser gets the text without its zone, and its error is passed on unchanged.
  auto local = codec::parse_date_time(text.substr(0, zone));
  if (!local) return local;
  DateTime utc = *local;
  // Local time minus the offset is UTC. 23:30-05:30 gives 1410 + 330 = 1740, so 05:00 on the next
  // day; 01:00+02:00 gives 60 - 120 = -60, so 23:00 on the day before.
  std::int64_t minute_of_day = utc.hour * 60 + utc.minute - offset_minutes;
  std::int64_t day = days_from_civil(utc.year, utc.month, utc.day);
  if (minute_of_day < 0) {
    minute_of_day += 24 * 60;
    --day;
  } else if (minute_of_day >= 24 * 60) {
    minute_of_day -= 24 * 60;
    ++day;
  }
  // Offsets are whole minutes, so whatever is finer than a minute keeps its parsed value.
  civil_from_days(day, utc);
  utc.hour = static_cast<std::uint8_t>(minute_of_day / 60);
  utc.minute = static_cast<std::uint8_t>(minute_of_day % 60);
  return utc;
}

// A UTC time written with the suffix Z and read from RFC 3339 text with any offset.
struct UtcTimeCodec : codec::Codec<DateTime> {
  // Shared by the three readers below. `out` is assigned after a successful parse and stays
  // untouched on failure.
  [[nodiscard]] static Status set(std::string_view text, DateTime& out) {
    auto parsed = parse_rfc3339(text);
    if (!parsed) return std::unexpected(codec::Error::custom(std::move(parsed.error())));
    out = *parsed;
    return {};
  }
  [[nodiscard]] static Status read_text(codec::TextReader& r, DateTime& out) {
    // Checked before parsing, so a number or object is reported as a wrong type rather than as a
    // bad time.
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type(kExpected));
    std::string_view text;
    if (auto s = r.parse_string_view(text); !s) return s;
    // The error from `set` knows nothing of the input, so it goes through the reader that does;
    // the other two readers have none.
    if (auto s = set(text, out); !s) return std::unexpected(r.locate(std::move(s.error())));
    return {};
  }
  [[nodiscard]] static Status read_value(Json&& v, DateTime& out) {
    if (!v.is_string()) {
      return std::unexpected(codec::Error::invalid_type(codec::describe_json(v), kExpected));
    }
    return set(v.get_ref<const std::string&>(), out);
  }
  [[nodiscard]] static Status read_content(codec::Content&& c, DateTime& out) {
    if (c.kind() != codec::Content::Kind::String) {
      return std::unexpected(codec::Error::invalid_type(c.describe(), kExpected));
    }
    return set(c.as_string(), out);
  }
  // The Z is true because `set` has already converted to UTC. A time read with +02:00 is therefore
  // written back as a different text for the same instant.
  static std::string utc_text(const DateTime& v) { return codec::format_date_time(v) + "Z"; }
  static void write_text(std::string& out, const DateTime& v) {
    codec::append_json_string(out, utc_text(v));
  }
  static Json write_value(const DateTime& v) { return utc_text(v); }
};

}  // namespace

std::string write_json_text(const Json& value) {
  std::string out;
  out.reserve(128);
  codec::append_json(out, value);
  return out;
}

namespace {

// The size count and the writer both use these pieces, so a change here keeps them in step.
constexpr std::string_view kOpen = R"({"response":)";
constexpr std::string_view kBody = R"(,"body":[)";
constexpr std::string_view kClose = "]}";

// Exact length of the text ephemeral_response_text writes. A body of bytes 7, 65 and 200 becomes
// 7,65,200: two commas and 1 + 2 + 3 digits, 8 in all.
std::size_t response_text_size(std::string_view record, std::string_view body) {
  std::size_t size = kOpen.size() + record.size() + kBody.size() + kClose.size();
  // Without the test, size() - 1 would wrap round for an empty body.
  if (!body.empty()) size += body.size() - 1;  // the commas
  // Read as unsigned char, since bytes from 128 up could otherwise be negative and count as one
  // digit.
  for (const unsigned char byte : body) size += byte < 10 ? 1 : byte < 100 ? 2 : 3;
  return size;
}

}  // namespace

// Serialises the record just to measure it, but never builds the body text, which can be up to
// four times the body's size.
std::size_t ephemeral_response_size(const models::HttpResponse& response, std::string_view body) {
  return response_text_size(codec::to_json_text(response), body);
}

std::string ephemeral_response_text(const models::HttpResponse& response, std::string_view body) {
  const std::string record = codec::to_json_text(response);
  std::string out;
  // Reserving the full length up front avoids regrowing the string while a large body is appended.
  out.reserve(response_text_size(record, body));
  out += kOpen;
  out += record;
  out += kBody;
  bool first = true;
  for (const unsigned char byte : body) {
    if (!first) out += ',';
    first = false;
    if (byte >= 100) out += static_cast<char>('0' + byte / 100);
    // Tests the whole byte, not the digit, so an inner zero is kept: 205 writes 2, 0, 5.
    if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
    out += static_cast<char>('0' + byte % 10);
  }
  out += kClose;
  return out;
}

// The unnamed parameter selects the overload, and the list is static so that it outlives the call.
codec::Names enum_names(UpdateInstallMode) {
  static constexpr std::string_view names[] = {"integrated", "flatpak", "manual"};
  return names;
}
codec::Names enum_names(UpdateChoice) {
  static constexpr std::string_view names[] = {"install", "skip"};
  return names;
}

// The quoted keys are the names used outside and are spelled out by hand, so renaming a member
// does not change them. Changing a key does break whoever reads or sends the record.
QUIB_RECORD_SCHEMA(GrpcMethodSchema, field<&Self::name>("name"), field<&Self::schema>("schema"),
                   field<&Self::client_streaming>("clientStreaming"),
                   field<&Self::server_streaming>("serverStreaming"))
QUIB_RECORD_SCHEMA(AppInfo, field<&Self::is_dev>("isDev"), field<&Self::version>("version"),
                   field<&Self::cli_version>("cliVersion"), field<&Self::name>("name"),
                   field<&Self::app_data_dir>("appDataDir"),
                   field<&Self::app_log_dir>("appLogDir"),
                   field<&Self::vendored_plugin_dir>("vendoredPluginDir"),
                   field<&Self::default_project_dir>("defaultProjectDir"),
                   field<&Self::feature_updater>("featureUpdater"))
QUIB_RECORD_SCHEMA(WatchStartResult, field<&Self::unlisten_event>("unlistenEvent"))
QUIB_RECORD_SCHEMA(FontLists, field<&Self::editor_fonts>("editorFonts"),
                   field<&Self::ui_fonts>("uiFonts"))
QUIB_RECORD_SCHEMA(NavigateWorkspacePayload, field<&Self::workspace_id>("workspaceId"),
                   field<&Self::environment_id>("environmentId"))
QUIB_RECORD_SCHEMA(PluginUpdateInfo, field<&Self::name>("name"),
                   field<&Self::current_version>("currentVersion"),
                   field<&Self::latest_version>("latestVersion"))
QUIB_RECORD_SCHEMA(PluginUpdatesAvailable, field<&Self::update_count>("updateCount"),
                   field<&Self::plugins>("plugins"))
QUIB_RECORD_SCHEMA(QuibNotificationAction, field<&Self::label>("label"),
                   field<&Self::url>("url"))
QUIB_RECORD_SCHEMA(QuibNotification, field<&Self::timestamp, UtcTimeCodec>("timestamp"),
                   field<&Self::timeout>("timeout"), field<&Self::id>("id"),
                   field<&Self::title>("title"), field<&Self::message>("message"),
                   field<&Self::color>("color"), field<&Self::action>("action"))
QUIB_RECORD_SCHEMA(UpdateAvailablePayload, field<&Self::reply_event_id>("replyEventId"),
                   field<&Self::version>("version"), field<&Self::downloaded>("downloaded"),
                   field<&Self::install>("install"))
QUIB_RECORD_SCHEMA(WatchEvent, field<&Self::paths>("paths"), field<&Self::kind>("kind"))
QUIB_RECORD_SCHEMA(FeedbackBody, field<&Self::feature>("feature"), field<&Self::text>("text"),
                   field<&Self::app_version>("appVersion"), field<&Self::os>("os"))

const codec::RecordSchema<UpdateAction>& record_schema(const UpdateAction*) {
  // Written without the macro, which would name the schema after the C++ type instead of
  // "UpdateResponse::Action".
  static const codec::Field<UpdateAction> fields[] = {
      field<&UpdateAction::action>("action").required(),
  };
  return codec::variant_schema("UpdateResponse::Action", fields);
}

}  // namespace quib::commands
