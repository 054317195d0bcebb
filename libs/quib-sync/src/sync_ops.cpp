// Field tables of the sync operations and file candidates, their Display forms and the JSON
// values the front end receives.
#include "quib/sync/sync_ops.hpp"

#include "quib/codec/codec.hpp"
#include "quib/codec/path_pair.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::sync {

using codec::field;
using codec::Field;
using codec::RecordSchema;
using codec::SchemaKind;

namespace {

template <class R, std::size_t N>
const RecordSchema<R>& variant_schema(std::string_view name, const Field<R> (&fields)[N]) {
  static const RecordSchema<R> schema{name, fields, SchemaKind::StructVariant};
  return schema;
}

}  // namespace

const RecordSchema<FsCandidate>& record_schema(const FsCandidate*) {
  static const Field<FsCandidate> fields[] = {
      field<&FsCandidate::model>("model").required(),
      field<&FsCandidate::rel_path>("relPath").required(),
      field<&FsCandidate::checksum>("checksum").required(),
  };
  static const RecordSchema schema{"FsCandidate", fields};
  return schema;
}
const RecordSchema<SyncOpFsCreate>& record_schema(const SyncOpFsCreate*) {
  static const Field<SyncOpFsCreate> fields[] = {field<&SyncOpFsCreate::model>("model").required()};
  return variant_schema("SyncOp::FsCreate", fields);
}
const RecordSchema<SyncOpFsUpdate>& record_schema(const SyncOpFsUpdate*) {
  static const Field<SyncOpFsUpdate> fields[] = {
      field<&SyncOpFsUpdate::model>("model").required(),
      field<&SyncOpFsUpdate::state>("state").required(),
  };
  return variant_schema("SyncOp::FsUpdate", fields);
}
const RecordSchema<SyncOpFsDelete>& record_schema(const SyncOpFsDelete*) {
  static const Field<SyncOpFsDelete> fields[] = {
      field<&SyncOpFsDelete::state>("state").required(),
      field<&SyncOpFsDelete::fs>("fs").optional(),
  };
  return variant_schema("SyncOp::FsDelete", fields);
}
const RecordSchema<SyncOpDbCreate>& record_schema(const SyncOpDbCreate*) {
  static const Field<SyncOpDbCreate> fields[] = {field<&SyncOpDbCreate::fs>("fs").required()};
  return variant_schema("SyncOp::DbCreate", fields);
}
const RecordSchema<SyncOpDbUpdate>& record_schema(const SyncOpDbUpdate*) {
  static const Field<SyncOpDbUpdate> fields[] = {
      field<&SyncOpDbUpdate::state>("state").required(),
      field<&SyncOpDbUpdate::fs>("fs").required(),
  };
  return variant_schema("SyncOp::DbUpdate", fields);
}
const RecordSchema<SyncOpDbDelete>& record_schema(const SyncOpDbDelete*) {
  static const Field<SyncOpDbDelete> fields[] = {
      field<&SyncOpDbDelete::model>("model").required(),
      field<&SyncOpDbDelete::state>("state").required(),
  };
  return variant_schema("SyncOp::DbDelete", fields);
}
const RecordSchema<SyncOpIgnorePrivate>& record_schema(const SyncOpIgnorePrivate*) {
  static const Field<SyncOpIgnorePrivate> fields[] = {
      field<&SyncOpIgnorePrivate::model>("model").required(),
  };
  return variant_schema("SyncOp::IgnorePrivate", fields);
}

std::string display(const SyncOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        std::string out;
        if constexpr (std::is_same_v<T, SyncOpFsCreate>) {
          out = "fs_create(" + o.model.id();
        } else if constexpr (std::is_same_v<T, SyncOpFsUpdate>) {
          out = "fs_update(" + o.model.id();
        } else if constexpr (std::is_same_v<T, SyncOpFsDelete>) {
          out = "fs_delete(" + o.state.model_id;
        } else if constexpr (std::is_same_v<T, SyncOpDbCreate>) {
          out = "db_create(" + o.fs.model.id();
        } else if constexpr (std::is_same_v<T, SyncOpDbUpdate>) {
          out = "db_update(" + o.fs.model.id();
        } else if constexpr (std::is_same_v<T, SyncOpDbDelete>) {
          out = "db_delete(" + o.model.id();
        } else {
          out = "ignore_private(" + o.model.id();
        }
        return out + ")";
      },
      op);
}

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

std::expected<codec::Json, std::string> fs_candidate_value(const FsCandidate& fs) {
  const std::string& rel = fs.rel_path.native();
  if (!codec::is_utf8(rel)) return std::unexpected(std::string(kInvalidPath));
  codec::Json out = codec::Json::object();
  out["type"] = "FsCandidate";
  out["model"] = sync_model_to_json_value(fs.model);
  out["relPath"] = rel;
  out["checksum"] = fs.checksum;
  return out;
}

}  // namespace

std::expected<codec::Json, std::string> sync_ops_to_json_value(const std::vector<SyncOp>& ops) {
  codec::Json out = codec::Json::array();
  for (const SyncOp& op : ops) {
    codec::Json value = codec::Json::object();
    std::optional<std::string> failure;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          value["type"] = std::string(T::tag_name);
          if constexpr (requires { o.model; }) value["model"] = sync_model_to_json_value(o.model);
          if constexpr (requires { o.state; }) value["state"] = codec::to_json_value(o.state);
          if constexpr (std::is_same_v<T, SyncOpFsDelete>) {
            if (!o.fs) {
              value["fs"] = nullptr;
              return;
            }
            auto fs = fs_candidate_value(*o.fs);
            if (!fs) failure = std::move(fs.error());
            else value["fs"] = std::move(*fs);
          } else if constexpr (requires { o.fs; }) {
            auto fs = fs_candidate_value(o.fs);
            if (!fs) failure = std::move(fs.error());
            else value["fs"] = std::move(*fs);
          }
        },
        op);
    if (failure) return std::unexpected(std::move(*failure));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace quib::sync
