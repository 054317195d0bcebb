#include <gtest/gtest.h>

#include "quib/models/resolved_settings.hpp"

namespace quib::models {
namespace {

TEST(ResolvedSettings, TimeoutTexts) {
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {0, "Infinity"}, {-5, "Infinity"}, {1, "1ms"},      {250, "250ms"},     {999, "999ms"},
      {1000, "1s"},    {1500, "1.5s"},   {1234, "1.234s"}, {1050, "1.05s"},   {60000, "60s"},
      {2147483647, "2147483.647s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(timeout_text(ms), text) << ms;
}

TEST(ResolvedSettings, RequestDisplayNames) {
  EXPECT_EQ(request_display_name("Get user", "https://x", "HTTP Request"), "Get user");
  EXPECT_EQ(request_display_name(" ", "", "HTTP Request"), " ");
  EXPECT_EQ(request_display_name("", "${[ baseUrl ]}/users/${[id]}", "HTTP Request"), "baseUrl/users/id");
  EXPECT_EQ(request_display_name("", "${[ my var ]}/x", "HTTP Request"), "${[ my var ]}/x");
  EXPECT_EQ(request_display_name("", "${[]}/a${[b", "HTTP Request"), "${[]}/a${[b");
  EXPECT_EQ(request_display_name("", "", "gRPC Request"), "gRPC Request");
}

// A request's own inherited settings, as the request records will carry them.
struct FakeRequest {
  InheritedBoolSetting setting_send_cookies;
  InheritedBoolSetting setting_validate_certificates;
  InheritedIntSetting setting_request_message_size;
};

TEST(ResolvedSettings, NearestEnabledRecordWins) {
  Workspace workspace;
  workspace.id = "wk_1";
  workspace.name = "Space";
  Folder outer;
  outer.id = "fl_outer";
  outer.name = "Outer";
  outer.setting_send_cookies = {true, false};
  Folder inner;
  inner.id = "fl_inner";
  FakeRequest request;
  request.setting_send_cookies = {true, true};

  ResolvedRequestSettings settings = resolve_from_workspace(workspace);
  const SettingSource from_workspace{"workspace", "wk_1", "Space"};
  EXPECT_EQ(settings.http_version, resolved_setting(HttpVersion::Auto, from_workspace));
  EXPECT_EQ(settings.request_message_size, resolved_setting(kDefaultMessageSize, from_workspace));

  apply_folder(settings, outer);
  apply_folder(settings, inner);
  EXPECT_EQ(settings.send_cookies, resolved_setting(false, SettingSource{"folder", "fl_outer", "Outer"}));
  auto with_request = settings;
  apply_inherited(with_request, request, SettingSource{"grpc_request", "gr_1", "Call"});
  EXPECT_EQ(with_request.send_cookies, resolved_setting(true, SettingSource{"grpc_request", "gr_1", "Call"}));
  // Settings the request does not carry or has switched off pass through.
  EXPECT_EQ(with_request.validate_certificates, settings.validate_certificates);
  EXPECT_EQ(with_request.follow_redirects, resolved_setting(true, from_workspace));
}

}  // namespace
}  // namespace quib::models
