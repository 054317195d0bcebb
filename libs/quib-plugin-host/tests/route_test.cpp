// The routing table: each named kind to its handler, other requests to the unsupported answer,
// everything else ignored.
#include <gtest/gtest.h>

#include "quib/plugin_host/route.hpp"

namespace quib::plugin_events {
namespace {

using p::InternalEventPayload;
namespace payload = p::payload;

std::string route_of(const InternalEventPayload& payload) {
  const RoutedRequest routed = route_request(payload);
  if (std::holds_alternative<Ignored>(routed)) return "ignored";
  if (const auto* shared = std::get_if<SharedRequest>(&routed)) return "core " + std::to_string(shared->index() + 1);
  const auto& host = std::get<HostRequest>(routed);
  if (const auto* other = std::get_if<UnsupportedRequest>(&host)) return "unsupported " + other->type;
  return "app " + std::to_string(host.index() + 1);
}

TEST(RouteRequest, SendsEachKindToItsHandler) {
  struct Case {
    InternalEventPayload payload;
    std::string route;
  };
  const Case cases[] = {
      {make_payload(payload::GetKeyValueRequest{{"k"}}), "core 1"},
      {make_payload(payload::ListFoldersRequest{}), "core 5"},
      {make_payload(payload::DeleteModelRequest{{"folder", "fl_1"}}), "core 11"},
      {make_payload(payload::ShowToastRequest{}), "app 1"},
      {make_payload(payload::SendHttpRequestRequest{}), "app 8"},
      {make_payload(payload::WindowInfoRequest{}), "app 15"},
      // A plugin's error and reload are notices, whether or not they answer a core request.
      {make_payload(payload::ErrorResponse{{"x"}}), "app 16"},
      {make_payload(payload::ReloadResponse{}), "app 17"},
      // The requests the core itself sends to plugins are not a plugin's to send.
      {make_payload(payload::BootRequest{}), "unsupported boot_request"},
      {make_payload(payload::CallTemplateFunctionRequest{}), "unsupported call_template_function_request"},
      {make_payload(payload::GetHttpRequestActionsRequest{}), "unsupported get_http_request_actions_request"},
      // Replies belong to the calls waiting for them; window events go nowhere.
      {make_payload(payload::CallTemplateFunctionResponse{}), "ignored"},
      {make_payload(payload::SetKeyValueResponse{}), "ignored"},
      {make_payload(payload::EmptyResponse{}), "ignored"},
      {make_payload(payload::WindowNavigateEvent{}), "ignored"},
      {make_payload(payload::WindowCloseEvent{}), "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(p::type_name(c.payload));
    EXPECT_EQ(route_of(c.payload), c.route);
  }
}

TEST(RouteRequest, RefersToTheBodyInsideThePayload) {
  const InternalEventPayload payload = make_payload(payload::GetKeyValueRequest{{"key"}});
  const auto routed = route_request(payload);
  const auto* body = std::get<const p::GetKeyValueRequest*>(std::get<SharedRequest>(routed));
  EXPECT_EQ(body, &std::get<payload::GetKeyValueRequest>(payload).value);
}

}  // namespace
}  // namespace quib::plugin_events
