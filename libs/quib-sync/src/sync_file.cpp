// The envelope of a sync file (`type` first, the kind chosen by `model` on reading), the choice
// of serialisation by extension, the checksum, the legacy environment migration, and the
// record's forms for the front end.
#include "quib/sync/sync_file.hpp"


#include <algorithm>

#include "file_io.hpp"
#include "quib/codec/describe.hpp"
#include "quib/codec/nearest_name.hpp"
#include "quib/codec/text_reader.hpp"
#include "quib/codec/text_writer.hpp"
#include "quib/codec/utf8.hpp"
#include "quib/digest/digest.hpp"
#include "quib/sync/log.hpp"
#include "record_forms.hpp"
#include "value_tree.hpp"

namespace quib::sync {

namespace {

// Turns sync records into file bytes or JSON and back. On writing, the extension picks the
// serialisation, envelope_node puts the type in front of the record's keys, and the checksum is
// taken over the bytes produced. On reading, tests on the name and the raw bytes come before
// hashing and parsing, then read_envelope chooses the record type by the model key. JSON values
// and the codec specialisations at the end go through that same function. Names and record types
// are paired by position, so kSyncKindNames and the alternatives of the record variant must keep
// the same order.
constexpr std::string_view kErrorNames[] = {
    "YamlParseError", "ParseError",      "ModelError",           "UnknownModel", "IoError",
    "JsonParseError", "InvalidSyncFile", "InvalidSyncDirectory", "NotifyError"};

// decltype(auto) passes on a reference returned by the visitor. The accessors below depend on it:
// with a plain auto they would return references to a temporary copy.
template <class F>
decltype(auto) visit_record(const SyncModel& m, F&& f) {
  return std::visit(std::forward<F>(f), m.record);
}

// The text after the last point of the file name, none when the only point is the first
// character or there is none.
std::string_view extension_of(const std::filesystem::path& path, std::string& storage) {
  // The returned view points into storage, which the caller must keep alive and unchanged while
  // using it. "a.tar.yaml" gives "yaml", and "notes." gives an empty text.
  storage = path.filename().native();
  const std::size_t dot = storage.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return std::string_view(storage).substr(dot + 1);
}

enum class Form { Yaml, Json, None };

// The comparison is case-sensitive, so "x.YAML" has no form and is not read.
Form form_for_reading(const std::filesystem::path& path) {
  std::string storage;
  const std::string_view ext = extension_of(path, storage);
  if (ext == "yaml" || ext == "yml") return Form::Yaml;
  if (ext == "json") return Form::Json;
  return Form::None;
}

// Writing has no third answer: whatever is not YAML gets JSON, even under an extension that
// form_for_reading turns away. A file that is to be read back needs one of the three extensions
// known there.
bool writes_yaml(const std::filesystem::path& path) {
  std::string storage;
  const std::string_view ext = extension_of(path, storage);
  return ext == "yaml" || ext == "yml";
}

detail::Node envelope_node(const SyncModel& model) {
  // This tree is a fresh one built from the record, so its entries can be moved into the envelope
  // without touching the model.
  detail::Node record = visit_record(model, [](const auto& r) { return detail::record_node(r); });
  detail::Node out = detail::Node::map();
  out.entries.reserve(record.entries.size() + 1);
  out.add("type", detail::Node::of_string(std::string(model.kind_name())));
  for (auto& entry : record.entries) {
    // `model` always names the kind, whatever the member holds.
    if (entry.key.text == "model") entry.value = detail::Node::of_string(std::string(model.kind_name()));
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// An environment written before `parentModel` existed says with `base` whether it hangs off the
// workspace; the reading adds the parent kind it stands for.
void migrate_legacy_environment(detail::Node& map) {
  const detail::Node* base = map.find("base");
  if (base == nullptr || base->untagged().kind != detail::Node::Kind::Bool) return;
  // A parentModel key that is already there wins whatever its value, even null. Without this test
  // the add at the end would put the key into the map twice.
  for (const auto& entry : map.entries) {
    const detail::Node& key = entry.key.untagged();
    if (key.kind == detail::Node::Kind::String && key.text == "parentModel") return;
  }
  // Copied out before the add below, which may reallocate the entries and leave base and id
  // dangling.
  const bool is_base = base->untagged().boolean;
  const detail::Node* id = map.find("id");
  // Spells the id as an optional value for the log: a text id ev_1 shows as Some("ev_1"), a
  // missing one as None.
  std::string shown = "None";
  if (id != nullptr) {
    const detail::Node& v = id->untagged();
    shown = "Some(";
    if (v.kind == detail::Node::Kind::String) {
      shown += '"';
      codec::append_debug_escaped(shown, v.text);
      shown += '"';
    } else {
      shown += detail::describe(v);
    }
    shown += ')';
  }
  sync_log("models").debug("Migrating legacy environment {}", shown);
  map.add("parentModel", detail::Node::of_string(is_base ? "workspace" : "environment"));
}

// The members of a record's map that its table does not read, as an upsert names them:
// "unknown member `methd` of http_request; did you mean `method`?".
void note_unknown_members(const detail::Node& map, const codec::Schema& schema, std::string_view kind,
                          std::vector<std::string>& out) {
  // The envelope's type is not a field of the record's table, so it is listed by hand; otherwise
  // files written here would be reported for it.
  std::vector<std::string_view> keys{"type"};
  for (const auto& field : schema.fields) keys.push_back(field.key);
  for (const auto& entry : map.entries) {
    const detail::Node& key = entry.key.untagged();
    // Keys that are not text are passed over here, because read_record_fields fails on them with a
    // proper error.
    if (key.kind != detail::Node::Kind::String || std::ranges::find(keys, key.text) != keys.end()) continue;
    std::string warning = "unknown member `" + key.text + "` of " + std::string(kind);
    if (const std::string_view nearest = codec::nearest_name(key.text, keys); !nearest.empty()) {
      warning += "; did you mean `" + std::string(nearest) + "`?";
    }
    out.push_back(std::move(warning));
  }
}

template <class R>
std::expected<SyncModel, std::string> read_kind(const detail::Node& map, std::vector<std::string>* unknown) {
  // Runs before the reading, so the list may already hold warnings when the record itself then
  // fails.
  if (unknown != nullptr) note_unknown_members(map, codec::schema_of<R>(), R::kind.model, *unknown);
  // Starts from the defaults, because keys that are missing in the map leave their members as they
  // are.
  R record{};
  if (auto r = detail::read_record_fields(map, codec::schema_of<R>(), &record); !r) {
    return std::unexpected(r.error().text());
  }
  return SyncModel{SyncRecord(std::in_place_type<R>, std::move(record))};
}

// Takes the tree by value because the migration may add an entry to it. A tag on the top node is
// looked through. A missing model, or one that is not text, leaves the kind empty, and that ends
// in the unknown variant error at the bottom.
std::expected<SyncModel, std::string> read_envelope(detail::Node tree, std::vector<std::string>* unknown = nullptr) {
  detail::Node& top = tree.untagged();
  std::string kind;
  if (top.kind == detail::Node::Kind::Map) {
    if (const detail::Node* model = top.find("model");
        model != nullptr && model->untagged().kind == detail::Node::Kind::String) {
      kind = model->untagged().text;
    }
  }
  if (top.kind != detail::Node::Kind::Map) return std::unexpected("expected object for SyncModel");
  // Must come before read_kind, which then reads the added parentModel like a key that stood in
  // the file.
  if (kind == "environment") migrate_legacy_environment(top);
  // The index of each name is the position of its record type in the variant. kind_name() uses the
  // same index the other way, so a new kind needs its line here as well as its name.
  if (kind == kSyncKindNames[0]) return read_kind<models::Workspace>(top, unknown);
  if (kind == kSyncKindNames[1]) return read_kind<models::Environment>(top, unknown);
  if (kind == kSyncKindNames[2]) return read_kind<models::Folder>(top, unknown);
  if (kind == kSyncKindNames[3]) return read_kind<models::HttpRequest>(top, unknown);
  if (kind == kSyncKindNames[4]) return read_kind<models::GrpcRequest>(top, unknown);
  if (kind == kSyncKindNames[5]) return read_kind<models::WebsocketRequest>(top, unknown);
  return std::unexpected(codec::Error::unknown_variant(kind, kSyncKindNames).text);
}

}  // namespace

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::YamlParseError: return "Yaml error: " + detail_;
    case ErrorKind::ParseError: return "Sync parse error: " + detail_;
    case ErrorKind::ModelError: return detail_;
    case ErrorKind::UnknownModel: return "Unknown model: " + detail_;
    case ErrorKind::IoError: return "I/o error: " + detail_;
    case ErrorKind::JsonParseError: return "JSON error: " + detail_;
    case ErrorKind::InvalidSyncFile: return "Invalid sync file: " + detail_;
    case ErrorKind::InvalidSyncDirectory: return "Invalid sync directory: " + detail_;
    case ErrorKind::NotifyError: return "Watch error: " + detail_;
  }
  return detail_;
}

std::string Error::debug() const {
  // The table is indexed by the numeric value of the kind, so its names must follow the order of
  // ErrorKind. Inserting a kind in the middle without its name would shift the ones behind it.
  std::string out(kErrorNames[static_cast<std::size_t>(kind_)]);
  out += "(\"";
  codec::append_debug_escaped(out, detail_);
  out += "\")";
  return out;
}

// Needs a variant that holds a record: one left valueless by an exception has an index far outside
// the table.
std::string_view SyncModel::kind_name() const { return kSyncKindNames[record.index()]; }

const std::string& SyncModel::id() const {
  return visit_record(*this, [](const auto& r) -> const std::string& { return r.id; });
}

// A workspace belongs to itself, so its own id stands in for the member that the other records
// have.
const std::string& SyncModel::workspace_id() const {
  return visit_record(*this, [](const auto& r) -> const std::string& {
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, models::Workspace>) {
      return r.id;
    } else {
      return r.workspace_id;
    }
  });
}

const codec::DateTime& SyncModel::updated_at() const {
  return visit_record(*this, [](const auto& r) -> const codec::DateTime& { return r.updated_at; });
}

// Hashes the raw bytes, not the record: the same record laid out differently, or written as JSON
// instead of YAML, has another checksum.
std::string sync_checksum(std::string_view bytes) {
  return digest::hex_digest(bytes, digest::Algorithm::sha1);
}

std::expected<SyncFileBytes, Error> sync_model_to_file_bytes(const SyncModel& model,
                                                             const std::filesystem::path& path) {
  const detail::Node envelope = envelope_node(model);
  if (writes_yaml(path)) {
    auto text = detail::emit_yaml(envelope);
    if (!text) return std::unexpected(Error(ErrorKind::YamlParseError, std::move(text.error())));
    // Taken before the text is moved into the result; inside the braces the move would come first
    // and the hash would see a moved-from string.
    std::string checksum = sync_checksum(*text);
    return SyncFileBytes{std::move(*text), std::move(checksum)};
  }
  auto text = detail::emit_json(envelope);
  if (!text) return std::unexpected(Error(ErrorKind::JsonParseError, std::move(text.error())));
  std::string checksum = sync_checksum(*text);
  return SyncFileBytes{std::move(*text), std::move(checksum)};
}

std::expected<std::optional<SyncFileModel>, Error> sync_model_from_file_bytes(
    std::string_view bytes, const std::filesystem::path& path) {
  // The cheapest test first: a file of another name is neither scanned nor hashed.
  const Form form = form_for_reading(path);
  // An empty optional says that the file is not a sync file, which is no error. Errors are kept
  // for files that look like one and cannot be read.
  if (form == Form::None) return std::nullopt;
  // Bytes that are not UTF-8 count as the empty text, which holds no record.
  if (!codec::is_utf8(bytes)) return std::nullopt;
  // A plain substring search that only spares the parser: "id" is also found inside "width", so
  // passing proves nothing. A file that passes and holds no valid record is reported as an error
  // below.
  if (bytes.find("model") == std::string_view::npos || bytes.find("id") == std::string_view::npos) {
    return std::nullopt;
  }
  // Covers the bytes as they came, with the same function as on writing, so a file left untouched
  // has the checksum returned when it was written.
  std::string checksum = sync_checksum(bytes);
  // Failures of the record reading carry this kind as well, so a well-formed YAML file with a
  // wrong member is still a YamlParseError.
  const ErrorKind kind = form == Form::Yaml ? ErrorKind::YamlParseError : ErrorKind::JsonParseError;
  auto tree = form == Form::Yaml ? detail::node_from_yaml_text(bytes)
                                 : detail::node_from_json_text(bytes);
  if (!tree) return std::unexpected(Error(kind, std::move(tree.error())));
  std::vector<std::string> unknown;
  auto model = read_envelope(std::move(*tree), &unknown);
  if (!model) return std::unexpected(Error(kind, std::move(model.error())));
  return SyncFileModel{std::move(*model), std::move(checksum), std::move(unknown)};
}

bool can_hold_record(const std::filesystem::path& path) {
  return form_for_reading(path) != Form::None;
}

std::expected<std::optional<SyncFileModel>, Error> sync_model_from_file(
    const std::filesystem::path& path) {
  // Asked before any access to the disk. The later call tests the name again because it can also
  // be reached with bytes alone.
  if (!can_hold_record(path)) return std::nullopt;
  auto bytes = detail::read_whole_file(path, kMaxSyncFileBytes);
  if (!bytes) return std::unexpected(Error::io(bytes.error()));
  return sync_model_from_file_bytes(*bytes, path);
}

codec::Json sync_model_to_json_value(const SyncModel& model) {
  codec::Json value = visit_record(model, [](const auto& r) { return codec::to_json_value(r); });
  // Only the type is set here; the model member stays as the record's codec gave it, while
  // envelope_node overwrites it for files.
  value["type"] = std::string(model.kind_name());
  return value;
}

// Shares the whole reading with files, the legacy migration included. No list is passed, so
// unknown members go unreported on this way in.
std::expected<SyncModel, std::string> sync_model_from_json_value(const codec::Json& value) {
  return read_envelope(detail::node_from_json(value));
}

}  // namespace quib::sync

namespace quib::codec {

using sync::SyncModel;

Status Codec<SyncModel>::read_value(Json&& v, SyncModel& out) {
  auto model = sync::sync_model_from_json_value(v);
  if (!model) return std::unexpected(Error::custom(std::move(model.error())));
  // Assigned only after success, so a failed read leaves out as it was.
  out = std::move(*model);
  return {};
}

Status Codec<SyncModel>::read_content(Content&& c, SyncModel& out) {
  return read_value(std::move(c).to_json(), out);
}

Status Codec<SyncModel>::read_text(TextReader& r, SyncModel& out) {
  // The whole value is parsed before the record is read, because model may stand anywhere in the
  // object and decides which table applies.
  Json value;
  if (auto s = r.parse_json(value); !s) return s;
  if (auto s = read_value(std::move(value), out); !s) return std::unexpected(r.locate(std::move(s.error())));
  return {};
}

// The envelope's `type` first, then the record's keys in its table's order.
void Codec<SyncModel>::write_text(std::string& out, const SyncModel& v) {
  out += R"({"type":)";
  append_json_string(out, v.kind_name());
  std::visit(
      [&](const auto& r) {
        // No comma is written after the type above; the final argument leaves that to the member
        // writer.
        write_record_members_text(out, schema_of<std::decay_t<decltype(r)>>(), &r, true);
      },
      v.record);
  out.push_back('}');
}

Json Codec<SyncModel>::write_value(const SyncModel& v) { return sync::sync_model_to_json_value(v); }

void Codec<SyncModel>::write_debug(std::string& out, const SyncModel& v) {
  std::visit(
      [&](const auto& r) {
        out += codec::schema_of<std::decay_t<decltype(r)>>().name;
        out.push_back('(');
        out += codec::to_debug(r);
        out.push_back(')');
      },
      v.record);
}

}  // namespace quib::codec
