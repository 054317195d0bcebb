// A folder of requests inside a workspace, with folder-level authentication, headers and an
// inherited value for each request setting but the DNS overrides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

inline constexpr std::string_view kFolderUpdateColumns[] = {
    "updated_at",
    "name",
    "authentication",
    "authentication_type",
    "headers",
    "description",
    "folder_id",
    "sort_priority",
    "setting_send_cookies",
    "setting_store_cookies",
    "setting_validate_certificates",
    "setting_follow_redirects",
    "setting_request_timeout",
    "setting_request_message_size",
    "setting_http_version",
};

// Every JSON reader starts from this default. An absent setting takes the whole setting from
// here (message size {false, 64 MiB}); a present one takes its own type's defaults for the
// members it lacks, so {"enabled":true} gives message size 0.
//
// A JSON column of `folders` whose text does not read keeps the member's default from here, so
// a damaged setting column makes the folder defer to its parent.
struct Folder {
  static constexpr RecordKind kind{"folder", "fl", "folders",
                                   kFolderUpdateColumns, kWorkspaceColumn};

  std::string model{kind.model};
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  std::string workspace_id;
  std::optional<std::string> folder_id;  // none at the top of the workspace
  AuthenticationMap authentication;
  std::optional<std::string> authentication_type;
  std::string description;
  std::vector<HttpRequestHeader> headers;
  std::string name;
  double sort_priority = 0;
  InheritedBoolSetting setting_send_cookies;
  InheritedBoolSetting setting_store_cookies;
  InheritedBoolSetting setting_validate_certificates;
  InheritedBoolSetting setting_follow_redirects;
  InheritedIntSetting setting_request_timeout;
  InheritedIntSetting setting_request_message_size{false, kDefaultMessageSize};
  InheritedHttpVersionSetting setting_http_version;
  bool operator==(const Folder&) const = default;
};
const codec::RecordSchema<Folder>& record_schema(const Folder*);

}  // namespace quib::models
