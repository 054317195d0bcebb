// Who caused a write (`UpdateSource`) and what kind of change it was (`ModelChangeEvent`): the
// two unions every change-journal row and `model_writes` payload carries beside the record.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "quib/codec/unions.hpp"
#include "quib/models/ids.hpp"

namespace quib::models {

struct UpdateSourceBackground {
  static constexpr std::string_view tag_name = "background";
  bool operator==(const UpdateSourceBackground&) const = default;
};
struct UpdateSourceImport {
  static constexpr std::string_view tag_name = "import";
  bool operator==(const UpdateSourceImport&) const = default;
};
struct UpdateSourcePlugin {
  static constexpr std::string_view tag_name = "plugin";
  bool operator==(const UpdateSourcePlugin&) const = default;
};
struct UpdateSourceSync {
  static constexpr std::string_view tag_name = "sync";
  bool operator==(const UpdateSourceSync&) const = default;
};
// A write asked for by a window's command; `label` names the window.
struct UpdateSourceWindow {
  static constexpr std::string_view tag_name = "window";
  std::string label;
  bool operator==(const UpdateSourceWindow&) const = default;
};
const codec::RecordSchema<UpdateSourceWindow>& record_schema(const UpdateSourceWindow*);

using UpdateSource = std::variant<UpdateSourceBackground, UpdateSourceImport, UpdateSourcePlugin,
                                  UpdateSourceSync, UpdateSourceWindow>;

UpdateSourceKind kind_of(const UpdateSource& source);

// `created` is true when the write inserted a new row.
struct ModelChangeUpsert {
  static constexpr std::string_view tag_name = "upsert";
  bool created = false;
  bool operator==(const ModelChangeUpsert&) const = default;
};
const codec::RecordSchema<ModelChangeUpsert>& record_schema(const ModelChangeUpsert*);
struct ModelChangeDelete {
  static constexpr std::string_view tag_name = "delete";
  bool operator==(const ModelChangeDelete&) const = default;
};

using ModelChangeEvent = std::variant<ModelChangeUpsert, ModelChangeDelete>;

}  // namespace quib::models

template <>
struct quib::codec::TaggedUnion<quib::models::UpdateSource> {
  static constexpr std::string_view name = "UpdateSource";
  static constexpr std::string_view tag = "type";
};
template <>
struct quib::codec::TaggedUnion<quib::models::ModelChangeEvent> {
  static constexpr std::string_view name = "ModelChangeEvent";
  static constexpr std::string_view tag = "type";
};
