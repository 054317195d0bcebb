// The plugin protocol: the `InternalEvent` envelope and its payload union of 96 variants, with
// their JSON text and value forms, readers, debug forms and the forms fit for log lines.
//
// Each variant is `payload::CopyTextRequest` and so on: a `PayloadVariant` that holds its body in
// `value`. `std::get`, `std::visit` and `holds_alternative` work as on any variant. The readers and writers are compiled once, in this
// library: callers use the functions below rather than the codec templates.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quib/codec/error.hpp"
#include "quib/codec/text_reader.hpp"
#include "quib/plugins/context.hpp"
#include "quib/plugins/events_actions.hpp"
#include "quib/plugins/events_auth.hpp"
#include "quib/plugins/events_common.hpp"
#include "quib/plugins/events_data.hpp"
#include "quib/plugins/events_forms.hpp"
#include "quib/plugins/events_host.hpp"
#include "quib/plugins/events_lifecycle.hpp"
#include "quib/plugins/events_template.hpp"
#include "quib/plugins/events_theme.hpp"

namespace quib::plugins {

// The tags of the 96 variants, in declaration order.
inline constexpr std::string_view kPayloadTags[] = {
    "boot_request", "boot_response", "reload_response", "terminate_request", "terminate_response",
    "import_request", "import_response", "filter_request", "filter_response",
    "export_http_request_request", "export_http_request_response", "send_http_request_request",
    "send_http_request_response", "list_cookie_names_request", "list_cookie_names_response",
    "get_cookie_value_request", "get_cookie_value_response", "get_http_request_actions_request",
    "get_http_request_actions_response", "call_http_request_action_request",
    "get_websocket_request_actions_request", "get_websocket_request_actions_response",
    "call_websocket_request_action_request", "get_workspace_actions_request",
    "get_workspace_actions_response", "call_workspace_action_request",
    "get_folder_actions_request", "get_folder_actions_response", "call_folder_action_request",
    "get_grpc_request_actions_request", "get_grpc_request_actions_response",
    "call_grpc_request_action_request", "get_template_function_summary_request",
    "get_template_function_summary_response", "get_template_function_config_request",
    "get_template_function_config_response", "call_template_function_request",
    "call_template_function_response", "get_http_authentication_summary_request",
    "get_http_authentication_summary_response", "get_http_authentication_config_request",
    "get_http_authentication_config_response", "call_http_authentication_request",
    "call_http_authentication_response", "call_http_authentication_action_request",
    "call_http_authentication_action_response", "copy_text_request", "copy_text_response",
    "render_http_request_request", "render_http_request_response", "render_grpc_request_request",
    "render_grpc_request_response", "template_render_request", "template_render_response",
    "get_key_value_request", "get_key_value_response", "set_key_value_request",
    "set_key_value_response", "delete_key_value_request", "delete_key_value_response",
    "open_window_request", "window_navigate_event", "window_close_event", "close_window_request",
    "open_external_url_request", "open_external_url_response", "show_toast_request",
    "show_toast_response", "prompt_text_request", "prompt_text_response", "prompt_form_request",
    "prompt_form_response", "window_info_request", "window_info_response",
    "list_open_workspaces_request", "list_open_workspaces_response",
    "get_http_request_by_id_request", "get_http_request_by_id_response",
    "find_http_responses_request", "find_http_responses_response",
    "get_http_response_body_info_request", "get_http_response_body_info_response",
    "read_http_response_body_chunk_request", "read_http_response_body_chunk_response",
    "list_http_requests_request", "list_http_requests_response", "list_folders_request",
    "list_folders_response", "upsert_model_request", "upsert_model_response",
    "delete_model_request", "delete_model_response", "get_themes_request", "get_themes_response",
    "empty_response", "error_response",
};

// A payload variant: the tag at `I` of the table above, and its body when it has one. Variants are
// numbered rather than named by their tag text so that the many instantiations over the whole
// union keep symbol names of a sane length.
template <std::size_t I, class Body = void>
struct PayloadVariant {
  static constexpr std::size_t index = I;
  static constexpr std::string_view tag_name = kPayloadTags[I];
  Body value{};
  bool operator==(const PayloadVariant&) const = default;
};
template <std::size_t I>
struct PayloadVariant<I, void> {
  static constexpr std::size_t index = I;
  static constexpr std::string_view tag_name = kPayloadTags[I];
  bool operator==(const PayloadVariant&) const = default;
};

namespace payload {
namespace p = ::quib::plugins;
using BootRequest = PayloadVariant<0, p::BootRequest>;
using BootResponse = PayloadVariant<1>;
using ReloadResponse = PayloadVariant<2, p::ReloadResponse>;
using TerminateRequest = PayloadVariant<3>;
using TerminateResponse = PayloadVariant<4>;
using ImportRequest = PayloadVariant<5, p::ImportRequest>;
using ImportResponse = PayloadVariant<6, p::ImportResponse>;
using FilterRequest = PayloadVariant<7, p::FilterRequest>;
using FilterResponse = PayloadVariant<8, p::FilterResponse>;
using ExportHttpRequestRequest = PayloadVariant<9, p::ExportHttpRequestRequest>;
using ExportHttpRequestResponse = PayloadVariant<10, p::ExportHttpRequestResponse>;
using SendHttpRequestRequest = PayloadVariant<11, p::SendHttpRequestRequest>;
using SendHttpRequestResponse = PayloadVariant<12, p::SendHttpRequestResponse>;
using ListCookieNamesRequest = PayloadVariant<13, p::ListCookieNamesRequest>;
using ListCookieNamesResponse = PayloadVariant<14, p::ListCookieNamesResponse>;
using GetCookieValueRequest = PayloadVariant<15, p::GetCookieValueRequest>;
using GetCookieValueResponse = PayloadVariant<16, p::GetCookieValueResponse>;
using GetHttpRequestActionsRequest = PayloadVariant<17, EmptyPayload>;
using GetHttpRequestActionsResponse = PayloadVariant<18, p::GetHttpRequestActionsResponse>;
using CallHttpRequestActionRequest = PayloadVariant<19, p::CallHttpRequestActionRequest>;
using GetWebsocketRequestActionsRequest = PayloadVariant<20, EmptyPayload>;
using GetWebsocketRequestActionsResponse = PayloadVariant<21, p::GetWebsocketRequestActionsResponse>;
using CallWebsocketRequestActionRequest = PayloadVariant<22, p::CallWebsocketRequestActionRequest>;
using GetWorkspaceActionsRequest = PayloadVariant<23, EmptyPayload>;
using GetWorkspaceActionsResponse = PayloadVariant<24, p::GetWorkspaceActionsResponse>;
using CallWorkspaceActionRequest = PayloadVariant<25, p::CallWorkspaceActionRequest>;
using GetFolderActionsRequest = PayloadVariant<26, EmptyPayload>;
using GetFolderActionsResponse = PayloadVariant<27, p::GetFolderActionsResponse>;
using CallFolderActionRequest = PayloadVariant<28, p::CallFolderActionRequest>;
using GetGrpcRequestActionsRequest = PayloadVariant<29, EmptyPayload>;
using GetGrpcRequestActionsResponse = PayloadVariant<30, p::GetGrpcRequestActionsResponse>;
using CallGrpcRequestActionRequest = PayloadVariant<31, p::CallGrpcRequestActionRequest>;
using GetTemplateFunctionSummaryRequest = PayloadVariant<32, EmptyPayload>;
using GetTemplateFunctionSummaryResponse = PayloadVariant<33, p::GetTemplateFunctionSummaryResponse>;
using GetTemplateFunctionConfigRequest = PayloadVariant<34, p::GetTemplateFunctionConfigRequest>;
using GetTemplateFunctionConfigResponse = PayloadVariant<35, p::GetTemplateFunctionConfigResponse>;
using CallTemplateFunctionRequest = PayloadVariant<36, p::CallTemplateFunctionRequest>;
using CallTemplateFunctionResponse = PayloadVariant<37, p::CallTemplateFunctionResponse>;
using GetHttpAuthenticationSummaryRequest = PayloadVariant<38, EmptyPayload>;
using GetHttpAuthenticationSummaryResponse = PayloadVariant<39, p::GetHttpAuthenticationSummaryResponse>;
using GetHttpAuthenticationConfigRequest = PayloadVariant<40, p::GetHttpAuthenticationConfigRequest>;
using GetHttpAuthenticationConfigResponse = PayloadVariant<41, p::GetHttpAuthenticationConfigResponse>;
using CallHttpAuthenticationRequest = PayloadVariant<42, p::CallHttpAuthenticationRequest>;
using CallHttpAuthenticationResponse = PayloadVariant<43, p::CallHttpAuthenticationResponse>;
using CallHttpAuthenticationActionRequest = PayloadVariant<44, p::CallHttpAuthenticationActionRequest>;
using CallHttpAuthenticationActionResponse = PayloadVariant<45, EmptyPayload>;
using CopyTextRequest = PayloadVariant<46, p::CopyTextRequest>;
using CopyTextResponse = PayloadVariant<47, EmptyPayload>;
using RenderHttpRequestRequest = PayloadVariant<48, p::RenderHttpRequestRequest>;
using RenderHttpRequestResponse = PayloadVariant<49, p::RenderHttpRequestResponse>;
using RenderGrpcRequestRequest = PayloadVariant<50, p::RenderGrpcRequestRequest>;
using RenderGrpcRequestResponse = PayloadVariant<51, p::RenderGrpcRequestResponse>;
using TemplateRenderRequest = PayloadVariant<52, p::TemplateRenderRequest>;
using TemplateRenderResponse = PayloadVariant<53, p::TemplateRenderResponse>;
using GetKeyValueRequest = PayloadVariant<54, p::GetKeyValueRequest>;
using GetKeyValueResponse = PayloadVariant<55, p::GetKeyValueResponse>;
using SetKeyValueRequest = PayloadVariant<56, p::SetKeyValueRequest>;
using SetKeyValueResponse = PayloadVariant<57, p::SetKeyValueResponse>;
using DeleteKeyValueRequest = PayloadVariant<58, p::DeleteKeyValueRequest>;
using DeleteKeyValueResponse = PayloadVariant<59, p::DeleteKeyValueResponse>;
using OpenWindowRequest = PayloadVariant<60, p::OpenWindowRequest>;
using WindowNavigateEvent = PayloadVariant<61, p::WindowNavigateEvent>;
using WindowCloseEvent = PayloadVariant<62>;
using CloseWindowRequest = PayloadVariant<63, p::CloseWindowRequest>;
using OpenExternalUrlRequest = PayloadVariant<64, p::OpenExternalUrlRequest>;
using OpenExternalUrlResponse = PayloadVariant<65, EmptyPayload>;
using ShowToastRequest = PayloadVariant<66, p::ShowToastRequest>;
using ShowToastResponse = PayloadVariant<67, EmptyPayload>;
using PromptTextRequest = PayloadVariant<68, p::PromptTextRequest>;
using PromptTextResponse = PayloadVariant<69, p::PromptTextResponse>;
using PromptFormRequest = PayloadVariant<70, p::PromptFormRequest>;
using PromptFormResponse = PayloadVariant<71, p::PromptFormResponse>;
using WindowInfoRequest = PayloadVariant<72, p::WindowInfoRequest>;
using WindowInfoResponse = PayloadVariant<73, p::WindowInfoResponse>;
using ListOpenWorkspacesRequest = PayloadVariant<74, p::ListOpenWorkspacesRequest>;
using ListOpenWorkspacesResponse = PayloadVariant<75, p::ListOpenWorkspacesResponse>;
using GetHttpRequestByIdRequest = PayloadVariant<76, p::GetHttpRequestByIdRequest>;
using GetHttpRequestByIdResponse = PayloadVariant<77, p::GetHttpRequestByIdResponse>;
using FindHttpResponsesRequest = PayloadVariant<78, p::FindHttpResponsesRequest>;
using FindHttpResponsesResponse = PayloadVariant<79, p::FindHttpResponsesResponse>;
using GetHttpResponseBodyInfoRequest = PayloadVariant<80, p::GetHttpResponseBodyInfoRequest>;
using GetHttpResponseBodyInfoResponse = PayloadVariant<81, p::GetHttpResponseBodyInfoResponse>;
using ReadHttpResponseBodyChunkRequest = PayloadVariant<82, p::ReadHttpResponseBodyChunkRequest>;
using ReadHttpResponseBodyChunkResponse = PayloadVariant<83, p::ReadHttpResponseBodyChunkResponse>;
using ListHttpRequestsRequest = PayloadVariant<84, p::ListHttpRequestsRequest>;
using ListHttpRequestsResponse = PayloadVariant<85, p::ListHttpRequestsResponse>;
using ListFoldersRequest = PayloadVariant<86, p::ListFoldersRequest>;
using ListFoldersResponse = PayloadVariant<87, p::ListFoldersResponse>;
using UpsertModelRequest = PayloadVariant<88, p::UpsertModelRequest>;
using UpsertModelResponse = PayloadVariant<89, p::UpsertModelResponse>;
using DeleteModelRequest = PayloadVariant<90, p::DeleteModelRequest>;
using DeleteModelResponse = PayloadVariant<91, p::DeleteModelResponse>;
using GetThemesRequest = PayloadVariant<92, p::GetThemesRequest>;
using GetThemesResponse = PayloadVariant<93, p::GetThemesResponse>;
using EmptyResponse = PayloadVariant<94, EmptyPayload>;
using ErrorResponse = PayloadVariant<95, p::ErrorResponse>;
}  // namespace payload

using InternalEventPayloadVariant = std::variant<
    payload::BootRequest, payload::BootResponse, payload::ReloadResponse,
    payload::TerminateRequest, payload::TerminateResponse, payload::ImportRequest,
    payload::ImportResponse, payload::FilterRequest, payload::FilterResponse,
    payload::ExportHttpRequestRequest, payload::ExportHttpRequestResponse,
    payload::SendHttpRequestRequest, payload::SendHttpRequestResponse,
    payload::ListCookieNamesRequest, payload::ListCookieNamesResponse,
    payload::GetCookieValueRequest, payload::GetCookieValueResponse,
    payload::GetHttpRequestActionsRequest, payload::GetHttpRequestActionsResponse,
    payload::CallHttpRequestActionRequest, payload::GetWebsocketRequestActionsRequest,
    payload::GetWebsocketRequestActionsResponse, payload::CallWebsocketRequestActionRequest,
    payload::GetWorkspaceActionsRequest, payload::GetWorkspaceActionsResponse,
    payload::CallWorkspaceActionRequest, payload::GetFolderActionsRequest,
    payload::GetFolderActionsResponse, payload::CallFolderActionRequest,
    payload::GetGrpcRequestActionsRequest, payload::GetGrpcRequestActionsResponse,
    payload::CallGrpcRequestActionRequest, payload::GetTemplateFunctionSummaryRequest,
    payload::GetTemplateFunctionSummaryResponse, payload::GetTemplateFunctionConfigRequest,
    payload::GetTemplateFunctionConfigResponse, payload::CallTemplateFunctionRequest,
    payload::CallTemplateFunctionResponse, payload::GetHttpAuthenticationSummaryRequest,
    payload::GetHttpAuthenticationSummaryResponse, payload::GetHttpAuthenticationConfigRequest,
    payload::GetHttpAuthenticationConfigResponse, payload::CallHttpAuthenticationRequest,
    payload::CallHttpAuthenticationResponse, payload::CallHttpAuthenticationActionRequest,
    payload::CallHttpAuthenticationActionResponse, payload::CopyTextRequest,
    payload::CopyTextResponse, payload::RenderHttpRequestRequest,
    payload::RenderHttpRequestResponse, payload::RenderGrpcRequestRequest,
    payload::RenderGrpcRequestResponse, payload::TemplateRenderRequest,
    payload::TemplateRenderResponse, payload::GetKeyValueRequest, payload::GetKeyValueResponse,
    payload::SetKeyValueRequest, payload::SetKeyValueResponse, payload::DeleteKeyValueRequest,
    payload::DeleteKeyValueResponse, payload::OpenWindowRequest, payload::WindowNavigateEvent,
    payload::WindowCloseEvent, payload::CloseWindowRequest, payload::OpenExternalUrlRequest,
    payload::OpenExternalUrlResponse, payload::ShowToastRequest, payload::ShowToastResponse,
    payload::PromptTextRequest, payload::PromptTextResponse, payload::PromptFormRequest,
    payload::PromptFormResponse, payload::WindowInfoRequest, payload::WindowInfoResponse,
    payload::ListOpenWorkspacesRequest, payload::ListOpenWorkspacesResponse,
    payload::GetHttpRequestByIdRequest, payload::GetHttpRequestByIdResponse,
    payload::FindHttpResponsesRequest, payload::FindHttpResponsesResponse,
    payload::GetHttpResponseBodyInfoRequest, payload::GetHttpResponseBodyInfoResponse,
    payload::ReadHttpResponseBodyChunkRequest, payload::ReadHttpResponseBodyChunkResponse,
    payload::ListHttpRequestsRequest, payload::ListHttpRequestsResponse,
    payload::ListFoldersRequest, payload::ListFoldersResponse, payload::UpsertModelRequest,
    payload::UpsertModelResponse, payload::DeleteModelRequest, payload::DeleteModelResponse,
    payload::GetThemesRequest, payload::GetThemesResponse, payload::EmptyResponse,
    payload::ErrorResponse>;

inline constexpr std::size_t kPayloadVariantCount =
    std::variant_size_v<InternalEventPayloadVariant>;
static_assert(kPayloadVariantCount == 96);

template <std::size_t... P>
constexpr bool numbered_in_order(std::index_sequence<P...>) {
  return ((std::variant_alternative_t<P, InternalEventPayloadVariant>::index == P) && ...);
}
static_assert(numbered_in_order(std::make_index_sequence<kPayloadVariantCount>{}),
              "each payload variant is numbered by its position");

// One payload: used like the variant it derives from (std::get, std::visit, holds_alternative).
// Its copies, moves, comparison and destruction are compiled once, in this library: each is a
// branch over 96 bodies, too much to inline into every caller. Make one with make_payload and
// assign a new payload as a whole (`event.payload = make_payload(payload::EmptyResponse{})`).
struct InternalEventPayload : InternalEventPayloadVariant {
  using InternalEventPayloadVariant::InternalEventPayloadVariant;
  InternalEventPayload();
  InternalEventPayload(const InternalEventPayload& other);
  InternalEventPayload(InternalEventPayload&& other) noexcept;
  InternalEventPayload& operator=(const InternalEventPayload& other);
  InternalEventPayload& operator=(InternalEventPayload&& other) noexcept;
  ~InternalEventPayload();
  bool operator==(const InternalEventPayload& other) const;
};

namespace payload_detail {
// The payload holding the variant numbered `index`, moved from `*variant`.
InternalEventPayload make_payload_at(std::size_t index, void* variant);
}  // namespace payload_detail

// A payload of the variant given, made in this library: the variant's converting constructor
// would resolve an overload among all 96 alternatives at every call, and its constructor by
// index compiles one constructor for each level of the nested union below the index.
template <std::size_t I, class Body>
InternalEventPayload make_payload(PayloadVariant<I, Body> variant) {
  static_assert(std::is_same_v<std::variant_alternative_t<I, InternalEventPayloadVariant>,
                               PayloadVariant<I, Body>>);
  return payload_detail::make_payload_at(I, &variant);
}

struct InternalEvent {
  std::string id;
  std::string plugin_ref_id;
  std::string plugin_name;
  std::optional<std::string> reply_id;
  PluginContext context;
  InternalEventPayload payload;
  bool operator==(const InternalEvent&) const = default;
};

// An event whose payload is held unread, as the runtime's frames are first read.
struct InternalEventRawPayload {
  std::string id;
  std::string plugin_ref_id;
  std::string plugin_name;
  std::optional<std::string> reply_id;
  PluginContext context;
  codec::Json payload;
  bool operator==(const InternalEventRawPayload&) const = default;
};

const codec::RecordSchema<InternalEvent>& record_schema(const InternalEvent*);
const codec::RecordSchema<InternalEventRawPayload>& record_schema(const InternalEventRawPayload*);

template <class T>
using Read = std::expected<T, codec::Error>;

// ---- envelope ----

// Compact JSON text, keys in declaration order, absent values as null.
std::string serialize_internal_event_to_json(const InternalEvent& event);
// One whole JSON text; errors carry " at line L column C".
[[nodiscard]] Read<InternalEvent> deserialize_internal_event_from_json(std::string_view text);
[[nodiscard]] Read<InternalEventRawPayload> deserialize_internal_event_raw_payload_from_json(
    std::string_view text);
// How deep a runtime frame may nest: a record's JSON member (an authentication, a body) as deep
// as the store keeps one (codec::TextReader::kNestingBudget - 1 levels), below the five levels
// of the deepest reply around it (the envelope, its payload, an import's resources, a list, the
// record).
inline constexpr int kRuntimeFrameNesting = codec::TextReader::kNestingBudget + 5;
// One runtime frame: the envelope read first, then its payload from the value. A frame whose
// envelope does not read is logged and dropped; a payload that does not read, or a frame that
// nests deeper than kRuntimeFrameNesting allows, becomes an `error_response` naming the failure.
std::optional<InternalEvent> decode_runtime_frame(std::string_view text);

// ---- payload ----

std::string serialize_internal_event_payload_to_json(const InternalEventPayload& payload);
// The payload as a JSON value: "type" and the body's members (in key order, as values keep them).
codec::Json internal_event_payload_to_json_value(const InternalEventPayload& payload);
[[nodiscard]] Read<InternalEventPayload> deserialize_internal_event_payload_from_json(std::string_view text);
// From a parsed value, which keeps the last of repeated keys.
[[nodiscard]] Read<InternalEventPayload> deserialize_internal_event_payload_from_value(codec::Json value);
// The variant's index for a tag, or the unknown-variant error listing all 96 tags.
[[nodiscard]] Read<std::size_t> internal_event_payload_variant_from_tag(std::string_view tag);
// The payload's tag ("unknown" for a payload that holds no variant).
std::string_view type_name(const InternalEventPayload& payload);

// ---- debug and log forms ----

// The one-line debug forms: type and every field.
std::string debug_form(const InternalEvent& event);
std::string debug_form(const InternalEventPayload& payload);
// For log lines: payloads carry secrets (prompt answers, credentials, cookie and key values), so
// a log names the event and its payload's tag and no content.
std::string log_form(const InternalEvent& event);
// A JSON value for a log line: every string replaced by "***" (keys kept), cut to `limit` bytes.
std::string redacted_json(const codec::Json& value, std::size_t limit = 256);

// ---- field identifiers ----

// A key's field position in a record's declaration order (its position in the array form), or
// the field count for a key the record does not know. Exact comparison: no case folding, no
// trimming. `field_from_str(codec::schema_of<Theme>(), "id")` is 0.
std::size_t field_from_str(const codec::Schema& schema, std::string_view key);

// ---- values maps ----

[[nodiscard]] Read<ValuesMap> deserialize_values_map_from_value(codec::Json value);
codec::Json serialize_values_map_to_value(const ValuesMap& values);

}  // namespace quib::plugins

template <>
struct quib::codec::TaggedUnion<quib::plugins::InternalEventPayloadVariant> {
  static constexpr std::string_view name = "InternalEventPayload";
  static constexpr std::string_view tag = "type";
};

// The union's codec, compiled once in the library.
template <>
struct quib::codec::Codec<quib::plugins::InternalEventPayload> {
  using Payload = quib::plugins::InternalEventPayload;
  [[nodiscard]] static Status read_text(TextReader& r, Payload& out);
  [[nodiscard]] static Status read_value(Json&& v, Payload& out);
  [[nodiscard]] static Status read_content(Content&& c, Payload& out);
  static void write_text(std::string& out, const Payload& v);
  static Json write_value(const Payload& v);
  static void write_debug(std::string& out, const Payload& v);
};
