// Field tables of the response, its header rows and timeline entries; the writers of the entry
// union; the columns of `http_responses` that read by rules of their own.
#include "quib/models/http_response.hpp"

#include <algorithm>
#include <limits>

#include "quib/codec/text_writer.hpp"
#include "quib/models/ids.hpp"

namespace quib::models {

using codec::ColumnValue;
using codec::field;
using codec::Field;
using codec::RecordSchema;
using codec::Status;

namespace {

using CountColumn = codec::ClampedIntegerColumn<std::int32_t>;
using OptionalCountColumn = codec::OptionalColumn<std::int32_t, CountColumn>;
// Shortens the codec template's name for the table below. It wraps another column rule rather than
// replacing it, so leniency is chosen field by field.
template <class T, class Column>
using LenientColumn = codec::LenientColumn<T, Column>;

using Headers = std::vector<HttpResponseHeader>;

}  // namespace

// The names match those of GrpcConnectionState but are a separate list, so a change to one does
// not reach the other. The state column has no fallback, so renaming an entry makes rows stored
// under the old text fail to read.
codec::Names enum_names(HttpResponseState) {
  static constexpr std::string_view names[] = {"initialized", "connected", "closed"};
  return names;
}


// Describes one element of Headers, the vector type behind requestHeaders. Neither key is marked
// required, in contrast to the header events further down, where both are.
const RecordSchema<HttpResponseHeader>& record_schema(const HttpResponseHeader*) {
  static const Field<HttpResponseHeader> fields[] = {
      field<&HttpResponseHeader::name>("name"),
      field<&HttpResponseHeader::value>("value"),
  };
  static const RecordSchema schema{"HttpResponseHeader", fields};
  return schema;
}

const RecordSchema<HttpResponse>& record_schema(const HttpResponse*) {
  using OptionalCount = std::optional<std::int32_t>;
  using Count = codec::Codec<std::int32_t>;
  using OptionalCountCodec = codec::Codec<OptionalCount>;
  // Two choices are made per field: the codec, and the rule for reading the column. contentLength
  // and contentLengthCompressed share a codec, but only the second is wrapped in LenientColumn; in
  // the same way elapsed and elapsedHeaders are plain counts while elapsedDns is lenient. In
  // requestHeaders the strict JSON reader sits inside the lenient wrapper, so the wrapper is what
  // decides the outcome of a failed read.
  static const Field<HttpResponse> fields[] = {
      field<&HttpResponse::model>("model"),
      field<&HttpResponse::id>("id"),
      field<&HttpResponse::created_at>("createdAt"),
      field<&HttpResponse::updated_at>("updatedAt"),
      field<&HttpResponse::workspace_id>("workspaceId"),
      field<&HttpResponse::request_id>("requestId"),
      field<&HttpResponse::body_path>("bodyPath"),
      field<&HttpResponse::content_length, OptionalCountCodec, OptionalCountColumn>("contentLength"),
      field<&HttpResponse::content_length_compressed, OptionalCountCodec,
            LenientColumn<OptionalCount, OptionalCountColumn>>("contentLengthCompressed"),
      field<&HttpResponse::elapsed, Count, CountColumn>("elapsed"),
      field<&HttpResponse::elapsed_headers, Count, CountColumn>("elapsedHeaders"),
      field<&HttpResponse::elapsed_dns, Count, LenientColumn<std::int32_t, CountColumn>>(
          "elapsedDns"),
      field<&HttpResponse::error>("error"),
      field<&HttpResponse::headers>("headers"),
      field<&HttpResponse::remote_addr>("remoteAddr"),
      field<&HttpResponse::request_content_length, OptionalCountCodec,
            LenientColumn<OptionalCount, OptionalCountColumn>>("requestContentLength"),
      field<&HttpResponse::request_headers, codec::Codec<Headers>,
            LenientColumn<Headers, codec::StrictJsonColumn<Headers>>>("requestHeaders"),
      field<&HttpResponse::status>("status"),
      field<&HttpResponse::status_reason>("statusReason"),
      // The bare name; no fallback: a response whose state is unknown fails its own row.
      field<&HttpResponse::state>("state"),
      field<&HttpResponse::url>("url"),
      field<&HttpResponse::version>("version"),
  };
  static const RecordSchema schema{"HttpResponse", fields};
  return schema;
}

// ---- timeline entries ------------------------------------------------------------------------

const RecordSchema<HttpResponseEventSetting>& record_schema(const HttpResponseEventSetting*) {
  using E = HttpResponseEventSetting;
  // Payload keys are snake_case, as in source_model, while the row tables use camelCase. The two
  // styles meet in one HttpResponseEvent, so a key copied from one kind of table to the other
  // needs its spelling changed.
  static const Field<HttpResponseEventSetting> fields[] = {
      field<&E::name>("name").required(),
      field<&E::value>("value").required(),
      // An entry without a source leaves its keys out rather than writing null.
      field<&E::source_model>("source_model").omitted_if_none(),
      field<&E::source_id>("source_id").omitted_if_none(),
      field<&E::source_name>("source_name").omitted_if_none(),
  };
  // The payload types of this section go through variant_schema, under the union's name and their
  // own, instead of building a RecordSchema in place. The result is passed on by reference, and
  // the field table is static so that it too outlives the call.
  return codec::variant_schema("HttpResponseEventData::Setting", fields);
}

const RecordSchema<HttpResponseEventInfo>& record_schema(const HttpResponseEventInfo*) {
  static const Field<HttpResponseEventInfo> fields[] = {
      field<&HttpResponseEventInfo::message>("message").required(),
  };
  return codec::variant_schema("HttpResponseEventData::Info", fields);
}

const RecordSchema<HttpResponseEventRedirect>& record_schema(const HttpResponseEventRedirect*) {
  using E = HttpResponseEventRedirect;
  // The last two keys are not required, so an entry that lacks dropped_body or dropped_headers
  // still reads and takes the defaults. One that lacks behavior does not.
  static const Field<HttpResponseEventRedirect> fields[] = {
      field<&E::url>("url").required(),
      field<&E::status>("status").required(),
      field<&E::behavior>("behavior").required(),
      field<&E::dropped_body>("dropped_body"),
      field<&E::dropped_headers>("dropped_headers"),
  };
  return codec::variant_schema("HttpResponseEventData::Redirect", fields);
}

const RecordSchema<HttpResponseEventSendUrl>& record_schema(const HttpResponseEventSendUrl*) {
  // Only the method and the path are required, so an array form must reach `path` (position 6)
  // whatever defaults lie before it.
  using E = HttpResponseEventSendUrl;
  // Positions count from 0: method 0, scheme 1, username 2, password 3, host 4, port 5, path 6. A
  // field inserted before path would shift it to 7 and change the meaning of entries in array
  // form. The masked flag belongs to a single field, here password, and does not extend to its
  // neighbours.
  static const Field<HttpResponseEventSendUrl> fields[] = {
      field<&E::method>("method").required(),
      field<&E::scheme>("scheme"),
      field<&E::username>("username"),
      field<&E::password>("password").masked(),
      field<&E::host>("host"),
      field<&E::port>("port"),
      field<&E::path>("path").required(),
      field<&E::query>("query"),
      field<&E::fragment>("fragment"),
  };
  return codec::variant_schema("HttpResponseEventData::SendUrl", fields);
}

const RecordSchema<HttpResponseEventReceiveUrl>& record_schema(const HttpResponseEventReceiveUrl*) {
  // Both parts are required, so a reader of this event never has to tell a missing status from a
  // default one.
  static const Field<HttpResponseEventReceiveUrl> fields[] = {
      field<&HttpResponseEventReceiveUrl::version>("version").required(),
      field<&HttpResponseEventReceiveUrl::status>("status").required(),
  };
  return codec::variant_schema("HttpResponseEventData::ReceiveUrl", fields);
}

// Has the same two keys as HeaderDown. The direction is carried by the type of the union's
// alternative and not by a key, which is why the two need separate overloads.
const RecordSchema<HttpResponseEventHeaderUp>& record_schema(const HttpResponseEventHeaderUp*) {
  static const Field<HttpResponseEventHeaderUp> fields[] = {
      field<&HttpResponseEventHeaderUp::name>("name").required(),
      field<&HttpResponseEventHeaderUp::value>("value").required(),
  };
  return codec::variant_schema("HttpResponseEventData::HeaderUp", fields);
}

const RecordSchema<HttpResponseEventHeaderDown>& record_schema(const HttpResponseEventHeaderDown*) {
  static const Field<HttpResponseEventHeaderDown> fields[] = {
      field<&HttpResponseEventHeaderDown::name>("name").required(),
      field<&HttpResponseEventHeaderDown::value>("value").required(),
  };
  return codec::variant_schema("HttpResponseEventData::HeaderDown", fields);
}

// Byte counts are machine words: their errors expect "usize", the DNS duration's "u64".
const RecordSchema<HttpResponseEventChunkSent>& record_schema(const HttpResponseEventChunkSent*) {
  // On 64-bit Linux std::size_t and std::uint64_t are one type, so a codec chosen by member type
  // could not tell a byte count from a duration. Naming UsizeCodec is what makes the expected word
  // differ.
  static const Field<HttpResponseEventChunkSent> fields[] = {
      field<&HttpResponseEventChunkSent::bytes, codec::UsizeCodec>("bytes").required(),
  };
  return codec::variant_schema("HttpResponseEventData::ChunkSent", fields);
}

const RecordSchema<HttpResponseEventChunkReceived>& record_schema(
    const HttpResponseEventChunkReceived*) {
  static const Field<HttpResponseEventChunkReceived> fields[] = {
      field<&HttpResponseEventChunkReceived::bytes, codec::UsizeCodec>("bytes").required(),
  };
  return codec::variant_schema("HttpResponseEventData::ChunkReceived", fields);
}

const RecordSchema<HttpResponseEventDnsResolved>& record_schema(
    const HttpResponseEventDnsResolved*) {
  using E = HttpResponseEventDnsResolved;
  // All four keys are required, and duration keeps the default codec where the chunk events name
  // one.
  static const Field<HttpResponseEventDnsResolved> fields[] = {
      field<&E::hostname>("hostname").required(),
      field<&E::addresses>("addresses").required(),
      field<&E::duration>("duration").required(),
      field<&E::overridden>("overridden").required(),
  };
  return codec::variant_schema("HttpResponseEventData::DnsResolved", fields);
}

const RecordSchema<HttpResponseEvent>& record_schema(const HttpResponseEvent*) {
  // The row around a payload: the whole union is stored under the single key `event`, so a new
  // kind of entry needs a payload schema but no new column here.
  static const Field<HttpResponseEvent> fields[] = {
      field<&HttpResponseEvent::model>("model"),
      field<&HttpResponseEvent::id>("id"),
      field<&HttpResponseEvent::created_at>("createdAt"),
      field<&HttpResponseEvent::updated_at>("updatedAt"),
      field<&HttpResponseEvent::workspace_id>("workspaceId"),
      field<&HttpResponseEvent::response_id>("responseId"),
      field<&HttpResponseEvent::event>("event"),
  };
  static const RecordSchema schema{"HttpResponseEvent", fields};
  return schema;
}

// The response id comes first in the parameters but after the workspace id in the record. Both are
// strings, so a swapped pair compiles without complaint and links the event to the wrong rows.
HttpResponseEvent HttpResponseEvent::create(std::string response_id, std::string workspace_id,
                                            HttpResponseEventData event) {
  // Read once, so that created_at and updated_at of a new event are exactly equal.
  const DateTime now = now_utc();
  // The values are positional and must follow the order in which the members are declared. The
  // prefix is dereferenced without a check, so this record's `kind` has to carry one; a prefix of
  // `ab` gives an id that starts with `ab_`, followed by the random part.
  return {std::string(kind.model),
          generate_prefixed_model_id(*kind.id_prefix),
          now,
          now,
          std::move(workspace_id),
          std::move(response_id),
          std::move(event)};
}

// Turns the resolved settings into six Setting entries in a fixed order, each with its value as
// text and the source it was resolved from.
std::vector<HttpResponseEventData> resolved_settings_to_events(
    const ResolvedRequestSettings& settings) {
  // `resolved` is generic because the settings hold different value types. The caller turns the
  // value into text, and the lambda touches only the source members, which they have in common.
  auto entry = [](std::string_view name, std::string value,
                  const auto& resolved) -> HttpResponseEventData {
    // The source members are copied, so the events stay valid after `settings` is gone.
    return HttpResponseEventSetting{std::string(name), std::move(value), resolved.source_model,
                                    resolved.source_id, resolved.source_name};
  };
  auto flag = [](const ResolvedSetting<bool>& resolved) {
    return std::string(resolved.value ? "true" : "false");
  };
  // Two names differ from their members: follow_redirects is reported as `redirects` and
  // request_timeout as `timeout`. With follow_redirects false, the second entry reads name
  // `redirects`, value `false`. The HTTP version takes its text from the codec, so both use one
  // spelling.
  return {
      entry("validate_certificates", flag(settings.validate_certificates),
            settings.validate_certificates),
      entry("redirects", flag(settings.follow_redirects), settings.follow_redirects),
      entry("timeout", timeout_text(settings.request_timeout.value), settings.request_timeout),
      entry("send_cookies", flag(settings.send_cookies), settings.send_cookies),
      entry("store_cookies", flag(settings.store_cookies), settings.store_cookies),
      entry("http_version",
            std::string(codec::Codec<HttpVersion>::name(settings.http_version.value)),
            settings.http_version),
  };
}

}  // namespace quib::models
