/*
 * Describes the test records and enums to the codec: each record gets a table that ties its
 * members to JSON keys, and each enum a list of its names. The pointer or enum argument is unnamed
 * and never read; its type alone picks the overload. Tables and schemas are function-local
 * statics, built on the first call and shared by later ones, so the returned references stay
 * valid.
 */
#include "test_records.hpp"

namespace quib::codec::test_support {

const RecordSchema<NameValue>& record_schema(const NameValue*) {
  static const Field<NameValue> fields[] = {
      field<&NameValue::enabled>("enabled"),
      field<&NameValue::name>("name"),
      field<&NameValue::value>("value"),
      field<&NameValue::id>("id"),
  };
  static const RecordSchema schema{"NameValue", fields};
  return schema;
}

const RecordSchema<InheritedIntSetting>& record_schema(const InheritedIntSetting*) {
  // Text that gives only `enabled` leaves `value` at this type's 0, even inside a Request, whose
  // 67108864 applies only when the whole member is absent.
  static const Field<InheritedIntSetting> fields[] = {
      field<&InheritedIntSetting::enabled>("enabled"),
      field<&InheritedIntSetting::value>("value"),
  };
  static const RecordSchema schema{"InheritedIntSetting", fields};
  return schema;
}

Names enum_names(HttpVersion) {
  // Position is the only link to the enumerators, so the order must follow the enum's declaration:
  // Http1 is 1 and names[1] is "http1".
  static constexpr std::string_view names[] = {"auto", "http1", "http2"};
  return names;
}
Names enum_names(Level) {
  static constexpr std::string_view names[] = {"info", "warning"};
  return names;
}
Names enum_names(Reason) {
  static constexpr std::string_view names[] = {"moved_into_ignored_folder"};
  return names;
}

const RecordSchema<Request>& record_schema(const Request*) {
  // Keys are spelled out because some differ from their members, such as `message_size` under
  // "settingRequestMessageSize".
  static const Field<Request> fields[] = {
      field<&Request::name>("name"),
      field<&Request::count>("count"),
      field<&Request::ratio>("ratio"),
      field<&Request::scale>("scale"),
      field<&Request::created_at>("createdAt"),
      field<&Request::headers>("headers"),
      field<&Request::message_size>("settingRequestMessageSize"),
      field<&Request::version>("version"),
      field<&Request::authentication>("authentication"),
      field<&Request::folder_id>("folderId"),
      field<&Request::password>("password").masked(),
  };
  static const RecordSchema schema{"Request", fields};
  return schema;
}

const RecordSchema<Origin>& record_schema(const Origin*) {
  static const Field<Origin> fields[] = {
      field<&Origin::origin>("origin").required(),
      field<&Origin::label>("label").optional(),
      field<&Origin::level>("level"),
  };
  static const RecordSchema schema{"Origin", fields};
  return schema;
}

const RecordSchema<Single>& record_schema(const Single*) {
  static const Field<Single> fields[] = {field<&Single::key>("key").required()};
  static const RecordSchema schema{"Single", fields};
  return schema;
}

const RecordSchema<Empty>& record_schema(const Empty*) {
  // The template argument is written out because there is no field table to deduce it from.
  static const RecordSchema<Empty> schema{"Empty"};
  return schema;
}

const RecordSchema<SourceWindow>& record_schema(const SourceWindow*) {
  static const Field<SourceWindow> fields[] = {field<&SourceWindow::label>("label").required()};
  // The name here is the schema's own; the variant's tag, "window", comes from
  // SourceWindow::tag_name.
  static const RecordSchema schema{"Source::Window", fields, SchemaKind::StructVariant};
  return schema;
}

const RecordSchema<Event>& record_schema(const Event*) {
  // A default-constructed Event already holds SourceBackground, the variant's first alternative,
  // so `source` is marked required explicitly.
  static const Field<Event> fields[] = {
      field<&Event::source>("source").required(),
      field<&Event::domain>("domain"),
  };
  static const RecordSchema schema{"Event", fields};
  return schema;
}

}  // namespace quib::codec::test_support
