// Field tables of the workspace records and the reading rule of the HTTP version column.
#include "quib/models/workspace.hpp"


namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The pointer is unnamed and never read: its type alone selects this overload, so a null pointer
// of the record type serves as the argument.
const RecordSchema<DnsOverride>& record_schema(const DnsOverride*) {
  // Both tables are function-local statics, built once on the first call even when threads race
  // for it. The schema goes out by reference, so neither it nor the table it is built from may
  // become an automatic variable.
  static const Field<DnsOverride> fields[] = {
      field<&DnsOverride::hostname>("hostname"),
      field<&DnsOverride::ipv4>("ipv4"),
      field<&DnsOverride::ipv6>("ipv6"),
      field<&DnsOverride::enabled>("enabled"),
  };
  static const RecordSchema schema{"DnsOverride", fields};
  return schema;
}

const RecordSchema<Workspace>& record_schema(const Workspace*) {
  // The records are written by these tables, so the order of the entries is the member order of
  // the exported text; moving a line changes every written workspace. Each entry ties the C++
  // member to its JSON name. Two entries name more than that: `authentication` brings a codec of
  // its own, and `setting_http_version` keeps the ordinary codec but adds a separate rule for its
  // database column.
  static const Field<Workspace> fields[] = {
      field<&Workspace::model>("model"),
      field<&Workspace::id>("id"),
      field<&Workspace::created_at>("createdAt"),
      field<&Workspace::updated_at>("updatedAt"),
      field<&Workspace::authentication, AuthenticationMapCodec>("authentication"),
      field<&Workspace::authentication_type>("authenticationType"),
      field<&Workspace::description>("description"),
      field<&Workspace::headers>("headers"),
      field<&Workspace::name>("name"),
      field<&Workspace::encryption_key_challenge>("encryptionKeyChallenge"),
      field<&Workspace::setting_validate_certificates>("settingValidateCertificates"),
      field<&Workspace::setting_follow_redirects>("settingFollowRedirects"),
      field<&Workspace::setting_request_timeout>("settingRequestTimeout"),
      field<&Workspace::setting_request_message_size>("settingRequestMessageSize"),
      field<&Workspace::setting_dns_overrides>("settingDnsOverrides"),
      field<&Workspace::setting_send_cookies>("settingSendCookies"),
      field<&Workspace::setting_store_cookies>("settingStoreCookies"),
      field<&Workspace::setting_http_version, codec::Codec<HttpVersion>, HttpVersionColumn>(
          "settingHttpVersion"),
  };
  static const RecordSchema schema{"Workspace", fields};
  return schema;
}

const RecordSchema<EncryptedKey>& record_schema(const EncryptedKey*) {
  static const Field<EncryptedKey> fields[] = {
      field<&EncryptedKey::encrypted_key>("encryptedKey"),
  };
  static const RecordSchema schema{"EncryptedKey", fields};
  return schema;
}

const RecordSchema<WorkspaceMeta>& record_schema(const WorkspaceMeta*) {
  // `workspaceId` sits after `id` and before the times, and the array position of a member follows
  // from that too.
  static const Field<WorkspaceMeta> fields[] = {
      field<&WorkspaceMeta::model>("model"),
      field<&WorkspaceMeta::id>("id"),
      field<&WorkspaceMeta::workspace_id>("workspaceId"),
      field<&WorkspaceMeta::created_at>("createdAt"),
      field<&WorkspaceMeta::updated_at>("updatedAt"),
      field<&WorkspaceMeta::encryption_key>("encryptionKey"),
      field<&WorkspaceMeta::setting_sync_dir>("settingSyncDir"),
  };
  static const RecordSchema schema{"WorkspaceMeta", fields};
  return schema;
}

}  // namespace quib::models
