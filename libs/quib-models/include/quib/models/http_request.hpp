// The HTTP request a user edits, files in a workspace or folder, and sends. Every send leaves an
// HttpResponse that points back to it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kHttpRequestUpdateColumns[] = {
    "updated_at",
    "workspace_id",
    "name",
    "description",
    "folder_id",
    "method",
    "headers",
    "body",
    "body_type",
    "authentication",
    "authentication_type",
    "url",
    "url_parameters",
    "sort_priority",
    "setting_send_cookies",
    "setting_store_cookies",
    "setting_validate_certificates",
    "setting_follow_redirects",
    "setting_request_timeout",
    "setting_http_version",
};

// Every JSON reader starts from this default, so an absent member keeps the values below
// (`model` "http_request", `method` "GET"), not the plain zero values. A present setting takes
// its own type's defaults for the members it lacks.
//
// A JSON column of `http_requests` whose text does not read keeps the member's default from
// here: empty maps and lists, and settings that defer to the folder chain.
struct HttpRequest {
  static constexpr RecordKind kind{"http_request", "rq", "http_requests",
                                   kHttpRequestUpdateColumns};

  std::string model{kind.model};
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::optional<std::string> folder_id;  // none at the top of the workspace
  AuthenticationMap authentication;
  std::optional<std::string> authentication_type;
  // Body parts by key; which keys count depends on `body_type` (none: no body at all).
  std::map<std::string, Json> body;
  std::optional<std::string> body_type;
  std::string description;
  std::vector<HttpRequestHeader> headers;
  std::string method = "GET";
  std::string name;
  double sort_priority = 0;
  std::string url;
  std::vector<HttpUrlParameter> url_parameters;
  InheritedBoolSetting setting_send_cookies;
  InheritedBoolSetting setting_store_cookies;
  InheritedBoolSetting setting_validate_certificates;
  InheritedBoolSetting setting_follow_redirects;
  InheritedIntSetting setting_request_timeout;  // milliseconds; 0 or less is none
  InheritedHttpVersionSetting setting_http_version;
  bool operator==(const HttpRequest&) const = default;
};
const codec::RecordSchema<HttpRequest>& record_schema(const HttpRequest*);

}  // namespace quib::models
