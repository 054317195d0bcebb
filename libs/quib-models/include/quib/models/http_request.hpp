// The HTTP request a user edits, files in a workspace or folder, and sends. Every send leaves an
// HttpResponse that points back to it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"

namespace quib::models {

// Every JSON reader starts from this default, so an absent member keeps the values below
// (`model` "http_request", `method` "GET"), not the plain zero values. A present setting takes
// its own type's defaults for the members it lacks.
//
// A JSON column of `http_requests` whose text does not read keeps the member's default from
// here: empty maps and lists, and settings that defer to the folder chain.
struct HttpRequest {
  static constexpr std::string_view id_prefix = "rq";

  std::string model = "http_request";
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
