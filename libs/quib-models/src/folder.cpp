// Field table of the folder record.
#include "quib/models/folder.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// The unnamed pointer is never read. Its type alone picks this overload, so a caller needs no
// Folder object at hand to ask for the schema.
const RecordSchema<Folder>& record_schema(const Folder*) {
  // Ties each snake_case member to its camelCase key. Only authentication names a codec of its
  // own; the other entries take the default for their member's type.
  static const Field<Folder> fields[] = {
      field<&Folder::model>("model"),
      field<&Folder::id>("id"),
      field<&Folder::created_at>("createdAt"),
      field<&Folder::updated_at>("updatedAt"),
      field<&Folder::workspace_id>("workspaceId"),
      field<&Folder::folder_id>("folderId"),
      field<&Folder::authentication, AuthenticationMapCodec>("authentication"),
      field<&Folder::authentication_type>("authenticationType"),
      field<&Folder::description>("description"),
      field<&Folder::headers>("headers"),
      field<&Folder::name>("name"),
      field<&Folder::sort_priority>("sortPriority"),
      field<&Folder::setting_send_cookies>("settingSendCookies"),
      field<&Folder::setting_store_cookies>("settingStoreCookies"),
      field<&Folder::setting_validate_certificates>("settingValidateCertificates"),
      field<&Folder::setting_follow_redirects>("settingFollowRedirects"),
      field<&Folder::setting_request_timeout>("settingRequestTimeout"),
      field<&Folder::setting_request_message_size>("settingRequestMessageSize"),
      field<&Folder::setting_http_version>("settingHttpVersion"),
  };
  // Static like the table, so the returned reference stays valid after the call. The template
  // argument is deduced from `fields`.
  static const RecordSchema schema{"Folder", fields};
  return schema;
}

}  // namespace quib::models
