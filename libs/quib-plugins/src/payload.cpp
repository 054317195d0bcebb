// The payload union's codec, compiled here once: its readers from JSON text and values, its
// writers, tag lookup, type name and debug form.
#include "quib/codec/codec.hpp"
#include "quib/codec/unions.hpp"
#include "quib/plugins/events.hpp"

namespace quib::plugins {

using codec::Json;

namespace {

using Union = codec::Codec<InternalEventPayloadVariant>;
using PayloadCodec = codec::Codec<InternalEventPayload>;

}  // namespace

InternalEventPayload::InternalEventPayload() = default;
InternalEventPayload::InternalEventPayload(const InternalEventPayload& other) = default;
InternalEventPayload::InternalEventPayload(InternalEventPayload&& other) noexcept = default;
InternalEventPayload& InternalEventPayload::operator=(const InternalEventPayload& other) = default;
InternalEventPayload& InternalEventPayload::operator=(InternalEventPayload&& other) noexcept =
    default;
InternalEventPayload::~InternalEventPayload() = default;
bool InternalEventPayload::operator==(const InternalEventPayload& other) const {
  return static_cast<const InternalEventPayloadVariant&>(*this) == other;
}

std::string serialize_internal_event_payload_to_json(const InternalEventPayload& payload) {
  std::string out;
  PayloadCodec::write_text(out, payload);
  return out;
}

Json internal_event_payload_to_json_value(const InternalEventPayload& payload) {
  return PayloadCodec::write_value(payload);
}

Read<InternalEventPayload> deserialize_internal_event_payload_from_json(std::string_view text) {
  return codec::from_json_text<InternalEventPayload>(text);
}

Read<InternalEventPayload> deserialize_internal_event_payload_from_value(Json value) {
  return codec::from_json_value<InternalEventPayload>(std::move(value));
}

Read<std::size_t> internal_event_payload_variant_from_tag(std::string_view tag) {
  return codec::variant_from_name(tag, Union::Alts::names);
}

std::string_view type_name(const InternalEventPayload& payload) {
  if (payload.valueless_by_exception()) return "unknown";
  return Union::Alts::names[payload.index()];
}

std::string debug_form(const InternalEventPayload& payload) {
  std::string out;
  PayloadCodec::write_debug(out, payload);
  return out;
}

}  // namespace quib::plugins

namespace quib::codec {

using Payload = quib::plugins::InternalEventPayload;
using Union = Codec<quib::plugins::InternalEventPayloadVariant>;

Status Codec<Payload>::read_text(TextReader& r, Payload& out) { return Union::read_text(r, out); }
Status Codec<Payload>::read_value(Json&& v, Payload& out) {
  return Union::read_value(std::move(v), out);
}
Status Codec<Payload>::read_content(Content&& c, Payload& out) {
  return Union::read_content(std::move(c), out);
}
void Codec<Payload>::write_text(std::string& out, const Payload& v) { Union::write_text(out, v); }
Json Codec<Payload>::write_value(const Payload& v) { return Union::write_value(v); }
void Codec<Payload>::write_debug(std::string& out, const Payload& v) { Union::write_debug(out, v); }

}  // namespace quib::codec
