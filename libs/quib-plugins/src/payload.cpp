// The payload union's codec, compiled here once: its readers from JSON text and values, its
// writers, tag lookup, type name and debug form.
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "quib/codec/codec.hpp"
#include "quib/codec/unions.hpp"
#include "quib/plugins/events.hpp"

namespace quib::plugins {

using codec::Json;

namespace {

using PayloadUnion = codec::Codec<InternalEventPayloadVariant>;
using PayloadCodec = codec::Codec<InternalEventPayload>;

// A payload left holding nothing, as a variant is when making its new value threw.
struct NoValue {
  [[noreturn]] operator payload::BootRequest() const { throw std::bad_variant_access(); }
};
void make_valueless(InternalEventPayload& to) {
  try {
    to.emplace<0>(NoValue{});
  } catch (const std::bad_variant_access&) {
  }
}

// Copies and moves place the other payload's body by its index. The variant's own copy and move
// constructors build the new one through `in_place_index<J>`, one constructor for each level of
// the nested union below J: quadratic in the number of variants, and most of this source's
// compile time. `emplace` reaches the member at once.
template <class From>
void emplace_from(InternalEventPayload& to, From&& from) {
  if (from.valueless_by_exception()) {
    make_valueless(to);
    return;
  }
  std::visit(
      [&]<class A>(A&& alt) { to.emplace<std::remove_cvref_t<A>::index>(std::forward<A>(alt)); },
      std::forward<From>(from));
}

template <std::size_t I>
InternalEventPayload payload_of(void* variant) {
  using Variant = std::variant_alternative_t<I, InternalEventPayloadVariant>;
  InternalEventPayload payload;
  payload.emplace<I>(std::move(*static_cast<Variant*>(variant)));
  return payload;
}

template <std::size_t... I>
constexpr auto payload_makers(std::index_sequence<I...>) {
  return std::array<InternalEventPayload (*)(void*), sizeof...(I)>{&payload_of<I>...};
}

}  // namespace

InternalEventPayload::InternalEventPayload() = default;
InternalEventPayload::InternalEventPayload(const InternalEventPayload& other)
    : InternalEventPayloadVariant() {
  emplace_from(*this, other);
}
InternalEventPayload::InternalEventPayload(InternalEventPayload&& other) noexcept
    : InternalEventPayloadVariant() {
  emplace_from(*this, std::move(other));
}
InternalEventPayload& InternalEventPayload::operator=(const InternalEventPayload& other) {
  if (this != &other) *this = InternalEventPayload(other);
  return *this;
}
InternalEventPayload& InternalEventPayload::operator=(InternalEventPayload&& other) noexcept {
  if (this != &other) emplace_from(*this, std::move(other));
  return *this;
}
InternalEventPayload::~InternalEventPayload() = default;
bool InternalEventPayload::operator==(const InternalEventPayload& other) const {
  return static_cast<const InternalEventPayloadVariant&>(*this) == other;
}

InternalEventPayload payload_detail::make_payload_at(std::size_t index, void* variant) {
  static constexpr auto makers = payload_makers(std::make_index_sequence<kPayloadVariantCount>{});
  return makers[index](variant);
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
  return codec::variant_from_name(tag, PayloadUnion::Alts::names);
}

std::string_view type_name(const InternalEventPayload& payload) {
  if (payload.valueless_by_exception()) return "unknown";
  return PayloadUnion::Alts::names[payload.index()];
}

std::string debug_form(const InternalEventPayload& payload) {
  std::string out;
  PayloadCodec::write_debug(out, payload);
  return out;
}

}  // namespace quib::plugins

namespace quib::codec {

using Payload = quib::plugins::InternalEventPayload;
using PayloadUnion = Codec<quib::plugins::InternalEventPayloadVariant>;

Status Codec<Payload>::read_text(TextReader& r, Payload& out) { return PayloadUnion::read_text(r, out); }
Status Codec<Payload>::read_value(Json&& v, Payload& out) {
  return PayloadUnion::read_value(std::move(v), out);
}
Status Codec<Payload>::read_content(Content&& c, Payload& out) {
  return PayloadUnion::read_content(std::move(c), out);
}
void Codec<Payload>::write_text(std::string& out, const Payload& v) { PayloadUnion::write_text(out, v); }
Json Codec<Payload>::write_value(const Payload& v) { return PayloadUnion::write_value(v); }
void Codec<Payload>::write_debug(std::string& out, const Payload& v) { PayloadUnion::write_debug(out, v); }

}  // namespace quib::codec
