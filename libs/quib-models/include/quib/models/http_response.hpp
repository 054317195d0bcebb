// The record of one HTTP send (`HttpResponse`, model "http_response", ids "rs_..."), its header
// rows, and the entries of its timeline (`HttpResponseEvent`, model "http_response_event", ids
// "re_..."), whose payload is the tagged union `HttpResponseEventData`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quib/codec/unions.hpp"
#include "quib/models/common.hpp"
#include "quib/models/resolved_settings.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

enum class HttpResponseState : std::uint8_t { Initialized, Connected, Closed };
codec::Names enum_names(HttpResponseState);

// A header received or sent: no enabled flag and no id, unlike the request header rows.
struct HttpResponseHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpResponseHeader&) const = default;
};
const codec::RecordSchema<HttpResponseHeader>& record_schema(const HttpResponseHeader*);

inline constexpr std::string_view kHttpResponseUpdateColumns[] = {
    "updated_at",
    "body_path",
    "content_length",
    "content_length_compressed",
    "elapsed",
    "elapsed_headers",
    "elapsed_dns",
    "error",
    "headers",
    "remote_addr",
    "request_content_length",
    "request_headers",
    "state",
    "status",
    "status_reason",
    "url",
    "version",
};

// Every member reads as its plain default when absent; `model` too stays empty.
//
// Row mapping: `state` must read (an unknown name fails that row); `headers` that do not read
// are empty. The byte counts and times are 32-bit here, but a stored integer beyond that range
// reads clamped instead of failing, since one oversized response must not make a request's
// whole history unreadable. `content_length_compressed`, `request_content_length`,
// `elapsed_dns` and `request_headers` are read leniently: any value there that does not read
// (NULL included) gives none, 0 or the empty list.
struct HttpResponse {
  static constexpr RecordKind kind{"http_response", "rs", "http_responses",
                                   kHttpResponseUpdateColumns, kWorkspaceRequestColumns};

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string request_id;
  std::optional<std::string> body_path;  // the body file under the `responses` directory
  std::optional<std::int32_t> content_length;
  std::optional<std::int32_t> content_length_compressed;  // as received, before decoding
  std::int32_t elapsed = 0;  // milliseconds, like the two below
  std::int32_t elapsed_headers = 0;
  std::int32_t elapsed_dns = 0;
  std::optional<std::string> error;
  std::vector<HttpResponseHeader> headers;
  std::optional<std::string> remote_addr;
  std::optional<std::int32_t> request_content_length;
  std::vector<HttpResponseHeader> request_headers;
  std::int32_t status = 0;  // 0 while no status was received
  std::optional<std::string> status_reason;
  HttpResponseState state = HttpResponseState::Initialized;
  std::string url;
  std::optional<std::string> version;
  bool operator==(const HttpResponse&) const = default;
};
const codec::RecordSchema<HttpResponse>& record_schema(const HttpResponse*);

// A byte count or duration for the 32-bit fields above: what does not fit is kept as the

// ---- timeline entries ------------------------------------------------------------------------
// Tagged by "type"; member keys are snake_case, unlike the records' camelCase keys.

// One resolved request setting and the record it came from (see resolved_settings_to_events).
struct HttpResponseEventSetting {
  static constexpr std::string_view tag_name = "setting";
  std::string name;
  std::string value;
  // Each is left out of the written object when absent, not written as null.
  std::optional<std::string> source_model;
  std::optional<std::string> source_id;
  std::optional<std::string> source_name;
  bool operator==(const HttpResponseEventSetting&) const = default;
};
const codec::RecordSchema<HttpResponseEventSetting>& record_schema(const HttpResponseEventSetting*);

struct HttpResponseEventInfo {
  static constexpr std::string_view tag_name = "info";
  std::string message;
  bool operator==(const HttpResponseEventInfo&) const = default;
};
const codec::RecordSchema<HttpResponseEventInfo>& record_schema(const HttpResponseEventInfo*);

struct HttpResponseEventRedirect {
  static constexpr std::string_view tag_name = "redirect";
  std::string url;
  std::uint16_t status = 0;
  std::string behavior;  // free text of the HTTP layer: "drop_body" or "preserve"
  bool dropped_body = false;
  std::vector<std::string> dropped_headers;  // not carried over to another origin
  bool operator==(const HttpResponseEventRedirect&) const = default;
};
const codec::RecordSchema<HttpResponseEventRedirect>& record_schema(
    const HttpResponseEventRedirect*);

struct HttpResponseEventSendUrl {
  static constexpr std::string_view tag_name = "send_url";
  std::string method;
  std::string scheme;
  std::string username;
  std::string password;  // a credential: masked in the debug form
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string query;
  std::string fragment;
  bool operator==(const HttpResponseEventSendUrl&) const = default;
};
const codec::RecordSchema<HttpResponseEventSendUrl>& record_schema(const HttpResponseEventSendUrl*);

struct HttpResponseEventReceiveUrl {
  static constexpr std::string_view tag_name = "receive_url";
  std::string version;
  std::string status;  // text here, a number in a redirect
  bool operator==(const HttpResponseEventReceiveUrl&) const = default;
};
const codec::RecordSchema<HttpResponseEventReceiveUrl>& record_schema(
    const HttpResponseEventReceiveUrl*);

struct HttpResponseEventHeaderUp {
  static constexpr std::string_view tag_name = "header_up";
  std::string name;
  std::string value;
  bool operator==(const HttpResponseEventHeaderUp&) const = default;
};
const codec::RecordSchema<HttpResponseEventHeaderUp>& record_schema(
    const HttpResponseEventHeaderUp*);

struct HttpResponseEventHeaderDown {
  static constexpr std::string_view tag_name = "header_down";
  std::string name;
  std::string value;
  bool operator==(const HttpResponseEventHeaderDown&) const = default;
};
const codec::RecordSchema<HttpResponseEventHeaderDown>& record_schema(
    const HttpResponseEventHeaderDown*);

struct HttpResponseEventChunkSent {
  static constexpr std::string_view tag_name = "chunk_sent";
  std::uint64_t bytes = 0;
  bool operator==(const HttpResponseEventChunkSent&) const = default;
};
const codec::RecordSchema<HttpResponseEventChunkSent>& record_schema(
    const HttpResponseEventChunkSent*);

struct HttpResponseEventChunkReceived {
  static constexpr std::string_view tag_name = "chunk_received";
  std::uint64_t bytes = 0;
  bool operator==(const HttpResponseEventChunkReceived&) const = default;
};
const codec::RecordSchema<HttpResponseEventChunkReceived>& record_schema(
    const HttpResponseEventChunkReceived*);

struct HttpResponseEventDnsResolved {
  static constexpr std::string_view tag_name = "dns_resolved";
  std::string hostname;
  std::vector<std::string> addresses;
  std::uint64_t duration = 0;  // milliseconds; 0 when overridden
  bool overridden = false;     // answered by the workspace's DNS overrides
  bool operator==(const HttpResponseEventDnsResolved&) const = default;
};
const codec::RecordSchema<HttpResponseEventDnsResolved>& record_schema(
    const HttpResponseEventDnsResolved*);

using HttpResponseEventVariant =
    std::variant<HttpResponseEventSetting, HttpResponseEventInfo, HttpResponseEventRedirect,
                 HttpResponseEventSendUrl, HttpResponseEventReceiveUrl, HttpResponseEventHeaderUp,
                 HttpResponseEventHeaderDown, HttpResponseEventChunkSent,
                 HttpResponseEventChunkReceived, HttpResponseEventDnsResolved>;

// A type of its own rather than an alias of the variant, so that its codec (below) can carry the
// one writer rule the generic union writer lacks: absent `setting` sources are left out. It is
// used like the variant (std::visit, std::get_if, holds_alternative). The default is an `info`
// entry with an empty message, which is also what an unreadable stored entry reads as.
struct HttpResponseEventData : HttpResponseEventVariant {
  using HttpResponseEventVariant::HttpResponseEventVariant;
  using HttpResponseEventVariant::operator=;
  HttpResponseEventData() : HttpResponseEventVariant(std::in_place_type<HttpResponseEventInfo>) {}
  bool operator==(const HttpResponseEventData&) const = default;
};

inline constexpr std::string_view kHttpResponseEventUpdateColumns[] = {"updated_at", "event"};
inline constexpr std::string_view kHttpResponseEventInsertOnlyColumns[] = {
    "workspace_id", "response_id"};

// Every member reads as its plain default when absent, `event` as an empty `info` entry.
// Row mapping: an `event` text that does not read gives that default too.
struct HttpResponseEvent {
  static constexpr RecordKind kind{.model = "http_response_event",
                                   .id_prefix = "re",
                                   .table = "http_response_events",
                                   .update_columns = kHttpResponseEventUpdateColumns,
                                   .insert_only = kHttpResponseEventInsertOnlyColumns,
                                   .ascending = true};  // a timeline reads oldest first

  std::string model;
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::string response_id;
  HttpResponseEventData event;
  bool operator==(const HttpResponseEvent&) const = default;

  // A new entry: its model tag, a fresh "re_" id and both times now (UTC).
  static HttpResponseEvent create(std::string response_id, std::string workspace_id,
                                  HttpResponseEventData event);
};
const codec::RecordSchema<HttpResponseEvent>& record_schema(const HttpResponseEvent*);

// The six `setting` entries that open every response timeline, in this order: validate
// certificates, redirects, timeout, send cookies, store cookies, HTTP version. The message size
// is not reported. Sources are copied as resolved; an absent id or name stays absent.
std::vector<HttpResponseEventData> resolved_settings_to_events(
    const ResolvedRequestSettings& settings);

}  // namespace quib::models

template <>
struct quib::codec::TaggedUnion<quib::models::HttpResponseEventVariant> {
  static constexpr std::string_view name = "HttpResponseEventData";
  static constexpr std::string_view tag = "type";
};

// The value is the tagged union over its variant base, with every form the union's own.
template <>
struct quib::codec::Codec<quib::models::HttpResponseEventData> {
  using Data = quib::models::HttpResponseEventData;
  using Union = Codec<quib::models::HttpResponseEventVariant>;
  [[nodiscard]] static Status read_text(TextReader& r, Data& out) {
    return Union::read_text(r, out);
  }
  [[nodiscard]] static Status read_value(Json&& v, Data& out) {
    return Union::read_value(std::move(v), out);
  }
  [[nodiscard]] static Status read_content(Content&& c, Data& out) {
    return Union::read_content(std::move(c), out);
  }
  static void write_text(std::string& out, const Data& v) { Union::write_text(out, v); }
  static Json write_value(const Data& v) { return Union::write_value(v); }
  static void write_debug(std::string& out, const Data& v) { Union::write_debug(out, v); }
};
