// The any-model union's reader, writers and display names, and the change payload's table.
#include "quib/models/any_model.hpp"

#include <array>
#include <vector>

#include "quib/codec/nearest_name.hpp"

namespace quib::codec {
namespace {

using quib::models::AnyModel;

// `out` changes only when the record read; emplacing spares the variant's converting assignment.
template <std::size_t I>
[[nodiscard]] Status read_one_kind(Json&& value, AnyModel& out) {
  using R = std::variant_alternative_t<I, AnyModel>;
  R record{};
  auto s = Codec<R>::read_value(std::move(value), record);
  if (s) out.emplace<I>(std::move(record));
  return s;
}

template <std::size_t... I>
[[nodiscard]] Status read_kind(std::size_t kind, Json&& value, AnyModel& out,
                             std::index_sequence<I...>) {
  static constexpr Status (*readers[])(Json&&, AnyModel&) = {&read_one_kind<I>...};
  return readers[kind](std::move(value), out);
}

Error missing_model() { return Error::custom("Missing or invalid model"); }

}  // namespace

Status Codec<AnyModel>::read_value(Json&& value, AnyModel& out) {
  if (!value.is_object()) return std::unexpected(missing_model());
  const auto member = value.find("model");
  if (member == value.end()) return std::unexpected(missing_model());
  std::string_view nearest;
  if (member->is_string()) {
    const auto& tag = member->get_ref<const std::string&>();
    const auto kinds = models::record_kinds();
    std::vector<std::string_view> tags;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i]->model == tag) {
        return read_kind(i, std::move(value), out,
                         std::make_index_sequence<std::variant_size_v<AnyModel>>());
      }
      tags.push_back(kinds[i]->model);
    }
    nearest = nearest_name(tag, tags);
  }
  std::string text = "Failed to deserialize AnyModel ";
  append_json(text, *member);
  // As an unknown member is warned of: a mistyped kind is the likeliest cause.
  if (!nearest.empty()) text += "; did you mean `" + std::string(nearest) + "`?";
  return std::unexpected(Error::custom(std::move(text)));
}

Status Codec<AnyModel>::read_content(Content&& content, AnyModel& out) {
  return read_value(std::move(content).to_json(), out);
}

Status Codec<AnyModel>::read_text(TextReader& reader, AnyModel& out) {
  Json value;
  if (auto s = reader.parse_json(value); !s) return s;
  if (auto s = read_value(std::move(value), out); !s) {
    return std::unexpected(reader.locate(std::move(s.error())));
  }
  return {};
}

void Codec<AnyModel>::write_text(std::string& out, const AnyModel& model) {
  std::visit([&]<class R>(const R& record) { Codec<R>::write_text(out, record); }, model);
}

Json Codec<AnyModel>::write_value(const AnyModel& model) {
  return std::visit([&]<class R>(const R& record) { return Codec<R>::write_value(record); }, model);
}

void Codec<AnyModel>::write_debug(std::string& out, const AnyModel& model) {
  std::visit(
      [&]<class R>(const R& record) {
        out.append(schema_of<R>().printed_name());
        out.push_back('(');
        Codec<R>::write_debug(out, record);
        out.push_back(')');
      },
      model);
}

void Codec<AnyModel>::append_type_name(std::string& out) {
  out += "object (a stored record, with its own members) whose \"model\" is one of";
  bool first = true;
  for (const models::RecordKind* kind : models::record_kinds()) {
    out += first ? " \"" : " | \"";
    first = false;
    out += kind->model;
    out += '"';
  }
}

}  // namespace quib::codec

namespace quib::models {

namespace {

template <class... Ts>
constexpr std::array<const RecordKind*, sizeof...(Ts)> kinds_of(const std::variant<Ts...>*) {
  return {&Ts::kind...};
}

constexpr auto kRecordKinds = kinds_of(static_cast<const AnyModel*>(nullptr));

constexpr bool tags_ascend() {
  for (std::size_t i = 1; i < kRecordKinds.size(); ++i) {
    if (!(kRecordKinds[i - 1]->model < kRecordKinds[i]->model)) return false;
  }
  return true;
}
static_assert(tags_ascend(), "AnyModel lists its kinds in the order of their tags");

}  // namespace

std::span<const RecordKind* const> record_kinds() { return kRecordKinds; }

const RecordKind* find_record_kind(std::string_view model) {
  for (const RecordKind* kind : kRecordKinds) {
    if (kind->model == model) return kind;
  }
  return nullptr;
}

std::optional<std::string_view> id_prefix_for_model(std::string_view model) {
  const RecordKind* kind = find_record_kind(model);
  if (kind == nullptr) return std::nullopt;
  return kind->id_prefix;
}

std::string_view model_tag(const AnyModel& model) { return kRecordKinds[model.index()]->model; }

std::string model_display_name(const AnyModel& model) {
  return std::visit(
      []<class R>(const R& record) -> std::string {
        if constexpr (std::is_same_v<R, HttpRequest>) {
          return request_display_name(record.name, record.url, "HTTP Request");
        } else if constexpr (std::is_same_v<R, GrpcRequest>) {
          return request_display_name(record.name, record.url, "gRPC Request");
        } else if constexpr (std::is_same_v<R, WebsocketRequest>) {
          return request_display_name(record.name, record.url, "WebSocket Request");
        } else if constexpr (std::is_same_v<R, CookieJar> || std::is_same_v<R, Environment> ||
                             std::is_same_v<R, Folder> || std::is_same_v<R, Workspace>) {
          return record.name;
        } else {
          return "No Name";
        }
      },
      model);
}

SettingSource setting_source(const AnyModel& model) {
  return std::visit(
      [&](const auto& record) {
        return SettingSource{record.model, record.id, model_display_name(model)};
      },
      model);
}

const codec::RecordSchema<ModelPayload>& record_schema(const ModelPayload*) {
  static const codec::Field<ModelPayload> fields[] = {
      codec::field<&ModelPayload::model>("model").required(),
      codec::field<&ModelPayload::update_source>("updateSource").required(),
      codec::field<&ModelPayload::change>("change").required(),
  };
  static const codec::RecordSchema schema{"ModelPayload", fields};
  return schema;
}

}  // namespace quib::models
