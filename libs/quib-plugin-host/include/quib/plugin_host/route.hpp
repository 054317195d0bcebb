// Who answers an event a plugin sent to the core: the core's handler for the eleven requests
// that need only the database and the stored bodies, the application's handler for the
// eighteen that need windows, the template engine, the send pipeline or the cookies, or nobody
// (replies to the core's own requests and window events, which the waiting calls take).
// Routing copies nothing: a routed request points at the body inside the event, which must
// outlive it.
#pragma once

#include <string>
#include <variant>

#include "quib/plugins/events.hpp"

namespace quib::plugin_events {

namespace p = ::quib::plugins;

struct Ignored {
  bool operator==(const Ignored&) const = default;
};

// The eleven core kinds, in the order of the routing table.
using SharedRequest =
    std::variant<const p::GetKeyValueRequest*, const p::SetKeyValueRequest*,
                 const p::DeleteKeyValueRequest*, const p::GetHttpRequestByIdRequest*,
                 const p::ListFoldersRequest*, const p::ListHttpRequestsRequest*,
                 const p::FindHttpResponsesRequest*, const p::GetHttpResponseBodyInfoRequest*,
                 const p::ReadHttpResponseBodyChunkRequest*, const p::UpsertModelRequest*,
                 const p::DeleteModelRequest*>;

// Any other tag ending in "_request": the requests the core itself sends to plugins, and ones
// this version does not know.
struct UnsupportedRequest {
  std::string type;
  bool operator==(const UnsupportedRequest&) const = default;
};

// The eighteen application kinds, in the order of the routing table; the plugin's own
// error_response and reload_response are notices.
using HostRequest =
    std::variant<const p::ShowToastRequest*, const p::CopyTextRequest*, const p::PromptTextRequest*,
                 const p::PromptFormRequest*, const p::RenderGrpcRequestRequest*,
                 const p::RenderHttpRequestRequest*, const p::TemplateRenderRequest*,
                 const p::SendHttpRequestRequest*, const p::OpenWindowRequest*,
                 const p::CloseWindowRequest*, const p::OpenExternalUrlRequest*,
                 const p::ListOpenWorkspacesRequest*, const p::ListCookieNamesRequest*,
                 const p::GetCookieValueRequest*, const p::WindowInfoRequest*,
                 const p::ErrorResponse*, const p::ReloadResponse*, UnsupportedRequest>;

using RoutedRequest = std::variant<Ignored, SharedRequest, HostRequest>;

RoutedRequest route_request(const p::InternalEventPayload& payload);

}  // namespace quib::plugin_events
