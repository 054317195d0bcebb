// The workspace, the top of everything a user organises, and its local companion record. The
// workspace holds the plain values of the request settings where folder and request inheritance
// ends; the meta record holds what belongs to this installation only (encrypted key, sync dir).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/models/common.hpp"
#include "quib/models/record_kind.hpp"

namespace quib::models {

// Fixed addresses for one host name. The addresses are taken as given, never checked here; a
// disabled entry stays in the list but is not applied.
struct DnsOverride {
  std::string hostname;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  bool enabled = true;
  bool operator==(const DnsOverride&) const = default;
};
const codec::RecordSchema<DnsOverride>& record_schema(const DnsOverride*);

inline constexpr std::string_view kWorkspaceUpdateColumns[] = {
    "updated_at",
    "name",
    "authentication",
    "authentication_type",
    "headers",
    "description",
    "encryption_key_challenge",
    "setting_request_timeout",
    "setting_follow_redirects",
    "setting_request_message_size",
    "setting_validate_certificates",
    "setting_dns_overrides",
    "setting_send_cookies",
    "setting_store_cookies",
    "setting_http_version",
};

// Every JSON reader starts from this default, so an absent member takes the values below (a
// message size of 64 MiB, the four switches on), not the plain zero values.
struct Workspace {
  static constexpr RecordKind kind{"workspace", "wk", "workspaces", kWorkspaceUpdateColumns};

  std::string model{kind.model};
  std::string id;
  DateTime created_at;
  DateTime updated_at;
  AuthenticationMap authentication;
  std::optional<std::string> authentication_type;
  std::string description;
  std::vector<HttpRequestHeader> headers;
  std::string name;
  std::optional<std::string> encryption_key_challenge;
  bool setting_validate_certificates = true;
  bool setting_follow_redirects = true;
  std::int32_t setting_request_timeout = 0;  // milliseconds; 0 is no timeout
  std::int32_t setting_request_message_size = kDefaultMessageSize;
  std::vector<DnsOverride> setting_dns_overrides;
  bool setting_send_cookies = true;
  bool setting_store_cookies = true;
  HttpVersion setting_http_version = HttpVersion::Auto;
  bool operator==(const Workspace&) const = default;
};
const codec::RecordSchema<Workspace>& record_schema(const Workspace*);

// The workspace key, encrypted with the master key; opaque text to everything but encryption.
struct EncryptedKey {
  std::string encrypted_key;
  bool operator==(const EncryptedKey&) const = default;
};
const codec::RecordSchema<EncryptedKey>& record_schema(const EncryptedKey*);

inline constexpr std::string_view kWorkspaceMetaUpdateColumns[] = {
    "updated_at", "encryption_key", "setting_sync_dir"};

// Reads start from the plain zero values: an absent `model` is empty, not "workspace_meta".
struct WorkspaceMeta {
  static constexpr RecordKind kind{"workspace_meta", "wm", "workspace_metas",
                                   kWorkspaceMetaUpdateColumns, kWorkspaceColumn};

  std::string model;
  std::string id;
  std::string workspace_id;
  DateTime created_at;
  DateTime updated_at;
  std::optional<EncryptedKey> encryption_key;  // none while encryption is off
  std::optional<std::string> setting_sync_dir;  // none while the workspace is not synced
  bool operator==(const WorkspaceMeta&) const = default;
};
const codec::RecordSchema<WorkspaceMeta>& record_schema(const WorkspaceMeta*);

// ---- the `setting_http_version` column of `workspaces` ---------------------------------------
// The other columns of both tables follow the generic row mapping: damaged `headers`,
// `authentication` and `setting_dns_overrides` text reads as empty; `encryption_key` is NULL for
// no key, and damaged text there fails the row, since reading it as "no key" would silently
// switch encryption off for the workspace.

// The column holds the bare name; any other text, upper-case forms included, reads as Auto
// rather than failing the row.
using HttpVersionColumn = codec::NameOrFallbackColumn<HttpVersion, HttpVersion::Auto>;

}  // namespace quib::models
