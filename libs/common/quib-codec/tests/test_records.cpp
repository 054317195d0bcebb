#include "test_records.hpp"

namespace quib::codec::testing {

const Schema& record_schema(const NameValue*) {
  static const FieldDesc fields[] = {
      field<&NameValue::enabled>("enabled"),
      field<&NameValue::name>("name"),
      field<&NameValue::value>("value"),
      field<&NameValue::id>("id"),
  };
  static const Schema schema{"NameValue", fields};
  return schema;
}

const Schema& record_schema(const InheritedIntSetting*) {
  static const FieldDesc fields[] = {
      field<&InheritedIntSetting::enabled>("enabled"),
      field<&InheritedIntSetting::value>("value"),
  };
  static const Schema schema{"InheritedIntSetting", fields};
  return schema;
}

Names enum_names(HttpVersion) {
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

const Schema& record_schema(const Request*) {
  static const FieldDesc fields[] = {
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
  static const Schema schema{"Request", fields};
  return schema;
}

const Schema& record_schema(const Origin*) {
  static const FieldDesc fields[] = {
      field<&Origin::origin>("origin").required(),
      field<&Origin::label>("label").optional(),
      field<&Origin::level>("level"),
  };
  static const Schema schema{"Origin", fields};
  return schema;
}

const Schema& record_schema(const Single*) {
  static const FieldDesc fields[] = {field<&Single::key>("key").required()};
  static const Schema schema{"Single", fields};
  return schema;
}

const Schema& record_schema(const Empty*) {
  static const Schema schema{"Empty", {}};
  return schema;
}

const Schema& record_schema(const SourceWindow*) {
  static const FieldDesc fields[] = {field<&SourceWindow::label>("label").required()};
  static const Schema schema{"Source::Window", fields, SchemaKind::StructVariant};
  return schema;
}

const Schema& record_schema(const Event*) {
  static const FieldDesc fields[] = {
      field<&Event::source>("source").required(),
      field<&Event::domain>("domain"),
  };
  static const Schema schema{"Event", fields};
  return schema;
}

}  // namespace quib::codec::testing
