// The JSON Schema of a method's input message, for the front end's message editor. Two passes
// over the messages the root reaches: the first registers a placeholder for each, the second
// fills those reached through fields. Recursion ends through the visited sets: the root is "#",
// every other message a reference into "$defs", each described once.
#include "quib/codec/json.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "descriptors.hpp"

namespace quib::grpc {
namespace {

using FD = pb::FieldDescriptor;

// One node; absent members are left out of the text. Members in the order they are written.
struct JsonSchemaEntry {
  std::optional<std::string> type;
  std::optional<std::string> format;
  // A vector keeps insertion order, so properties come out in the order fill_definitions sets
  // them; a map would sort them by name.
  std::vector<std::pair<std::string, JsonSchemaEntry>> properties;  // empty: absent
  std::optional<std::vector<std::string>> enum_values;
  // Held through a pointer because a struct cannot contain itself by value. The unique_ptr members
  // also make a node move-only, so nodes are handed on with std::move throughout.
  std::unique_ptr<JsonSchemaEntry> additional_properties;
  // Stays unset until the first required field turns up, so a message with none writes no
  // "required" member at all.
  std::optional<std::vector<std::string>> required;
  std::unique_ptr<JsonSchemaEntry> items;
  // Filled on the root node only, by message_to_json_schema.
  std::vector<std::pair<std::string, JsonSchemaEntry>> defs;  // empty: absent
  std::optional<std::string> ref;

  static JsonSchemaEntry of_type(std::string type, std::optional<std::string> format = std::nullopt) {
    JsonSchemaEntry entry;
    entry.type = std::move(type);
    entry.format = std::move(format);
    return entry;
  }
  static JsonSchemaEntry string_with_format(std::string format) { return of_type("string", std::move(format)); }
  static JsonSchemaEntry number_with_format(std::string format) { return of_type("number", std::move(format)); }
  static JsonSchemaEntry array_of(JsonSchemaEntry item) {
    JsonSchemaEntry entry = of_type("array");
    entry.items = std::make_unique<JsonSchemaEntry>(std::move(item));
    return entry;
  }
  static JsonSchemaEntry reference(std::string target) {
    JsonSchemaEntry entry;
    entry.ref = std::move(target);
    return entry;
  }
  static JsonSchemaEntry root_ref() { return reference("#"); }

  // Replaces an existing property where it stands, so setting a name again neither duplicates nor
  // moves it. fill_definitions relies on this: a oneof with three members is processed three times
  // and still yields three properties.
  void set_property(const std::string& name, JsonSchemaEntry node) {
    auto found = std::ranges::find(properties, name, &std::pair<std::string, JsonSchemaEntry>::first);
    if (found != properties.end()) {
      found->second = std::move(node);
    } else {
      properties.emplace_back(name, std::move(node));
    }
  }

  // Recursion follows owned children only. A ref is plain text and is never followed, so a
  // recursive message cannot loop here. A node with nothing set becomes {}, which accepts any JSON
  // value.
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (type) out["type"] = *type;
    if (format) out["format"] = *format;
    if (!properties.empty()) {
      // This reference points into out, and adding another key to out may move its elements. It
      // must therefore be used up before the next member is written.
      auto& members = out["properties"] = nlohmann::ordered_json::object();
      for (const auto& [name, node] : properties) members[name] = node.to_json();
    }
    if (enum_values) out["enum"] = *enum_values;
    if (additional_properties) out["additionalProperties"] = additional_properties->to_json();
    if (required) out["required"] = *required;
    if (items) out["items"] = items->to_json();
    if (!defs.empty()) {
      auto& members = out["$defs"] = nlohmann::ordered_json::object();
      for (const auto& [name, node] : defs) members[name] = node.to_json();
    }
    if (ref) out["$ref"] = *ref;
    return out;
  }
};

using Definitions = std::map<std::string, JsonSchemaEntry>;

// Gives types with a JSON form of their own a node that describes that form instead of their
// fields: a Timestamp is a date-time string, not an object with seconds and nanos. Any other name
// returns nullopt.
std::optional<JsonSchemaEntry> well_known_node(const std::string& name) {
  using E = JsonSchemaEntry;
  if (name == "google.protobuf.Empty") return E{};
  if (name == "google.protobuf.Struct") return E::of_type("object");
  if (name == "google.protobuf.ListValue") return E::array_of(E{});
  if (name == "google.protobuf.NullValue") return E::of_type("null");
  if (name == "google.protobuf.Duration") return E::string_with_format("duration");
  if (name == "google.protobuf.Timestamp") return E::string_with_format("date-time");
  if (name == "google.protobuf.FieldMask") return E::of_type("string");
  if (name == "google.protobuf.StringValue") return E::of_type("string");
  if (name == "google.protobuf.BoolValue") return E::of_type("boolean");
  if (name == "google.protobuf.BytesValue") return E::string_with_format("byte");
  if (name == "google.protobuf.Int32Value") return E::number_with_format("int32");
  if (name == "google.protobuf.Int64Value") return E::string_with_format("int64");
  if (name == "google.protobuf.UInt32Value") return E::string_with_format("int64");
  if (name == "google.protobuf.UInt64Value") return E::string_with_format("uint64");
  if (name == "google.protobuf.FloatValue") return E::number_with_format("float");
  if (name == "google.protobuf.DoubleValue") return E::number_with_format("double");
  return std::nullopt;
}

// The node of a field's kind, whether or not it is repeated or a map.
JsonSchemaEntry field_to_json_schema(const std::string& root_name, const FD* field) {
  using E = JsonSchemaEntry;
  // Scalars and enums return from inside the switch; only messages and groups fall out to the code
  // below. The 64-bit integers are typed as strings, as in the protobuf JSON mapping, because a
  // double holds integers exactly only up to 2^53.
  switch (field->type()) {
    case FD::TYPE_DOUBLE: return E::number_with_format("double");
    case FD::TYPE_FLOAT: return E::number_with_format("float");
    case FD::TYPE_INT32: return E::number_with_format("int32");
    case FD::TYPE_INT64: return E::string_with_format("int64");
    // Values reach 4294967295, past the int32 maximum of 2147483647, hence the wider format name.
    case FD::TYPE_UINT32: return E::number_with_format("int64");
    case FD::TYPE_UINT64: return E::string_with_format("uint64");
    case FD::TYPE_SINT32: return E::number_with_format("sint32");
    case FD::TYPE_SINT64: return E::string_with_format("sint64");
    case FD::TYPE_FIXED32: return E::number_with_format("int64");
    case FD::TYPE_FIXED64: return E::string_with_format("fixed64");
    case FD::TYPE_SFIXED32: return E::number_with_format("sfixed32");
    case FD::TYPE_SFIXED64: return E::string_with_format("sfixed64");
    case FD::TYPE_BOOL: return E::of_type("boolean");
    case FD::TYPE_STRING: return E::of_type("string");
    case FD::TYPE_BYTES: return E::string_with_format("byte");
    case FD::TYPE_ENUM: {
      const pb::EnumDescriptor* type = field->enum_type();
      std::vector<const pb::EnumValueDescriptor*> values;
      for (int i = 0; i < type->value_count(); ++i) values.push_back(type->value(i));
      // Aliases share a number, and the stable sort keeps them in declaration order: B=1, A=0, C=1
      // gives A, B, C.
      std::ranges::stable_sort(values, {}, [](const pb::EnumValueDescriptor* v) { return v->number(); });
      E entry = E::of_type("string");
      entry.enum_values.emplace();
      for (const auto* value : values) entry.enum_values->push_back(value->name());
      return entry;
    }
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP: break;
  }
  const std::string& name = field->message_type()->full_name();
  // Tested before the root name, so a well-known type is written inline even when it is the root
  // itself. The move is required, since the node cannot be copied.
  if (auto known = well_known_node(name)) return std::move(*known);
  if (name == root_name) return E::root_ref();
  // The name must match the key used in Definitions, which is also the full name: demo.Item
  // becomes "#/$defs/demo.Item".
  return E::reference("#/$defs/" + name);
}

void register_definition(Definitions& definitions, const pb::Descriptor* message) {
  if (!definitions.contains(message->full_name())) {
    definitions.emplace(message->full_name(), JsonSchemaEntry::of_type("object"));
  }
}

// Field numbers are unique within a message, so the order is fully determined and an unstable sort
// is enough. It also decides the order of "properties" and "required".
std::vector<const FD*> fields_by_number(const pb::Descriptor* message) {
  std::vector<const FD*> out;
  for (int i = 0; i < message->field_count(); ++i) out.push_back(message->field(i));
  std::ranges::sort(out, {}, [](const FD* f) { return f->number(); });
  return out;
}

// The message a field leads to, for the queues: a map's value message, never its entry.
const pb::Descriptor* reached_message(const FD* field) {
  // Null when the field, or the map's value, is a scalar or an enum; both callers check for that.
  if (field->is_map()) return field->message_type()->map_value()->message_type();
  return field->message_type();
}

void collect_definitions(const pb::Descriptor* root, Definitions& definitions) {
  std::deque<const pb::Descriptor*> queue{root};
  std::set<std::string> visited;
  auto reach = [&](const pb::Descriptor* message) {
    if (message == nullptr) return;
    register_definition(definitions, message);
    queue.push_back(message);
  };
  while (!queue.empty()) {
    const pb::Descriptor* message = queue.front();
    queue.pop_front();
    // Checked on leaving the queue, so a message may be queued many times but is expanded once.
    if (!visited.insert(message->full_name()).second) continue;
    // Needed for the root, which enters the queue without passing through reach.
    register_definition(definitions, message);
    for (int i = 0; i < message->nested_type_count(); ++i) {
      // Nested types are registered even if no field uses them; such a type keeps its bare
      // {"type": "object"} placeholder. Map entries are skipped because they are generated for map
      // fields and are described through their value.
      if (!message->nested_type(i)->options().map_entry()) reach(message->nested_type(i));
    }
    for (const FD* field : fields_by_number(message)) {
      if (const pb::OneofDescriptor* oneof = field->containing_oneof()) {
        for (int i = 0; i < oneof->field_count(); ++i) reach(oneof->field(i)->message_type());
      } else {
        reach(reached_message(field));
      }
    }
  }
}

void fill_definitions(const pb::Descriptor* root, Definitions& definitions) {
  const std::string& root_name = root->full_name();
  std::deque<const pb::Descriptor*> queue{root};
  std::set<std::string> visited;
  while (!queue.empty()) {
    const pb::Descriptor* message = queue.front();
    queue.pop_front();
    if (!visited.insert(message->full_name()).second) continue;
    // at() throws on an unknown name, so collect_definitions must run first and reach at least
    // every message queued here. Nothing is inserted during this pass.
    JsonSchemaEntry& node = definitions.at(message->full_name());
    for (const FD* field : fields_by_number(message)) {
      if (field->is_required()) {
        if (!node.required) node.required.emplace();
        node.required->push_back(field->name());
      }
      if (const pb::OneofDescriptor* oneof = field->containing_oneof()) {
        // The first member met sets the whole group, so members stand together in declaration
        // order. With a=1 and c=5 in a oneof and a plain b=3, the properties are a, c, b; meeting
        // c later rewrites a and c in place.
        for (int i = 0; i < oneof->field_count(); ++i) {
          const FD* member = oneof->field(i);
          if (member->message_type() != nullptr) queue.push_back(member->message_type());
          node.set_property(member->name(), field_to_json_schema(root_name, member));
        }
        continue;
      }
      // Must come before the is_repeated test, since a map field is also repeated. A map<string,
      // int32> becomes an object whose additionalProperties is a number with format int32; the key
      // type is not recorded.
      if (field->is_map()) {
        JsonSchemaEntry map = JsonSchemaEntry::of_type("object");
        map.additional_properties = std::make_unique<JsonSchemaEntry>(
            field_to_json_schema(root_name, field->message_type()->map_value()));
        node.set_property(field->name(), std::move(map));
      } else if (field->is_repeated()) {
        node.set_property(field->name(), JsonSchemaEntry::array_of(field_to_json_schema(root_name, field)));
      } else {
        node.set_property(field->name(), field_to_json_schema(root_name, field));
      }
      if (const pb::Descriptor* reached = reached_message(field)) queue.push_back(reached);
    }
  }
}

JsonSchemaEntry message_to_json_schema(const pb::Descriptor* root) {
  Definitions definitions;
  collect_definitions(root, definitions);
  fill_definitions(root, definitions);
  auto found = definitions.find(root->full_name());
  // The root's node is moved out and its entry erased before the rest is copied over, so the root
  // is not listed in its own "$defs". The lookup succeeds because collect_definitions registers
  // the root.
  JsonSchemaEntry out = std::move(found->second);
  definitions.erase(found);
  // The map iterates by name, so "$defs" is sorted by full name whatever order the messages were
  // reached in.
  for (auto& [name, node] : definitions) out.defs.emplace_back(name, std::move(node));
  return out;
}

}  // namespace

// The descriptor must not be null. Each call walks the messages afresh, and the text is indented
// by two spaces.
std::string json_schema_text(const pb::Descriptor* message) {
  return message_to_json_schema(message).to_json().dump(2);
}

}  // namespace quib::grpc
