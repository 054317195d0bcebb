// The event envelope: field tables, whole-text readers and writers, the two-step reading of
// runtime frames, contexts, and the debug and log forms.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quib/codec/codec.hpp"
#include "quib/codec/text_writer.hpp"
#include "quib/models/ids.hpp"
#include "quib/plugins/events.hpp"
#include "quib/plugins/log.hpp"

namespace quib::plugins {

using codec::Json;

using codec::field;
using codec::Field;
using codec::RecordSchema;

namespace {

constexpr std::size_t kLoggedErrorBytes = 160;

std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  text += "...";
  return text;
}

// A read error for a log line: error texts quote the strings they refused (`invalid type:
// string "..."`), which may be secrets; every quoted text becomes "***".
std::string logged_error(const codec::Error& error) {
  const std::string text = error.message();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      out.push_back(text[i]);
      continue;
    }
    out += "\"***\"";
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
  }
  return cut(std::move(out), kLoggedErrorBytes);
}

// Stops once `limit` bytes are written: the caller cuts there anyway.
void append_redacted(std::string& out, const Json& value, std::size_t limit) {
  if (out.size() > limit) return;
  switch (value.type()) {
    case Json::value_t::string: out += "\"***\""; return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (out.size() > limit) return;
        if (!first) out.push_back(',');
        first = false;
        append_redacted(out, element, limit);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (out.size() > limit) return;
        if (!first) out.push_back(',');
        first = false;
        codec::append_json_string(out, key);
        out.push_back(':');
        append_redacted(out, member, limit);
      }
      out.push_back('}');
      return;
    }
    default: codec::append_json(out, value); return;
  }
}

}  // namespace

const RecordSchema<PluginContext>& record_schema(const PluginContext*) {
  static const Field<PluginContext> fields[] = {
      field<&PluginContext::id>("id").required(),
      field<&PluginContext::label>("label").optional(),
      field<&PluginContext::workspace_id>("workspaceId").optional(),
  };
  static const RecordSchema schema{"PluginContext", fields};
  return schema;
}

// The two envelopes share their keys and rules; only the payload's type differs.
template <class E>
const RecordSchema<E>& envelope_schema(std::string_view name) {
  static const Field<E> fields[] = {
      field<&E::id>("id").required(),
      field<&E::plugin_ref_id>("pluginRefId").required(),
      field<&E::plugin_name>("pluginName").required(),
      field<&E::reply_id>("replyId").optional(),
      field<&E::context>("context").required(),
      field<&E::payload>("payload").required(),
  };
  static const RecordSchema<E> schema{name, fields};
  return schema;
}

const RecordSchema<InternalEvent>& record_schema(const InternalEvent*) {
  return envelope_schema<InternalEvent>("InternalEvent");
}

const RecordSchema<InternalEventRawPayload>& record_schema(const InternalEventRawPayload*) {
  return envelope_schema<InternalEventRawPayload>("InternalEventRawPayload");
}

PluginContext PluginContext::create(std::optional<std::string> label,
                                    std::optional<std::string> workspace_id) {
  return {models::generate_prefixed_model_id("pctx"), std::move(label), std::move(workspace_id)};
}

PluginContext PluginContext::new_default() { return {"default", std::nullopt, std::nullopt}; }

std::string serialize_internal_event_to_json(const InternalEvent& event) {
  std::string out;
  out.reserve(128);
  codec::append_json_text(out, event);
  return out;
}

std::string serialize_plugin_context_to_json(const PluginContext& context) {
  return codec::to_json_text(context);
}

Read<InternalEvent> deserialize_internal_event_from_json(std::string_view text) {
  return codec::from_json_text<InternalEvent>(text);
}

Read<InternalEventRawPayload> deserialize_internal_event_raw_payload_from_json(
    std::string_view text) {
  return codec::from_json_text<InternalEventRawPayload>(text);
}

namespace {

// The envelope without its payload, which is skipped unread however deep it nests: enough to
// answer the call a frame too deep to read belongs to.
struct EnvelopeHead {
  std::string id;
  std::string plugin_ref_id;
  std::string plugin_name;
  std::optional<std::string> reply_id;
  PluginContext context;
};

const RecordSchema<EnvelopeHead>& record_schema(const EnvelopeHead*) {
  static const Field<EnvelopeHead> fields[] = {
      field<&EnvelopeHead::id>("id").required(),
      field<&EnvelopeHead::plugin_ref_id>("pluginRefId").required(),
      field<&EnvelopeHead::plugin_name>("pluginName").required(),
      field<&EnvelopeHead::reply_id>("replyId").optional(),
      field<&EnvelopeHead::context>("context").required(),
  };
  static const RecordSchema<EnvelopeHead> schema{"InternalEvent", fields};
  return schema;
}

}  // namespace

std::optional<InternalEvent> decode_runtime_frame(std::string_view text) {
  // Straight from the text into the records: a value tree of an importer's reply holds ten times
  // its text. The text reader takes the same frames as the value reader; where it refuses one (a
  // repeated key, which the value keeps the last of, or any fault) the two-step read below has
  // the last word, so a frame reads, or fails with its message, as it always did.
  if (auto event = codec::from_json_text<InternalEvent>(text, kRuntimeFrameNesting)) return std::move(*event);
  auto raw = codec::from_json_text<InternalEventRawPayload>(text, kRuntimeFrameNesting);
  if (!raw && raw.error().kind == codec::ErrorKind::RecursionLimit) {
    // Read, it would fail nothing; its call fails at once instead of waiting for its time-out.
    if (auto head = codec::from_json_text<EnvelopeHead>(text)) {
      const std::string error = fmt::format("The event from plugin {} nests deeper than {} levels", head->plugin_name,
                                            kRuntimeFrameNesting - 1);
      events_log().warn("{}", error);
      return InternalEvent{std::move(head->id), std::move(head->plugin_ref_id), std::move(head->plugin_name),
                           std::move(head->reply_id), std::move(head->context),
                           make_payload(payload::ErrorResponse{{error}})};
    }
  }
  if (!raw) {
    // The frame may hold secrets: only its redacted shape, when it is JSON at all, is logged.
    auto value = codec::from_json_text<Json>(text);
    events_log().error("Failed to decode plugin event {} -> {}",
                       logged_error(raw.error()),
                       value ? redacted_json(*value)
                             : "<" + std::to_string(text.size()) + " bytes, not JSON>");
    return std::nullopt;
  }
  InternalEvent event{std::move(raw->id), std::move(raw->plugin_ref_id),
                      std::move(raw->plugin_name), std::move(raw->reply_id),
                      std::move(raw->context), InternalEventPayload{}};
  const std::string logged_payload = redacted_json(raw->payload);
  auto payload = deserialize_internal_event_payload_from_value(std::move(raw->payload));
  if (payload) {
    event.payload = std::move(*payload);
    return event;
  }
  const std::string error = payload.error().message();
  events_log().warn("Plugin event parse error from {}: {} {}", event.plugin_name,
                    logged_error(payload.error()), logged_payload);
  event.payload = make_payload(payload::ErrorResponse{
      {"Plugin event parse error from " + event.plugin_name + ": " + error}});
  return event;
}

std::string debug_form(const InternalEvent& event) { return codec::to_debug(event); }
std::string debug_form(const PluginContext& context) { return codec::to_debug(context); }

std::string log_form(const InternalEvent& event) {
  std::string out = "InternalEvent { id: ";
  codec::Codec<std::string>::write_debug(out, event.id);
  out += ", plugin_name: ";
  codec::Codec<std::string>::write_debug(out, event.plugin_name);
  out += ", reply_id: ";
  codec::Codec<std::optional<std::string>>::write_debug(out, event.reply_id);
  out += ", payload: ";
  out.append(type_name(event.payload));
  out += " }";
  return out;
}

std::string redacted_json(const Json& value, std::size_t limit) {
  std::string out;
  append_redacted(out, value, limit);
  return cut(std::move(out), limit);
}

std::size_t field_from_str(const codec::Schema& schema, std::string_view key) {
  std::size_t position = 0;
  for (const codec::FieldDesc& f : schema.fields) {
    if (f.key == key) return position;
    ++position;
  }
  return position;
}

Read<ValuesMap> deserialize_values_map_from_value(Json value) {
  return codec::from_json_value<ValuesMap>(std::move(value));
}

Json serialize_values_map_to_value(const ValuesMap& values) { return codec::to_json_value(values); }

}  // namespace quib::plugins
