// Field table of the HTTP request record.
#include "quib/models/http_request.hpp"

namespace quib::models {

using codec::field;
using codec::Field;
using codec::RecordSchema;

// Overload resolution on the pointer type leads generic code from HttpRequest to this table, and
// the pointer's value plays no part.
const RecordSchema<HttpRequest>& record_schema(const HttpRequest*) {
  // Carries six of the seven settings that Folder has: settingRequestMessageSize is left out here
  // and found in GrpcRequest instead. A setting meant for folders and HTTP requests alike
  // therefore needs an entry in both tables, under the same key.
  static const Field<HttpRequest> fields[] = {
      field<&HttpRequest::model>("model"),
      field<&HttpRequest::id>("id"),
      field<&HttpRequest::created_at>("createdAt"),
      field<&HttpRequest::updated_at>("updatedAt"),
      field<&HttpRequest::workspace_id>("workspaceId"),
      field<&HttpRequest::folder_id>("folderId"),
      field<&HttpRequest::authentication, AuthenticationMapCodec>("authentication"),
      field<&HttpRequest::authentication_type>("authenticationType"),
      field<&HttpRequest::body>("body"),
      field<&HttpRequest::body_type>("bodyType"),
      field<&HttpRequest::description>("description"),
      field<&HttpRequest::headers>("headers"),
      field<&HttpRequest::method>("method"),
      field<&HttpRequest::name>("name"),
      field<&HttpRequest::sort_priority>("sortPriority"),
      field<&HttpRequest::url>("url"),
      field<&HttpRequest::url_parameters>("urlParameters"),
      field<&HttpRequest::setting_send_cookies>("settingSendCookies"),
      field<&HttpRequest::setting_store_cookies>("settingStoreCookies"),
      field<&HttpRequest::setting_validate_certificates>("settingValidateCertificates"),
      field<&HttpRequest::setting_follow_redirects>("settingFollowRedirects"),
      field<&HttpRequest::setting_request_timeout>("settingRequestTimeout"),
      field<&HttpRequest::setting_http_version>("settingHttpVersion"),
  };
  // Initialised after `fields`, which it takes as an argument. The size of the array is part of
  // its type, so a new entry needs no count to be updated.
  static const RecordSchema schema{"HttpRequest", fields};
  return schema;
}

}  // namespace quib::models
