// Field tables of the sync operations and file candidates, their Display forms and the JSON
// text the front end receives.
#include "quib/sync/sync_ops.hpp"

#include "quib/codec/codec.hpp"
#include "quib/codec/path_pair.hpp"
#include "quib/codec/utf8.hpp"

namespace quib::sync {

using codec::field;
using codec::Field;
using codec::RecordSchema;
using codec::variant_schema;

// Describes sync operations and file candidates to the codec, and gives the operations their
// display and JSON forms. Each record_schema overload is chosen by the type of its unnamed
// pointer, which is not read, and hands out a reference to a schema over field tables that are
// built on first use and kept. sync_ops_to_json_text checks the candidates' paths before it lets
// the codec write the list. The candidate's readers and writers at the end share one table, and
// its text and value writers add a type to it.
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
// The only one of these operations with an optional member: it can stand without a file candidate.
// Code that reaches for fs has to allow for that, as sync_ops_to_json_text does.
const RecordSchema<SyncOpFsDelete>& record_schema(const SyncOpFsDelete*) {
  static const Field<SyncOpFsDelete> fields[] = {
      field<&SyncOpFsDelete::state>("state").required(),
      field<&SyncOpFsDelete::fs>("fs").optional(),
  };
  return variant_schema("SyncOp::FsDelete", fields);
}
// Carries no model of its own; the record to create is the one inside the candidate, which is
// where display finds the id.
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

// Each operation gives the id from what it carries: its model, the model in its candidate, or the
// stored state for fs_delete, which has neither for certain. Creating a file for wk_1 reads
// fs_create(wk_1).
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
          // The last branch takes whatever type is left, so a new operation without its own branch
          // would be shown under this name.
          out = "ignore_private(" + o.model.id();
        }
        return out + ")";
      },
      op);
}

// File names on Linux may hold arbitrary bytes, but JSON text must be UTF-8. One bad path refuses
// the whole list before anything is written, so the caller gets either every operation or none.
std::expected<std::string, std::string> sync_ops_to_json_text(const std::vector<SyncOp>& ops) {
  for (const SyncOp& op : ops) {
    const FsCandidate* fs = std::visit(
        [](const auto& o) -> const FsCandidate* {
          // The optional has to be tested first. Both forms have an fs member, and the second
          // branch would take the address of the optional itself, which is no FsCandidate pointer.
          if constexpr (requires { o.fs.has_value(); }) {
            // Points into the caller's list, not at a copy, so it stays valid for the check after
            // the visit.
            return o.fs ? &*o.fs : nullptr;
          } else if constexpr (requires { o.fs; }) {
            return &o.fs;
          } else {
            return nullptr;
          }
        },
        op);
    if (fs != nullptr && !codec::is_utf8(fs->rel_path.native())) {
      return std::unexpected("path contains invalid UTF-8 characters");
    }
  }
  return codec::to_json_text(ops);
}

}  // namespace quib::sync

namespace quib::codec {

using sync::FsCandidate;

Status Codec<FsCandidate>::read_text(TextReader& r, FsCandidate& out) {
  // Cleared first, here and in the two readers below, so that a reused object keeps nothing from
  // an earlier read.
  out = FsCandidate{};
  return read_record_text(r, schema_of<FsCandidate>(), &out);
}

Status Codec<FsCandidate>::read_value(Json&& v, FsCandidate& out) {
  out = FsCandidate{};
  return read_record_value(std::move(v), schema_of<FsCandidate>(), &out);
}

Status Codec<FsCandidate>::read_content(Content&& c, FsCandidate& out) {
  out = FsCandidate{};
  return read_record_content(std::move(c), schema_of<FsCandidate>(), &out);
}

void Codec<FsCandidate>::write_text(std::string& out, const FsCandidate& v) {
  // The object is opened by hand with its type, and the final argument of the next call tells the
  // member writer that something already stands before it.
  out += R"({"type":"FsCandidate")";
  write_record_members_text(out, schema_of<FsCandidate>(), &v, true);
  out.push_back('}');
}

Json Codec<FsCandidate>::write_value(const FsCandidate& v) {
  Json object = Json::object();
  write_record_members_value(object, schema_of<FsCandidate>(), &v);
  // Set after the members, so it would win over a member of the same key; the table has none.
  object["type"] = "FsCandidate";
  return object;
}

void Codec<FsCandidate>::write_debug(std::string& out, const FsCandidate& v) {
  write_record_debug(out, schema_of<FsCandidate>(), &v);
}

}  // namespace quib::codec
