// Resolution of a request's seven settings: the workspace's plain values, overridden down the
// folder chain and finally by the request by every inherited setting that is switched on. Each
// resolved value remembers the record it came from, for the response timeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quib/models/common.hpp"
#include "quib/models/folder.hpp"
#include "quib/models/workspace.hpp"

namespace quib::models {

// The record a resolved value came from: its model tag, id and display name.
struct SettingSource {
  std::string model;
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool operator==(const SettingSource&) const = default;
};

template <class T>
struct ResolvedSetting {
  std::string source_model;
  std::optional<std::string> source_id;
  std::optional<std::string> source_name;
  T value{};
  bool operator==(const ResolvedSetting&) const = default;
};

template <class T>
ResolvedSetting<T> resolved_setting(T value, const SettingSource& source) {
  return {source.model, source.id, source.name, std::move(value)};
}

struct ResolvedRequestSettings {
  ResolvedSetting<bool> validate_certificates;
  ResolvedSetting<bool> follow_redirects;
  ResolvedSetting<std::int32_t> request_timeout;  // milliseconds; 0 or less: none
  ResolvedSetting<std::int32_t> request_message_size;
  ResolvedSetting<bool> send_cookies;
  ResolvedSetting<bool> store_cookies;
  ResolvedSetting<HttpVersion> http_version;
  bool operator==(const ResolvedRequestSettings&) const = default;
};

// A request's effective authentication: the type and values of the nearest record upwards that
// has a type, or the workspace's (whose type may be absent), and that record's id.
struct ResolvedAuth {
  std::optional<std::string> authentication_type;
  AuthenticationMap authentication;
  std::string source_id;
  bool operator==(const ResolvedAuth&) const = default;
};

// The name to show for a request: its name, else its URL with template tags reduced to their
// inner text, else the kind label ("HTTP Request", "gRPC Request", "WebSocket Request").
std::string request_display_name(std::string_view name, std::string_view url,
                                 std::string_view kind_label);

// The starting point: every setting the workspace's plain value, the workspace as source.
ResolvedRequestSettings resolve_from_workspace(const Workspace& workspace);

// Applies one record of the chain (outermost folder first, the request last). A record carries
// some of the seven inherited settings; only those switched on change the resolution.
template <class Record>
void apply_inherited(ResolvedRequestSettings& settings, const Record& record,
                     const SettingSource& source) {
  auto apply = [&](auto& resolved, const auto& inherited) {
    if (inherited.enabled) resolved = resolved_setting(inherited.value, source);
  };
  if constexpr (requires { record.setting_validate_certificates; }) {
    apply(settings.validate_certificates, record.setting_validate_certificates);
  }
  if constexpr (requires { record.setting_follow_redirects; }) {
    apply(settings.follow_redirects, record.setting_follow_redirects);
  }
  if constexpr (requires { record.setting_request_timeout; }) {
    apply(settings.request_timeout, record.setting_request_timeout);
  }
  if constexpr (requires { record.setting_request_message_size; }) {
    apply(settings.request_message_size, record.setting_request_message_size);
  }
  if constexpr (requires { record.setting_send_cookies; }) {
    apply(settings.send_cookies, record.setting_send_cookies);
  }
  if constexpr (requires { record.setting_store_cookies; }) {
    apply(settings.store_cookies, record.setting_store_cookies);
  }
  if constexpr (requires { record.setting_http_version; }) {
    apply(settings.http_version, record.setting_http_version);
  }
}

void apply_folder(ResolvedRequestSettings& settings, const Folder& folder);

// The timeline text of a timeout: "Infinity" for none, "250ms" below a second, else seconds
// with the remaining milliseconds as a fraction without trailing zeros ("1.05s", "60s").
std::string timeout_text(std::int32_t milliseconds);

}  // namespace quib::models
